// The voice gate in the noise filter keeps the first syllable of speech that follows a long pause.
#include "application/dsp/deep_filter_net.hpp"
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
const char* const kStreamSentences[] = {
    "Good evening and welcome back to the stream.",
    "Tonight we are testing the microphone mixer, the sound board and the virtual cable.",
    "Let me know in the chat if you can hear me clearly, and tell me when it drops out.",
};

// Each gated mode, with how far its output without the gate lags the input (beyond the frame it
// waits for) and the gate's own delay: in every mode the gate's detector runs three frames ahead.
struct Mode {
    NoiseSuppression mode;
    std::size_t open_lag;
    std::size_t gate_delay;
};
constexpr Mode kModes[] = {
    {NoiseSuppression::Standard, 1 * kFrame, 2 * kFrame},
    {NoiseSuppression::Strong, 2 * kFrame, 1 * kFrame},
    {NoiseSuppression::Advanced, 3 * kFrame, 0},
};

std::string name_of(NoiseSuppression mode) { return std::string(dsp::mode_log_name(mode)); }

std::vector<float> run_filter(NoiseSuppression mode, bool gate, const std::vector<float>& x) {
    dsp::NoiseFilterConfig c;  // the gate's settings as the app builds them
    c.mode = static_cast<std::uint8_t>(mode);
    c.gate_enabled = gate ? 1 : 0;
    c.use_worker = 0;  // the model runs inline, so that every frame gets its result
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
std::vector<std::vector<float>> sentences(const TempDir& dir, std::span<const char* const> texts) {
    std::vector<std::vector<float>> out;
    for (const char* text : texts) {
        auto words = speech_48k(dir, text);
        float peak = 0.0f;
        for (float v : words) peak = std::max(peak, std::fabs(v));
        std::size_t first = 0;
        while (first < words.size() && std::fabs(words[first]) < peak * 0.01f) ++first;
        out.emplace_back(words.begin() + static_cast<std::ptrdiff_t>(first), words.end());
    }
    return out;
}

// Sounds, each after `pause_s` of quiet, over noise; with the first sample of each sound.
struct Scene {
    std::vector<float> mix;
    std::vector<std::size_t> onsets;
};

// Noise levels: brown noise `snr_db` under the speech (measured over the speech alone), or, as a
// streamer's microphone, speech peaking at -6 dBFS over pink noise at -38 dBFS RMS.
struct Level {
    const char* noise;
    double snr_db = 0.0;
    bool streamer = false;
};

Scene scene(const TempDir& dir, const std::vector<std::vector<float>>& sounds, double pause_s, const Level& level) {
    std::vector<float> said;
    Scene out;
    for (const auto& sound : sounds) {
        said.resize(said.size() + static_cast<std::size_t>(pause_s * 48000), 0.0f);
        out.onsets.push_back(said.size());
        said.insert(said.end(), sound.begin(), sound.end());
    }
    said.resize(said.size() + 48000, 0.0f);
    auto noise = noise_48k(dir, static_cast<double>(said.size()) / 48000.0 + 0.1, level.noise, 0.5);
    noise.resize(said.size());
    const double noise_power = energy(noise.data(), noise.size()) / static_cast<double>(noise.size());
    double said_scale = 1.0, noise_scale;
    if (level.streamer) {
        float peak = 0.0f;
        for (float v : said) peak = std::max(peak, std::fabs(v));
        said_scale = std::pow(10.0, -6.0 / 20.0) / peak;
        noise_scale = std::pow(10.0, -38.0 / 20.0) / std::sqrt(noise_power);
    } else {
        double active = 0.0;
        std::size_t n_active = 0;
        for (float v : said)
            if (v != 0.0f) active += static_cast<double>(v) * v, ++n_active;
        noise_scale = std::sqrt(active / static_cast<double>(n_active) / noise_power / std::pow(10.0, level.snr_db / 10.0));
    }
    out.mix.resize(said.size());
    for (std::size_t i = 0; i < said.size(); ++i)
        out.mix[i] = static_cast<float>(said_scale * said[i] + noise_scale * noise[i]);
    return out;
}

// For each onset, per ms of the `ms` that follow it: whether the gate lowered it by more than
// `db`, from the gated output against the same filter's without a gate.
std::vector<std::vector<bool>> lowered(const std::vector<float>& gated, const std::vector<float>& open, const Mode& m,
                                       const std::vector<std::size_t>& onsets, std::size_t ms, double db) {
    const double ratio = std::pow(10.0, -db / 10.0);
    std::vector<std::vector<bool>> out;
    for (std::size_t onset : onsets) {
        auto& row = out.emplace_back();
        for (std::size_t i = 0; i < ms; ++i) {
            const std::size_t at = onset + m.open_lag + i * kMs;
            if (at + m.gate_delay + kMs > gated.size()) break;
            const double e_open = energy(open.data() + at, kMs);
            const double e_gated = energy(gated.data() + at + m.gate_delay, kMs);
            row.push_back(e_open > 0.0 && e_gated < ratio * e_open);
        }
    }
    return out;
}

TEST(GateOnsets, SpeechAfterLongPausesKeepsItsFirstSyllable) {
    TempDir dir;
    const auto said = sentences(dir, kSentences);
    const auto streamed = sentences(dir, kStreamSentences);
    struct Case {
        const char* what;
        const std::vector<std::vector<float>>& sentences;
        Level level;
    };
    const Case cases[] = {
        {"brown noise at 5 dB", said, {"brownnoise", 5.0}},
        {"brown noise at 20 dB", said, {"brownnoise", 20.0}},
        {"streamer over pink noise", streamed, {"pinknoise", 0.0, true}},
        {"streamer over pink noise, other sentences", said, {"pinknoise", 0.0, true}},
    };
    const bool model_built = dsp::built_in_deep_filter_files().has_value();
    if (!model_built) std::printf("[ figures  ] this build has no DeepFilterNet3 weights: Advanced is left out\n");
    for (const auto& c : cases) {
        const Scene s = scene(dir, c.sentences, 1.5, c.level);
        for (const Mode& m : kModes) {
            // Without the weights Advanced runs Standard, whose lag is not the model's.
            if (m.mode == NoiseSuppression::Advanced && !model_built) continue;
            SCOPED_TRACE(name_of(m.mode) + ", " + c.what);
            const auto open = run_filter(m.mode, false, s.mix);
            const auto gated = run_filter(m.mode, true, s.mix);
            std::printf("[ figures  ] %s, %s: ms of the first 100 lowered by more than 6 dB at each onset:",
                        name_of(m.mode).c_str(), c.what);
            for (const auto& row : lowered(gated, open, m, s.onsets, 100, 6.0)) {
                const auto n = std::count(row.begin(), row.end(), true);
                std::printf(" %td", n);
                EXPECT_EQ(n, 0);
            }
            std::printf("\n");
        }
    }
}

}  // namespace
