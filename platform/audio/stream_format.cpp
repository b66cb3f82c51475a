/*
 * Translates between client wave formats and the compact StreamFormat, and between raw sample
 * bytes and doubles. A format is parsed once into a SampleKind, and that kind then selects the
 * scaling, rounding and silence used on the bytes. Integer kinds are scaled by their negative full
 * scale, so -1.0 is reachable and +1.0 clamps to the largest value. The functions keep no state.
 */
#include "platform/audio/stream_format.hpp"

#include <cmath>
#include <cstring>
#include <memory>

namespace tsn::platform::audio {

// Writes to out only on success, so a rejected format leaves the caller's value as it was. Zero
// channels or a zero rate are refused, which matters because later code divides by the rate.
bool parse_wave_format(const WaveFormat* f, StreamFormat& out) {
    if (!f || f->channels == 0 || f->samples_per_sec == 0) return false;
    SampleKind kind;
    const std::uint16_t bits = f->bits_per_sample;
    if (f->format_tag == wave_tag::kPcm) {
        if (bits == 8) kind = SampleKind::U8;
        else if (bits == 16) kind = SampleKind::S16;
        else if (bits == 32) kind = SampleKind::S32;
        else return false;
    } else if (f->format_tag == wave_tag::kFloat) {
        if (bits == 32) kind = SampleKind::F32;
        else if (bits == 64) kind = SampleKind::F64;
        else return false;
    } else if (const WaveFormatExtensible* x = as_extensible(f)) {
        // The extensible form is the one that can describe 24 valid bits in a 32-bit container,
        // and 64-bit integers.
        if (x->sub_format == guid::kSubtypePcm) {
            if (bits == 8) kind = SampleKind::U8;
            else if (bits == 16) kind = SampleKind::S16;
            else if (bits == 32) kind = x->valid_bits_per_sample == 24 ? SampleKind::S24In32 : SampleKind::S32;
            else if (bits == 64) kind = SampleKind::S64;
            else return false;
            // Zero valid bits is taken as unspecified. Otherwise they must equal the container,
            // except for 24 in 32: 20 in 32 or 12 in 16 is refused.
            if (x->valid_bits_per_sample != 0 && x->valid_bits_per_sample != bits &&
                !(bits == 32 && x->valid_bits_per_sample == 24))
                return false;
        } else if (x->sub_format == guid::kSubtypeFloat) {
            if (bits == 32) kind = SampleKind::F32;
            else if (bits == 64) kind = SampleKind::F64;
            else return false;
        } else {
            return false;
        }
    } else {
        return false;
    }
    // Frames must be packed without padding: two 16-bit channels need exactly 4 bytes. The product
    // is computed as int, so a frame too large for the 16-bit field fails the test instead of
    // wrapping.
    if (f->block_align != f->channels * (bits / 8)) return false;
    out.kind = kind;
    out.channels = f->channels;
    out.rate = f->samples_per_sec;
    out.sample_bytes = bits / 8;
    out.block_align = f->block_align;
    return true;
}

// Writes every kind as extensible, 8 and 16 bits included, so parse_wave_format reads the same
// kind back. The sizes are worked out from kind and channels, not taken from f's own size fields.
OwnedWaveFormat make_wave_format(const StreamFormat& f) {
    auto w = std::make_unique<WaveFormatExtensible>();
    std::uint16_t bits = 0, valid = 0;
    bool is_float = false;
    switch (f.kind) {
        case SampleKind::U8: bits = valid = 8; break;
        case SampleKind::S16: bits = valid = 16; break;
        case SampleKind::S24In32: bits = 32; valid = 24; break;
        case SampleKind::S32: bits = valid = 32; break;
        case SampleKind::S64: bits = valid = 64; break;
        case SampleKind::F32: bits = valid = 32; is_float = true; break;
        case SampleKind::F64: bits = valid = 64; is_float = true; break;
    }
    w->format.format_tag = wave_tag::kExtensible;
    w->format.channels = f.channels;
    w->format.samples_per_sec = f.rate;
    w->format.bits_per_sample = bits;
    // Two channels of 32 bits give 2 * 32 / 8 = 8 bytes per frame, and at 48000 Hz 384000 bytes
    // per second.
    w->format.block_align = static_cast<std::uint16_t>(f.channels * bits / 8);
    w->format.avg_bytes_per_sec = w->format.block_align * f.rate;
    // The number of bytes the extensible structure adds after the basic header.
    w->format.extra_size = 22;
    w->valid_bits_per_sample = valid;
    // Mono is placed at front centre and stereo at front left and right; for other counts a zero
    // mask leaves the speakers unassigned.
    w->channel_mask = f.channels == 1 ? 0x4 : (f.channels == 2 ? 0x3 : 0);
    w->sub_format = is_float ? guid::kSubtypeFloat : guid::kSubtypePcm;
    return w;
}

namespace {
// Copies through memcpy because sample pointers come from byte buffers and need not be aligned for
// T.
template <class T>
T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
void store(std::uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}
double clamp_round(double v, double lo, double hi) {
    // NaN fails both comparisons below and would reach the integer casts, where the result is
    // undefined, so it becomes silence.
    if (std::isnan(v)) return 0;
    v = std::nearbyint(v);
    return v < lo ? lo : (v > hi ? hi : v);
}
}  // namespace

double decode_sample(const std::uint8_t* p, SampleKind kind) noexcept {
    switch (kind) {
        // Unsigned 8-bit is centred on 128: 0 gives -1.0, 128 gives 0 and 255 gives 0.9921875.
        case SampleKind::U8: return (static_cast<double>(*p) - 128.0) / 128.0;
        case SampleKind::S16: return load<std::int16_t>(p) / 32768.0;
        // The 24 valid bits sit at the top of the container, so the 32-bit scale applies to both
        // kinds.
        case SampleKind::S24In32:
        case SampleKind::S32: return load<std::int32_t>(p) / 2147483648.0;
        case SampleKind::S64: return static_cast<double>(load<std::int64_t>(p)) / 9223372036854775808.0;
        case SampleKind::F32: return load<float>(p);
        case SampleKind::F64: return load<double>(p);
    }
    return 0;
}

void encode_sample(double v, std::uint8_t* p, SampleKind kind) noexcept {
    switch (kind) {
        // Clamped while still signed, then shifted to the unsigned range, so 0.0 becomes 128.
        case SampleKind::U8: *p = static_cast<std::uint8_t>(clamp_round(v * 128.0, -128, 127) + 128); break;
        case SampleKind::S16: store(p, static_cast<std::int16_t>(clamp_round(v * 32768.0, -32768, 32767))); break;
        case SampleKind::S24In32: {
            // Rounds to 24 bits, then moves the value to the top: 0.5 becomes 0x400000 and is
            // stored as 0x40000000. The shift is done unsigned so that negative values do not
            // depend on signed shift rules.
            auto k = static_cast<std::int32_t>(clamp_round(v * 8388608.0, -8388608, 8388607));
            store(p, static_cast<std::int32_t>(static_cast<std::uint32_t>(k) << 8));
            break;
        }
        case SampleKind::S32:
            store(p, static_cast<std::int32_t>(clamp_round(v * 2147483648.0, -2147483648.0, 2147483647.0)));
            break;
        case SampleKind::S64: {
            double x = std::isnan(v) ? 0 : std::nearbyint(v * 9223372036854775808.0);
            // A double cannot hold INT64_MAX; the literal rounds up to 2^63, which would overflow
            // the cast. Testing with >= catches 1.0 and yields INT64_MAX, which clamp_round could
            // not do.
            std::int64_t k = x >= 9223372036854775807.0 ? INT64_MAX
                             : x <= -9223372036854775808.0 ? INT64_MIN
                                                            : static_cast<std::int64_t>(x);
            store(p, k);
            break;
        }
        // Floating targets are not clamped, so values beyond full scale are kept.
        case SampleKind::F32: store(p, static_cast<float>(v)); break;
        case SampleKind::F64: store(p, v); break;
    }
}

void fill_silence(std::uint8_t* p, std::size_t bytes, SampleKind kind) noexcept {
    // The length is in bytes, not frames. Unsigned 8-bit rests at its midpoint, while zero bytes
    // mean 0 in the other kinds, floats included.
    std::memset(p, kind == SampleKind::U8 ? 0x80 : 0, bytes);
}

}  // namespace tsn::platform::audio
