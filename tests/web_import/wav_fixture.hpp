/*
 * Writes a PCM WAV header field by field and then zero samples, giving a file of a known length.
 */
#pragma once
// A small silent WAV file (8 kHz, mono, 16-bit) for the duration checks.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace web_import_test {

inline void write_silence_wav(const std::filesystem::path& p, double seconds) {
    // Two bytes per sample: 0.5 seconds give 4000 samples and 8000 bytes.
    const std::uint32_t rate = 8000, bytes = static_cast<std::uint32_t>(rate * seconds) * 2;
    std::ofstream out(p, std::ios::binary);
    // Copies the bytes as they lie in memory, so the host must be little-endian, as WAV is.
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    u32(36 + bytes);
    out << "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    out << "data";
    u32(bytes);
    out << std::string(bytes, '\0');
}

}  // namespace web_import_test
