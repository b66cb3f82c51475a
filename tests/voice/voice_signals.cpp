/*
 * Produces mono float samples for voice tests: generated audio is written by espeak-ng and sox
 * into a TempDir and read back, while stored fixtures are decoded from 16-bit integers. The
 * generated audio passes through headerless files, so the sox options and the reader must agree on
 * 32-bit floats.
 */
#include "voice_signals.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace tsn::voice::testing {

using sound::testing::read_bytes;
using sound::testing::run;

namespace {

// Takes whole samples: 10 bytes give 2 floats and the last 2 bytes are dropped.
std::vector<float> read_f32(const std::filesystem::path& path) {
    const auto bytes = read_bytes(path);
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

const char* const kRawFloat48k = " -D -r 48000 -c 1 -e floating-point -b 32 -t raw ";

}  // namespace

std::vector<float> speech_48k(const TempDir& dir, const std::string& text) { return speech_48k(dir, text, "en"); }

// The file names are fixed, so a second call with the same dir overwrites the first one's files.
std::vector<float> speech_48k(const TempDir& dir, const std::string& text, const std::string& voice) {
    const auto wav = dir / "speech.wav", raw = dir / "speech.f32";
    run("espeak-ng -v " + sound::testing::quoted(voice) + " -s 150 -w " + sound::testing::quoted(wav) + " " +
        sound::testing::quoted(text));
    // The gain comes before the resampler, which leaves headroom for its overshoot.
    run("sox " + sound::testing::quoted(wav) + " -D -e floating-point -b 32 -t raw " + sound::testing::quoted(raw) +
        " vol 0.7 rate 48000");
    return read_f32(raw);
}

std::vector<float> noise_48k(const TempDir& dir, double seconds, const std::string& kind, double volume) {
    const auto raw = dir / (kind + ".f32");
    // -R keeps sox's random numbers repeatable between runs.
    run("sox -R -n" + std::string(kRawFloat48k) + sound::testing::quoted(raw) + " synth " + std::to_string(seconds) + " " + kind +
        " vol " + std::to_string(volume));
    return read_f32(raw);
}

std::filesystem::path fixture_path(const std::string& name) { return std::filesystem::path(TSN_VOICE_FIXTURES) / name; }

std::vector<float> fixture_s16(const std::string& name) {
    const auto bytes = read_bytes(fixture_path(name));
    std::vector<float> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::int16_t v;
        std::memcpy(&v, bytes.data() + 2 * i, 2);
        // -32768 becomes -1.0 and 32767 stays just below 1.0.
        out[i] = static_cast<float>(v) / 32768.0f;
    }
    return out;
}

double energy(const float* x, std::size_t n) {
    double e = 0.0;
    for (std::size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

}  // namespace tsn::voice::testing
