#pragma once
// The inner products of the DeepFilterNet3 network, in a generic form and an AVX2/FMA form; the
// instruction set is chosen once, at run time, so one binary serves every x86-64 machine.
//
//   PackedMatrix a = pack(arena, rows, cols, [&](int r, int c) { return w[r * cols + c]; });
//   const Kernels& k = kernels(best_isa());
//   k.matvec(a, x, y);                                 // y[rows] = A x

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace tsn::dsp::kernels {

enum class Isa : std::uint8_t { Generic, Avx2 };

// Avx2 when the processor has AVX2 and FMA, else Generic.
Isa best_isa();
const char* isa_name(Isa isa);

// Floats aligned to 64 bytes, handed out from one block made up front.
class Arena {
public:
    explicit Arena(std::size_t floats);
    float* take(std::size_t floats);  // zeroed; throws std::length_error past the end
    std::size_t used() const { return used_; }

private:
    struct Free {
        void operator()(float* p) const;
    };
    std::unique_ptr<float, Free> data_;
    std::size_t size_ = 0;
    std::size_t used_ = 0;
};

// A rows x cols matrix laid out for y = A x: panels of 64 rows, then panels of 16 rows (the last
// padded with zero rows), each panel stored column by column.
struct PackedMatrix {
    const float* data = nullptr;
    int rows = 0;
    int cols = 0;
};

std::size_t packed_floats(int rows, int cols);
PackedMatrix pack(Arena& arena, int rows, int cols, const std::function<float(int, int)>& at);

// The same panels of 64 rows with each weight in 3 bytes: the top 24 bits of the float rounded to
// 16 significant bits (relative error under 2^-16), a quarter less to read from memory per
// product. `rows` is a multiple of 64.
struct PackedMatrix24 {
    const std::uint8_t* data = nullptr;
    int rows = 0;
    int cols = 0;
};

PackedMatrix24 pack24(Arena& arena, int rows, int cols, const std::function<float(int, int)>& at);

struct Kernels {
    // y[rows] = A x.
    void (*matvec)(const PackedMatrix& a, const float* x, float* y);
    void (*matvec24)(const PackedMatrix24& a, const float* x, float* y);
    // For each of `frames` rows of 64 channels: out = max(0, A in + bias), A 64 x 64.
    void (*pointwise_relu)(const PackedMatrix& a, const float* bias, const float* in, float* out, int frames);
    // One GRU step with the gate rows z, r, h: gx = W x + bw and gh = R h + br (768 each) are
    // given; h (256) becomes (1 - z) n + z h.
    void (*gru_gates)(const float* gx, const float* gh, float* h);
    // The deep-filter decoder's time conv over 5 frames of c0 ([96][64] each, oldest first): for
    // each bin f and output o (0..9, group o / 5 reading channels 32 (o / 5) ..+31),
    // out[f][o] = sum over t, i of w[o][t][i] * frames[t][f][32 (o / 5) + i].
    void (*time_conv)(const float* w, const float* const* frames, float* out);
    // y[i] = 1 / (1 + exp(-x[i])) and y[i] = tanh(x[i]), in place.
    void (*sigmoid)(float* x, int n);
    void (*tanh)(float* x, int n);
};

const Kernels& kernels(Isa isa);

}  // namespace tsn::dsp::kernels
