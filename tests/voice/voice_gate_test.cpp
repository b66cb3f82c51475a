#include "application/dsp/voice_gate.hpp"

#include "voice_signals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using tsn::dsp::VoiceGate;
using tsn::dsp::VoiceGateSettings;
using tsn::voice::testing::sine;

constexpr std::size_t kFrame = VoiceGate::kFrame;

struct FrameInput {
    float standard = 0.0f;
    std::uint32_t silero_valid = 0;
    float silero = 0.0f;
};

// Drives a gate frame by frame over a detector signal (16-bit scale); the gated audio is all
// ones, so the output shows the gain.
class GateRun {
public:
    explicit GateRun(std::size_t delay = 0, VoiceGateSettings settings = {}) : gate(settings, delay) {}

    std::vector<float> frame(std::span<const float> detector, FrameInput in = {}) {
        std::vector<float> out(kFrame, 1.0f);
        gate.process(detector, in.standard, in.silero_valid, in.silero, out);
        return out;
    }

    VoiceGate gate;
};

// Quiet room noise, then a loud 150 Hz hum starting at `onset_frame`, in 16-bit scale.
std::vector<float> detector_signal(std::size_t frames, std::size_t onset_frame) {
    std::vector<float> x(frames * kFrame);
    std::uint32_t seed = 1;
    for (auto& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 60.0f;
    }
    const auto hum = sine(150.0, 48000.0, (frames - onset_frame) * kFrame, 16000.0);
    for (std::size_t i = 0; i < hum.size(); ++i) x[onset_frame * kFrame + i] += hum[i];
    return x;
}

std::span<const float> frame_of(const std::vector<float>& x, std::size_t f) { return {x.data() + f * kFrame, kFrame}; }

TEST(VoiceGate, SilenceAndSteadyNoiseLeaveTheGateOpen) {
    GateRun silent, noisy;
    const std::vector<float> zeros(kFrame, 0.0f);
    const auto noise = detector_signal(200, 200);
    for (std::size_t f = 0; f < 200; ++f) {
        for (float g : silent.frame(zeros)) ASSERT_EQ(g, 1.0f);
        for (float g : noisy.frame(frame_of(noise, f))) ASSERT_EQ(g, 1.0f) << "frame " << f;
    }
}

// The hum passes while the detectors may still call it speech (kVerdictFrames), then the gate
// closes over one frame and stays closed; a sound called speech within those frames never closes it.
TEST(VoiceGate, SuddenHumWithoutSpeechClosesAfterTheVerdictFramesAndStaysClosed) {
    constexpr std::size_t kOnset = 150, kClose = kOnset + VoiceGate::kVerdictFrames, kEnd = kClose + 7;
    GateRun run;
    const auto x = detector_signal(kEnd, kOnset);
    for (std::size_t f = 0; f < kOnset; ++f) run.frame(frame_of(x, f));
    for (std::size_t f = kOnset; f < kClose; ++f)
        for (float g : run.frame(frame_of(x, f))) ASSERT_EQ(g, 1.0f) << "frame " << f;
    const auto closing = run.frame(frame_of(x, kClose));
    for (std::size_t i = 0; i < kFrame; ++i)
        ASSERT_NEAR(closing[i], std::max(1.0f - (i + 1) * 0.00208125f, VoiceGate::kClosedGain), 1e-5f) << i;
    for (std::size_t f = kClose + 1; f < kEnd; ++f)
        for (float g : run.frame(frame_of(x, f))) ASSERT_EQ(g, VoiceGate::kClosedGain) << "frame " << f;

    // Speech called in the last of the verdict frames.
    GateRun word;
    for (std::size_t f = 0; f < kOnset; ++f) word.frame(frame_of(x, f));
    for (std::size_t f = kOnset; f < kEnd; ++f)
        for (float g : word.frame(frame_of(x, f), {f >= kClose - 1 ? 0.97f : 0.05f})) ASSERT_EQ(g, 1.0f) << "frame " << f;
}

// A gate made in the middle of speech (a mode change during a call) starts held open, as after
// speech: the hum three frames in passes for the hold's second, and is closed once it ran out.
TEST(VoiceGate, ANewGateHoldsOpenForItsFirstSecond) {
    constexpr std::size_t kOnset = 3, kEnd = VoiceGate::kHoldFrames + VoiceGate::kVerdictFrames + 4;
    GateRun run;
    const auto x = detector_signal(kEnd, kOnset);
    for (std::size_t f = 0; f < VoiceGate::kHoldFrames; ++f)
        for (float g : run.frame(frame_of(x, f))) ASSERT_EQ(g, 1.0f) << "frame " << f;
    for (std::size_t f = VoiceGate::kHoldFrames; f < kEnd; ++f) run.frame(frame_of(x, f));
    EXPECT_EQ(run.gate.gain(), VoiceGate::kClosedGain);
}

TEST(VoiceGate, SpeechDecisionTable) {
    struct Case {
        const char* what;
        std::uint32_t mode;
        FrameInput at_onset;
        bool gated;
    };
    const Case cases[] = {
        {"no speech", 1, {0.0f, 0, 0.0f}, true},
        {"standard 0.95", 1, {0.95f, 0, 0.0f}, false},
        {"standard 0.94", 1, {0.94f, 0, 0.0f}, true},
        {"standard 0.5 without hold", 1, {0.5f, 0, 0.0f}, true},
        {"Silero at the threshold", 1, {0.0f, 1, 0.9f}, false},
        {"Silero below the threshold", 1, {0.0f, 1, 0.85f}, true},
        {"Silero not valid", 1, {0.0f, 0, 0.99f}, true},
        {"Silero in mode 0", 0, {0.0f, 1, 0.99f}, true},
    };
    const std::size_t closed_from = 150 + VoiceGate::kVerdictFrames;
    const auto x = detector_signal(closed_from + 1, 150);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VoiceGateSettings s;
        s.mode = c.mode;
        GateRun run(0, s);
        for (std::size_t f = 0; f < 150; ++f) run.frame(frame_of(x, f));
        run.frame(frame_of(x, 150), c.at_onset);
        float last = 0.0f;
        for (std::size_t f = 151; f <= closed_from; ++f) last = run.frame(frame_of(x, f)).back();
        EXPECT_EQ(last, c.gated ? VoiceGate::kClosedGain : 1.0f);
    }
}

TEST(VoiceGate, SpeechHoldsForOneSecondAndIsRenewedByLikelySpeech) {
    GateRun run;
    const std::vector<float> zeros(kFrame, 0.0f);
    run.frame(zeros, {0.95f});
    EXPECT_EQ(run.gate.hold(), 100u);
    for (int f = 0; f < 150; ++f) run.frame(zeros, {0.3f});  // renews the hold each frame
    EXPECT_EQ(run.gate.hold(), 100u);
    for (int f = 0; f < 99; ++f) run.frame(zeros, {0.1f});
    EXPECT_EQ(run.gate.hold(), 1u);
    run.frame(zeros, {0.3f});  // still held: renews
    EXPECT_EQ(run.gate.hold(), 100u);
    for (int f = 0; f < 100; ++f) run.frame(zeros, {0.1f});
    EXPECT_EQ(run.gate.hold(), 0u);
    run.frame(zeros, {0.3f});  // not held any more: not speech
    EXPECT_EQ(run.gate.hold(), 0u);
}

TEST(VoiceGate, HumWithinASecondAfterSpeechPasses) {
    GateRun run;
    const auto x = detector_signal(160, 150);
    for (std::size_t f = 0; f < 100; ++f) run.frame(frame_of(x, f));
    run.frame(frame_of(x, 100), {0.97f});
    for (std::size_t f = 101; f < 160; ++f)
        for (float g : run.frame(frame_of(x, f))) ASSERT_EQ(g, 1.0f) << "frame " << f;
}

TEST(VoiceGate, SpeechReopensAClosedGateWithin240Samples) {
    GateRun run;
    const std::size_t closed_at = 150 + VoiceGate::kVerdictFrames + 2;
    const auto x = detector_signal(closed_at + 1, 150);
    for (std::size_t f = 0; f < closed_at; ++f) run.frame(frame_of(x, f));
    ASSERT_EQ(run.gate.gain(), VoiceGate::kClosedGain);
    const auto out = run.frame(frame_of(x, closed_at), {0.95f});
    EXPECT_LT(out[238], 0.996f);
    EXPECT_NEAR(out[239], 1.0f, 1e-5f);  // 240 steps of 0.0041625, up to float rounding
    for (std::size_t i = 240; i < kFrame; ++i) ASSERT_EQ(out[i], 1.0f) << i;
}

TEST(VoiceGate, DelaysTheAudioByWholeFrames) {
    for (std::size_t delay : {0u, 1u, 2u}) {
        SCOPED_TRACE(delay);
        VoiceGate gate({}, delay);
        const std::vector<float> zeros(kFrame, 0.0f);
        std::size_t seen_at = 99;
        for (std::size_t f = 0; f < 4; ++f) {
            std::vector<float> audio(kFrame, 0.0f);
            if (f == 0) audio[123] = 0.5f;
            gate.process(zeros, 0.0f, 0, 0.0f, audio);
            for (std::size_t i = 0; i < kFrame; ++i) {
                if (audio[i] == 0.0f) continue;
                EXPECT_EQ(i, 123u);
                EXPECT_EQ(audio[i], 0.5f);
                seen_at = f;
            }
        }
        EXPECT_EQ(seen_at, delay);
    }
}

TEST(VoiceGate, NotFiniteDetectorRestartsTheFloors) {
    GateRun run, fresh;
    const auto x = detector_signal(60, 60);
    for (std::size_t f = 0; f < 50; ++f) run.frame(frame_of(x, f));
    ASSERT_TRUE(run.gate.floors_initialised());
    std::vector<float> bad(frame_of(x, 50).begin(), frame_of(x, 50).end());
    bad[17] = std::numeric_limits<float>::quiet_NaN();
    for (float g : run.frame(bad)) EXPECT_EQ(g, 1.0f);
    EXPECT_FALSE(run.gate.floors_initialised());
    // The filters were flushed, so the next frame starts the floors exactly like a new gate.
    run.frame(frame_of(x, 51));
    fresh.frame(frame_of(x, 51));
    EXPECT_TRUE(run.gate.floors_initialised());
    EXPECT_EQ(run.gate.full_band_floor(), fresh.gate.full_band_floor());
    EXPECT_EQ(run.gate.low_band_floor(), fresh.gate.low_band_floor());
    EXPECT_GT(run.gate.low_band_floor(), 0.0f);
}

}  // namespace
