#pragma once
// Voice test signals made at test time (espeak-ng speech, sox noise) and the fixtures kept in
// tests/voice/fixtures, as mono float samples.

#include "../dsp/signals.hpp"
#include "../sound/fixtures.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace tsn::voice::testing {

using sound::testing::TempDir;

// espeak-ng speaking `text`, as 48000 Hz mono.
std::vector<float> speech_48k(const TempDir& dir, const std::string& text);
// The same in another espeak-ng voice ("de", "fr", "en+f3", ...).
std::vector<float> speech_48k(const TempDir& dir, const std::string& text, const std::string& voice);
// sox noise of the given kind ("whitenoise", "pinknoise", ...) at 48000 Hz mono, `volume` full scale.
std::vector<float> noise_48k(const TempDir& dir, double seconds, const std::string& kind, double volume);

// A raw 16-bit fixture from tests/voice/fixtures, as samples over 32768.
std::vector<float> fixture_s16(const std::string& name);
std::filesystem::path fixture_path(const std::string& name);

using dsp::test::db;
using dsp::test::rms;
using dsp::test::sine;

double energy(const float* x, std::size_t n);

}  // namespace tsn::voice::testing
