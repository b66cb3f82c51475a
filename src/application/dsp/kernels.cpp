/*
 * Computes matrix-vector products, rectified pointwise layers, GRU gate updates, a grouped time
 * convolution and in-place sigmoid and tanh, each in a portable and an AVX2/FMA form. An Arena is
 * made first; pack or pack24 then copies weights into it in the order in which the matvec loops
 * read them, so packers and kernels must change together. best_isa picks a form and kernels
 * answers the matching table of function pointers. Both forms read the same packed data, though
 * their results may differ in the last bits. Packed matrices only point into the arena, which must
 * outlive them.
 */
#include "application/dsp/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <sys/mman.h>

#if defined(__x86_64__)
#include <immintrin.h>
// Guards everything that names AVX2 types. Those functions carry their own target attribute, so
// the rest of the file need not be compiled for AVX2.
#define TSN_DFN_X86 1
#endif

namespace tsn::dsp::kernels {
namespace {

// The packers and all matvec loops share these panel heights. The AVX2 loops spell them out as
// eight or two registers of 8 floats at fixed offsets, so a new height means rewriting those too.
constexpr int kWide = 64;
constexpr int kNarrow = 16;
constexpr std::size_t kAlign = 64;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// 100 rows give 64 here; the 36 left become 48 in narrow_rows, three panels of 16.
int wide_rows(int rows) { return rows / kWide * kWide; }
int narrow_rows(int rows) { return (rows - wide_rows(rows) + kNarrow - 1) / kNarrow * kNarrow; }

// ---- generic ----

void matvec_generic(const PackedMatrix& a, const float* x, float* y) {
    // p only moves forward, one panel column per step, because pack wrote the columns in this
    // order. Each panel's sums are stored before the next panel reads x again, so x and y must not
    // overlap when there is more than one panel.
    const float* p = a.data;
    int r = 0;
    for (; r + kWide <= a.rows; r += kWide) {
        float acc[kWide] = {};
        for (int c = 0; c < a.cols; ++c, p += kWide)
            for (int j = 0; j < kWide; ++j) acc[j] += p[j] * x[c];
        std::memcpy(y + r, acc, sizeof acc);
    }
    for (; r < a.rows; r += kNarrow) {
        float acc[kNarrow] = {};
        for (int c = 0; c < a.cols; ++c, p += kNarrow)
            for (int j = 0; j < kNarrow; ++j) acc[j] += p[j] * x[c];
        // Sums of padding rows must not reach y: with 100 rows the narrow panels start at 64, 80
        // and 96, and the last copies only 4 floats.
        std::memcpy(y + r, acc, sizeof(float) * static_cast<std::size_t>(std::min(kNarrow, a.rows - r)));
    }
}

// Bytes of one 24-bit weight back to its float.
float widen24(const std::uint8_t* b) {
    // The lowest mantissa byte, which pack24 drops, comes back as zero. Bytes 00 80 3F become
    // 0x3F800000, which is 1.0.
    const std::uint32_t bits = std::uint32_t{b[0]} << 8 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 24;
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

void matvec24_generic(const PackedMatrix24& a, const float* x, float* y) {
    const std::uint8_t* p = a.data;
    for (int r = 0; r < a.rows; r += kWide) {
        float acc[kWide] = {};
        for (int c = 0; c < a.cols; ++c, p += 3 * kWide)
            for (int j = 0; j < kWide; ++j) acc[j] += widen24(p + 3 * j) * x[c];
        // Copying all 64 sums unclipped relies on pack24 refusing row counts that are not
        // multiples of 64.
        std::memcpy(y + r, acc, sizeof acc);
    }
}

void pointwise_relu_generic(const PackedMatrix& a, const float* bias, const float* in, float* out, int frames) {
    for (int f = 0; f < frames; ++f) {
        float* o = out + f * 64;
        matvec_generic(a, in + f * 64, o);
        for (int c = 0; c < 64; ++c) o[c] = std::max(0.0f, o[c] + bias[c]);
    }
}

void time_conv_generic(const float* w, const float* const* frames, float* out) {
    for (int f = 0; f < 96; ++f)
        for (int o = 0; o < 10; ++o) {
            // Outputs 0..4 read channels 0..31 and outputs 5..9 read 32..63. For o = 7 and t = 2
            // the weights start at (7 * 5 + 2) * 32 = 1184.
            const int group = o / 5;
            float s = 0.0f;
            for (int t = 0; t < 5; ++t) {
                const float* x = frames[t] + f * 64 + group * 32;
                const float* wt = w + (o * 5 + t) * 32;
                for (int i = 0; i < 32; ++i) s += wt[i] * x[i];
            }
            out[f * 10 + o] = s;
        }
}

float sigmoid_one(float x) { return 1.0f / (1.0f + std::exp(-x)); }

void sigmoid_generic(float* x, int n) {
    for (int i = 0; i < n; ++i) x[i] = sigmoid_one(x[i]);
}

void tanh_generic(float* x, int n) {
    for (int i = 0; i < n; ++i) x[i] = std::tanh(x[i]);
}

void gru_gates_generic(const float* gx, const float* gh, float* h) {
    for (int i = 0; i < 256; ++i) {
        const float z = sigmoid_one(gx[i] + gh[i]);
        const float r = sigmoid_one(gx[256 + i] + gh[256 + i]);
        // r scales the finished product gh, not h before the product, so one product can supply
        // all three gate rows. gh must come from the old h, which the next line overwrites.
        const float n = std::tanh(gx[512 + i] + r * gh[512 + i]);
        h[i] = (1.0f - z) * n + z * h[i];
    }
}

// Filled by position, so the order must follow the fields of Kernels. sigmoid and tanh share a
// signature, and swapping them would still compile.
constexpr Kernels kGeneric{matvec_generic, matvec24_generic, pointwise_relu_generic, gru_gates_generic, time_conv_generic, sigmoid_generic,
                           tanh_generic};

// ---- AVX2 and FMA ----

#if TSN_DFN_X86
#define TSN_AVX2 __attribute__((target("avx2,fma")))

// Takes the same walk as matvec_generic. The aligned loads need a.data on a 32-byte boundary; the
// arena gives 64, and a panel column is 64 or 256 bytes, so the alignment holds to the end. x and
// y may be unaligned.
TSN_AVX2 void matvec_avx2(const PackedMatrix& a, const float* x, float* y) {
    const float* p = a.data;
    int r = 0;
    for (; r + kWide <= a.rows; r += kWide) {
        // Eight registers hold the panel's 64 row sums, so y is written once per panel and not
        // once per column.
        __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
        for (int c = 0; c < a.cols; ++c, p += kWide) {
            const __m256 v = _mm256_broadcast_ss(x + c);
            s0 = _mm256_fmadd_ps(_mm256_load_ps(p + 0), v, s0);
            s1 = _mm256_fmadd_ps(_mm256_load_ps(p + 8), v, s1);
            s2 = _mm256_fmadd_ps(_mm256_load_ps(p + 16), v, s2);
            s3 = _mm256_fmadd_ps(_mm256_load_ps(p + 24), v, s3);
            s4 = _mm256_fmadd_ps(_mm256_load_ps(p + 32), v, s4);
            s5 = _mm256_fmadd_ps(_mm256_load_ps(p + 40), v, s5);
            s6 = _mm256_fmadd_ps(_mm256_load_ps(p + 48), v, s6);
            s7 = _mm256_fmadd_ps(_mm256_load_ps(p + 56), v, s7);
        }
        _mm256_storeu_ps(y + r + 0, s0);
        _mm256_storeu_ps(y + r + 8, s1);
        _mm256_storeu_ps(y + r + 16, s2);
        _mm256_storeu_ps(y + r + 24, s3);
        _mm256_storeu_ps(y + r + 32, s4);
        _mm256_storeu_ps(y + r + 40, s5);
        _mm256_storeu_ps(y + r + 48, s6);
        _mm256_storeu_ps(y + r + 56, s7);
    }
    for (; r < a.rows; r += kNarrow) {
        // Four chains of sums over alternate columns keep the adder busy.
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, b0 = a0, b1 = a0;
        int c = 0;
        for (; c + 2 <= a.cols; c += 2, p += 2 * kNarrow) {
            const __m256 u = _mm256_broadcast_ss(x + c);
            const __m256 v = _mm256_broadcast_ss(x + c + 1);
            a0 = _mm256_fmadd_ps(_mm256_load_ps(p + 0), u, a0);
            a1 = _mm256_fmadd_ps(_mm256_load_ps(p + 8), u, a1);
            b0 = _mm256_fmadd_ps(_mm256_load_ps(p + 16), v, b0);
            b1 = _mm256_fmadd_ps(_mm256_load_ps(p + 24), v, b1);
        }
        // An odd last column goes into the a chains alone. p must still step past it, or the next
        // panel would start one column early.
        if (c < a.cols) {
            const __m256 u = _mm256_broadcast_ss(x + c);
            a0 = _mm256_fmadd_ps(_mm256_load_ps(p + 0), u, a0);
            a1 = _mm256_fmadd_ps(_mm256_load_ps(p + 8), u, a1);
            p += kNarrow;
        }
        alignas(32) float out[kNarrow];
        _mm256_store_ps(out, _mm256_add_ps(a0, b0));
        _mm256_store_ps(out + 8, _mm256_add_ps(a1, b1));
        std::memcpy(y + r, out, sizeof(float) * static_cast<std::size_t>(std::min(kNarrow, a.rows - r)));
    }
}

// Eight 24-bit weights (24 bytes at p; the 8 after them are read and ignored) as floats: dwords
// 0..2 to the low lane and 3..5 to the high one, then each 3 bytes to the top of a float.
TSN_AVX2 inline __m256 widen24x8(const std::uint8_t* p, __m256i lanes, __m256i bytes) {
    const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return _mm256_castsi256_ps(_mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(raw, lanes), bytes));
}

TSN_AVX2 void matvec24_avx2(const PackedMatrix24& a, const float* x, float* y) {
    // The byte shuffle cannot cross 128-bit halves, so lanes first gives each half its own 12
    // bytes. The -1 entries of bytes then clear the lowest byte of each float.
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 2, 3, 4, 5, 5);
    const __m256i bytes = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,  //
                                           -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const std::uint8_t* p = a.data;
    for (int r = 0; r < a.rows; r += kWide) {
        __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
        for (int c = 0; c < a.cols; ++c, p += 3 * kWide) {
            const __m256 v = _mm256_broadcast_ss(x + c);
            s0 = _mm256_fmadd_ps(widen24x8(p + 0, lanes, bytes), v, s0);
            s1 = _mm256_fmadd_ps(widen24x8(p + 24, lanes, bytes), v, s1);
            s2 = _mm256_fmadd_ps(widen24x8(p + 48, lanes, bytes), v, s2);
            s3 = _mm256_fmadd_ps(widen24x8(p + 72, lanes, bytes), v, s3);
            s4 = _mm256_fmadd_ps(widen24x8(p + 96, lanes, bytes), v, s4);
            s5 = _mm256_fmadd_ps(widen24x8(p + 120, lanes, bytes), v, s5);
            s6 = _mm256_fmadd_ps(widen24x8(p + 144, lanes, bytes), v, s6);
            // Reads bytes 168 to 199 of a 192-byte column. The extra 8 belong to the next column
            // or, after the very last one, to the spare bytes that pack24 reserves.
            s7 = _mm256_fmadd_ps(widen24x8(p + 168, lanes, bytes), v, s7);
        }
        _mm256_storeu_ps(y + r + 0, s0);
        _mm256_storeu_ps(y + r + 8, s1);
        _mm256_storeu_ps(y + r + 16, s2);
        _mm256_storeu_ps(y + r + 24, s3);
        _mm256_storeu_ps(y + r + 32, s4);
        _mm256_storeu_ps(y + r + 40, s5);
        _mm256_storeu_ps(y + r + 48, s6);
        _mm256_storeu_ps(y + r + 56, s7);
    }
}

TSN_AVX2 void pointwise_relu_avx2(const PackedMatrix& a, const float* bias, const float* in, float* out, int frames) {
    const __m256 zero = _mm256_setzero_ps();
    for (int f = 0; f < frames; ++f) {
        float* o = out + f * 64;
        matvec_avx2(a, in + f * 64, o);
        for (int c = 0; c < 64; c += 8)
            _mm256_storeu_ps(o + c, _mm256_max_ps(zero, _mm256_add_ps(_mm256_loadu_ps(o + c), _mm256_loadu_ps(bias + c))));
    }
}

TSN_AVX2 inline float sum8(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

TSN_AVX2 void time_conv_avx2(const float* w, const float* const* frames, float* out) {
    for (int f = 0; f < 96; ++f)
        for (int group = 0; group < 2; ++group) {
            // The five outputs of a group read the same 32 channels, so each input register is
            // loaded once and used five times. The aligned loads need w on a 32-byte boundary; the
            // frames may lie anywhere.
            __m256 s[5] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                           _mm256_setzero_ps()};
            for (int t = 0; t < 5; ++t) {
                const float* x = frames[t] + f * 64 + group * 32;
                for (int i = 0; i < 32; i += 8) {
                    const __m256 v = _mm256_loadu_ps(x + i);
                    for (int o = 0; o < 5; ++o)
                        s[o] = _mm256_fmadd_ps(_mm256_load_ps(w + ((group * 5 + o) * 5 + t) * 32 + i), v, s[o]);
                }
            }
            for (int o = 0; o < 5; ++o) out[f * 10 + group * 5 + o] = sum8(s[o]);
        }
}

// exp(x) for |x| <= 88: 2^n times a degree-6 polynomial on the reduced argument (relative error
// about 2e-7).
TSN_AVX2 inline __m256 exp_avx2(__m256 x) {
    // The clamp keeps n within -126..127, so n + 127 below stays within 1..254, the exponents of
    // normal floats. At x = 89, n = 128 would give 255, the pattern of infinity.
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(88.0f));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // ln 2 is taken off as a coarse part and a small correction (0.693359375 - 0.00021219444),
    // which keeps more bits of r than one rounded constant could.
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    // Builds 2^n by writing the biased exponent directly: n = 3 gives 130 in the exponent field,
    // which is 8.0.
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(e));
}

TSN_AVX2 inline __m256 sigmoid_avx2(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    return _mm256_div_ps(one, _mm256_add_ps(one, exp_avx2(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}

// tanh(x) = 1 - 2 / (exp(2x) + 1).
TSN_AVX2 inline __m256 tanh_avx2(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    // The clamp in exp_avx2 lets large arguments settle: a huge e leaves 1, and an e near 0 leaves
    // 1 - 2 = -1.
    const __m256 e = exp_avx2(_mm256_add_ps(x, x));
    return _mm256_sub_ps(one, _mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(e, one)));
}

// Whole groups of 8 take the vector path and the rest the scalar one: n = 20 splits into 16 and 4.
// Equal inputs can therefore differ in the last bits by position.
TSN_AVX2 void sigmoid_avx2_n(float* x, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, sigmoid_avx2(_mm256_loadu_ps(x + i)));
    for (; i < n; ++i) x[i] = sigmoid_one(x[i]);
}

TSN_AVX2 void tanh_avx2_n(float* x, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, tanh_avx2(_mm256_loadu_ps(x + i)));
    for (; i < n; ++i) x[i] = std::tanh(x[i]);
}

TSN_AVX2 void gru_gates_avx2(const float* gx, const float* gh, float* h) {
    const __m256 one = _mm256_set1_ps(1.0f);
    for (int i = 0; i < 256; i += 8) {
        const __m256 z = sigmoid_avx2(_mm256_add_ps(_mm256_loadu_ps(gx + i), _mm256_loadu_ps(gh + i)));
        const __m256 r = sigmoid_avx2(_mm256_add_ps(_mm256_loadu_ps(gx + 256 + i), _mm256_loadu_ps(gh + 256 + i)));
        const __m256 n = tanh_avx2(_mm256_fmadd_ps(r, _mm256_loadu_ps(gh + 512 + i), _mm256_loadu_ps(gx + 512 + i)));
        const __m256 old = _mm256_loadu_ps(h + i);
        _mm256_storeu_ps(h + i, _mm256_fmadd_ps(_mm256_sub_ps(one, z), n, _mm256_mul_ps(z, old)));
    }
}

constexpr Kernels kAvx2{matvec_avx2, matvec24_avx2, pointwise_relu_avx2, gru_gates_avx2, time_conv_avx2, sigmoid_avx2_n, tanh_avx2_n};
#endif

}  // namespace

// Both features are tested because the AVX2 functions are compiled for both; a processor lacking
// one would stop on an illegal instruction.
Isa best_isa() {
#if TSN_DFN_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Isa::Avx2;
#endif
    return Isa::Generic;
}

const char* isa_name(Isa isa) { return isa == Isa::Avx2 ? "avx2" : "generic"; }

// The processor is not checked here, so Avx2 should come from best_isa. A build for another
// architecture answers the generic table whatever is asked.
const Kernels& kernels(Isa isa) {
#if TSN_DFN_X86
    if (isa == Isa::Avx2) return kAvx2;
#endif
    return kGeneric;
}

// Memory from aligned_alloc goes back through free, not through the delete that unique_ptr uses by
// default.
void Arena::Free::operator()(float* p) const { std::free(p); }

namespace {

// The block in whole 2 MB pages where the system gives them: the weights are read once per frame
// after other work has run, and in small pages most of those reads would first miss the TLB.
float* allocate_block(std::size_t floats) {
    // Rounded up because aligned_alloc wants a size that is a multiple of the alignment: 600000
    // floats are 2400000 bytes and take 4194304.
    const std::size_t bytes = (floats * sizeof(float) + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, bytes);
    if (!p) throw std::bad_alloc();
    (void)::madvise(p, bytes, MADV_HUGEPAGE);  // a hint: small pages when refused
    return static_cast<float*>(p);
}

}  // namespace

Arena::Arena(std::size_t floats) : data_(allocate_block(floats)), size_(floats) {
    // Writing the zeros after the madvise hint maps the pages now, not during the first frames.
    // take relies on this fill, since it clears nothing itself.
    std::fill(data_.get(), data_.get() + size_, 0.0f);
}

float* Arena::take(std::size_t floats) {
    // Whole steps of 16 floats keep the next pointer aligned: take(20) uses 32. The padding counts
    // against the size, so an arena of 20 floats refuses take(20).
    const std::size_t rounded = (floats + kAlign / sizeof(float) - 1) / (kAlign / sizeof(float)) * (kAlign / sizeof(float));
    // used_ never exceeds size_, so the subtraction cannot wrap. A refused request leaves used_ as
    // it was.
    if (rounded > size_ - used_) throw std::length_error("arena too small");
    float* p = data_.get() + used_;
    used_ += rounded;
    return p;
}

std::size_t packed_floats(int rows, int cols) {
    return static_cast<std::size_t>(wide_rows(rows) + narrow_rows(rows)) * static_cast<std::size_t>(cols);
}

PackedMatrix pack(Arena& arena, int rows, int cols, const std::function<float(int, int)>& at) {
    float* out = arena.take(packed_floats(rows, cols));
    float* p = out;
    // p runs on across panels and ends packed_floats past out. Rows beyond the matrix are written
    // as zero without calling at, so at sees only valid indices.
    const auto panel = [&](int first, int width) {
        for (int c = 0; c < cols; ++c)
            for (int j = 0; j < width; ++j) *p++ = first + j < rows ? at(first + j, c) : 0.0f;
    };
    int r = 0;
    for (; r + kWide <= rows; r += kWide) panel(r, kWide);
    for (; r < rows; r += kNarrow) panel(r, kNarrow);
    return {out, rows, cols};
}

PackedMatrix24 pack24(Arena& arena, int rows, int cols, const std::function<float(int, int)>& at) {
    if (rows <= 0 || rows % kWide != 0 || cols <= 0) throw std::invalid_argument("pack24 takes whole panels of 64 rows");
    const std::size_t size = std::size_t{3} * static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    // 8 bytes more: the kernel reads 32 bytes for the last 24.
    auto* out = reinterpret_cast<std::uint8_t*>(arena.take((size + 8 + sizeof(float) - 1) / sizeof(float)));
    std::uint8_t* p = out;
    for (int r = 0; r < rows; r += kWide)
        for (int c = 0; c < cols; ++c)
            for (int j = 0; j < kWide; ++j) {
                // Worked example: 0x3F8000FF plus 0x80 is 0x3F80017F, stored as 01 80 3F, which
                // widens to 0x3F800100.
                const float v = at(r + j, c);
                std::uint32_t bits;
                std::memcpy(&bits, &v, sizeof bits);
                // Nearest, ties away from zero; a finite weight this near the largest float is not in any model.
                bits += 0x80u;
                *p++ = static_cast<std::uint8_t>(bits >> 8);
                *p++ = static_cast<std::uint8_t>(bits >> 16);
                *p++ = static_cast<std::uint8_t>(bits >> 24);
            }
    return {out, rows, cols};
}

}  // namespace tsn::dsp::kernels
