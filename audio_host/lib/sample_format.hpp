#pragma once
// Sample formats of stream blocks: widths, display names, silence.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tsn::audio_host {

enum class SampleFormat : std::uint8_t {
    I8 = 0,
    I16 = 1,
    I24 = 2,  // low three bytes of a little-endian 4-byte word, sign-extended
    I32 = 3,
    I64 = 4,
    U8 = 5,
    U16 = 6,
    U24 = 7,  // low three bytes of a 4-byte word, zero level 8388608
    U32 = 8,
    U64 = 9,
    F32 = 10,
    F64 = 11,
    DsdU8 = 12,
    DsdU16 = 13,
    DsdU32 = 14,
};

// "i8", "i16", ..., "f32", "f64", "dsdu8", ... as log lines print them.
std::string_view sample_format_name(SampleFormat f) noexcept;
// Bytes of one sample in a block.
std::size_t sample_size(SampleFormat f) noexcept;
// Fills `bytes` bytes (whole samples) with the format's silence.
void fill_silence(void* data, std::size_t bytes, SampleFormat f) noexcept;

}  // namespace tsn::audio_host
