/*
 * Maps a sample format to its log name, its width in a block and its silent bytes. The name and
 * width lookups list every enumerator, so their last return serves only values cast in from
 * outside the enum. Silence depends on the format: signed and float types rest at zero, unsigned
 * ones at mid-range, DSD on a bit pattern.
 */
#include "audio_host/lib/sample_format.hpp"

#include <cstring>

namespace tsn::audio_host {

std::string_view sample_format_name(SampleFormat f) noexcept {
    switch (f) {
        case SampleFormat::I8: return "i8";
        case SampleFormat::I16: return "i16";
        case SampleFormat::I24: return "i24";
        case SampleFormat::I32: return "i32";
        case SampleFormat::I64: return "i64";
        case SampleFormat::U8: return "u8";
        case SampleFormat::U16: return "u16";
        case SampleFormat::U24: return "u24";
        case SampleFormat::U32: return "u32";
        case SampleFormat::U64: return "u64";
        case SampleFormat::F32: return "f32";
        case SampleFormat::F64: return "f64";
        case SampleFormat::DsdU8: return "dsdu8";
        case SampleFormat::DsdU16: return "dsdu16";
        case SampleFormat::DsdU32: return "dsdu32";
    }
    return "?";
}

std::size_t sample_size(SampleFormat f) noexcept {
    switch (f) {
        case SampleFormat::I8:
        case SampleFormat::U8:
        case SampleFormat::DsdU8: return 1;
        case SampleFormat::I16:
        case SampleFormat::U16:
        case SampleFormat::DsdU16: return 2;
        // 24-bit samples occupy a whole 4-byte word, so they share the width of the 32-bit
        // formats.
        case SampleFormat::I24:
        case SampleFormat::U24:
        case SampleFormat::I32:
        case SampleFormat::U32:
        case SampleFormat::F32:
        case SampleFormat::DsdU32: return 4;
        case SampleFormat::I64:
        case SampleFormat::U64:
        case SampleFormat::F64: return 8;
    }
    return 1;
}

namespace {
template <class T>
void fill_words(void* data, std::size_t bytes, T value) noexcept {
    auto* p = static_cast<unsigned char*>(data);
    // Stops before a partial word: 10 bytes of 4-byte words are written at 0 and 4, the last two
    // left untouched. memcpy lets `data` have any alignment.
    for (std::size_t i = 0; i + sizeof(T) <= bytes; i += sizeof(T)) std::memcpy(p + i, &value, sizeof(T));
}
}  // namespace

void fill_silence(void* data, std::size_t bytes, SampleFormat f) noexcept {
    switch (f) {
        case SampleFormat::U8: std::memset(data, 0x80, bytes); break;
        case SampleFormat::U16: fill_words<std::uint16_t>(data, bytes, 0x8000); break;
        // 0x00800000 is 8388608, the middle of the 24-bit range, with the word's top byte zero.
        case SampleFormat::U24: fill_words<std::uint32_t>(data, bytes, 0x00800000u); break;
        case SampleFormat::U32: fill_words<std::uint32_t>(data, bytes, 0x80000000u); break;
        case SampleFormat::U64: fill_words<std::uint64_t>(data, bytes, 0x8000000000000000ull); break;
        case SampleFormat::DsdU8:
        case SampleFormat::DsdU16:
        // 0x69 is 01101001, four ones in eight bits: an even density, which DSD plays as zero
        // level.
        case SampleFormat::DsdU32: std::memset(data, 0x69, bytes); break;
        default: std::memset(data, 0, bytes); break;
    }
}

}  // namespace tsn::audio_host
