// The voice gate in the noise filter keeps the first syllable of speech that follows a long pause.
#include "application/dsp/noise_filter.hpp"

#include "voice_signals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

using namespace tsn;
using namespace tsn::voice::testing;
using records::NoiseSuppression;

constexpr std::size_t kFrame = 480;
constexpr std::size_t kMs = 48;

const char* const kSentences[] = {
    "Can you hear me now?",
    "Paper boxes were piled by the door.",
    "Bring the keys before you leave.",
    "Tomorrow we will start at nine.",
    "Good morning, everyone.",
    "Dogs bark at the mailman.",
};

std::vector<float> run_filter(NoiseSuppression mode, bool gate, const std::vector<float>& x) {
    dsp::NoiseFilterConfig c;
    c.mode = static_cast<std::uint8_t>(mode);
    c.gate_enabled = gate ? 1 : 0;
    dsp::NoiseFilter filter(c);
    std::vector<float> out;
    out.reserve(x.size());
    for (float s : x) {
        const auto ready = filter.process_sample(s);
        out.insert(out.end(), ready.begin(), ready.end());
    }
    return out;
}

// espeak-ng sentences, each trimmed to where its voice gets above -40 dB of its peak.
std::vector<std::vector<float>> sentences(const TempDir& dir) {
    std::vector<std::vector<float>> out;
    for (const char* text : kSentences) {
        auto words = speech_48k(dir, text);
        float peak = 0.0f;
        for (float v : words) peak = std::max(peak, std::fabs(v));
        std::size_t first = 0;
        while (first < words.size() && std::fabs(words[first]) < peak * 0.01f) ++first;
        out.emplace_back(words.begin() + static_cast<std::ptrdiff_t>(first), words.end());
    }
    return out;
}

// The sentences, each after `pause_s` of brown noise, the noise `snr_db` under the speech
// (measured over the speech alone); with the first sample of each sentence.
struct Scene {
    std::vector<float> mix;
    std::vector<std::size_t> onsets;
};

Scene paused_speech(const TempDir& dir, const std::vector<std::vector<float>>& said, double pause_s, double snr_db) {
    std::vector<float> speech;
    Scene scene;
    for (const auto& words : said) {
        speech.resize(speech.size() + static_cast<std::size_t>(pause_s * 48000), 0.0f);
        scene.onsets.push_back(speech.size());
        speech.insert(speech.end(), words.begin(), words.end());
    }
    speech.resize(speech.size() + 48000, 0.0f);
    auto noise = noise_48k(dir, static_cast<double>(speech.size()) / 48000.0 + 0.1, "brownnoise", 0.5);
    noise.resize(speech.size());
    double active = 0.0;
    std::size_t n_active = 0;
    for (float v : speech)
        if (v != 0.0f) active += static_cast<double>(v) * v, ++n_active;
    const double scale =
        std::sqrt(active / static_cast<double>(n_active) / (energy(noise.data(), noise.size()) / noise.size()) /
                  std::pow(10.0, snr_db / 10.0));
    scene.mix.resize(speech.size());
    for (std::size_t i = 0; i < speech.size(); ++i) scene.mix[i] = speech[i] + static_cast<float>(scale * noise[i]);
    return scene;
}

// Milliseconds among the first 100 after each onset that the gate lowered by more than 6 dB,
// from the gated output against the same filter without a gate (which runs `delay` samples ahead).
std::vector<int> lost_ms(const std::vector<float>& gated, const std::vector<float>& open, std::size_t delay,
                         const std::vector<std::size_t>& onsets) {
    std::vector<int> lost;
    for (std::size_t onset : onsets) {
        int n = 0;
        for (std::size_t ms = 0; ms < 100; ++ms) {
            const std::size_t at = onset + ms * kMs;
            if (at + delay + kMs > gated.size()) break;
            const double e_open = energy(open.data() + at, kMs);
            const double e_gated = energy(gated.data() + at + delay, kMs);
            if (e_open > 0.0 && e_gated < 0.25 * e_open) ++n;
        }
        lost.push_back(n);
    }
    return lost;
}

TEST(GateOnsets, SpeechAfterLongPausesInBrownNoiseKeepsItsFirstSyllable) {
    TempDir dir;
    const auto said = sentences(dir);
    for (double snr : {5.0, 20.0}) {
        const Scene scene = paused_speech(dir, said, 1.5, snr);
        for (const auto& [mode, delay_frames] :
             {std::pair{NoiseSuppression::Standard, 2}, std::pair{NoiseSuppression::Strong, 1}}) {
            SCOPED_TRACE(std::string(dsp::mode_log_name(mode)) + " at " + std::to_string(snr) + " dB");
            const auto open = run_filter(mode, false, scene.mix);
            const auto gated = run_filter(mode, true, scene.mix);
            const auto lost = lost_ms(gated, open, delay_frames * kFrame, scene.onsets);
            std::printf("[ figures  ] %s, brown noise at %.0f dB: ms lowered by more than 6 dB at each onset:",
                        std::string(dsp::mode_log_name(mode)).c_str(), snr);
            for (int n : lost) std::printf(" %d", n);
            std::printf("\n");
            for (int n : lost) EXPECT_LE(n, 10);
        }
    }
}

}  // namespace
