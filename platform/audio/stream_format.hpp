#pragma once
// The sample formats a stream carries, and their reading and writing.

#include "platform/audio/interfaces.hpp"

#include <cstddef>
#include <cstdint>

namespace tsn::platform::audio {

// Sample encodings a stream can carry.
enum class SampleKind : std::uint8_t { U8, S16, S24In32, S32, S64, F32, F64 };

struct StreamFormat {
    SampleKind kind = SampleKind::F32;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t block_align = 0;  // bytes per frame
    std::uint16_t sample_bytes = 0;
};

// Reads a wave format; false for formats no backend can carry.
bool parse_wave_format(const WaveFormat* f, StreamFormat& out);
// The wave format of a stream format (extensible for everything wider than 16 bits).
OwnedWaveFormat make_wave_format(const StreamFormat& f);
// Samples as doubles in -1..1 and back (rounding and clamping integer targets).
double decode_sample(const std::uint8_t* p, SampleKind kind) noexcept;
void encode_sample(double v, std::uint8_t* p, SampleKind kind) noexcept;
// Fills `frames` frames with the format's silence.
void fill_silence(std::uint8_t* p, std::size_t bytes, SampleKind kind) noexcept;

}  // namespace tsn::platform::audio
