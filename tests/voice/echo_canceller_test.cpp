/*
 * Checks the echo canceller stage, first around a fake component and then, with the component it
 * builds itself, on a synthetic echo. The fake notes which far-end blocks arrive and halves the
 * capture, which shows how the stage queues the reference, cuts it into blocks of 480 samples,
 * discards surplus and reacts to a NaN result. Far-end samples wait in the stage until
 * process_frame, which hands on the whole blocks and overwrites the capture frame in place.
 */
#include "application/dsp/echo_canceller.hpp"

#include "voice_signals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using tsn::dsp::EchoCanceller;
using tsn::dsp::EchoComponent;
using namespace tsn::voice::testing;

constexpr std::size_t kFrame = EchoCanceller::kFrame;

// Records what the stage hands over; halves the capture, or answers NaN from frame `nan_at` on.
struct FakeComponent : EchoComponent {
    std::vector<float> render_firsts;  // first sample of each analysed far-end block
    std::size_t captures = 0;
    std::size_t nan_at = std::numeric_limits<std::size_t>::max();

    void analyze_render(const float* frame, float*) override { render_firsts.push_back(frame[0]); }
    void process_capture(const float* in, float* out) override {
        for (std::size_t i = 0; i < kFrame; ++i) out[i] = in[i] * 0.5f;
        // The count goes up after the comparison, so nan_at = 1 spares the first capture and
        // spoils those after it. Sample 7 alone turns NaN, which a check of just the first sample
        // would miss.
        if (captures++ >= nan_at) out[7] = std::numeric_limits<float>::quiet_NaN();
    }
    std::optional<double> erle_db() override { return std::nullopt; }
    std::optional<std::uint32_t> delay_estimate() override { return std::nullopt; }
};

struct Staged {
    // Owned by aec after construction, so it must not be deleted here or used once the Staged is
    // gone.
    FakeComponent* fake;
    EchoCanceller aec;
    Staged() : Staged(new FakeComponent) {}
    explicit Staged(FakeComponent* f) : fake(f), aec(std::unique_ptr<EchoComponent>(f)) {}
};

// Each value encodes its own position, so the first sample of a block shows where it was cut:
// 480e-4 is sample 480. Even 5000 samples stay under 0.5, clear of the clamp at 1.
std::vector<float> ramp(std::size_t n, float start = 0.0f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = (start + static_cast<float>(i)) * 1e-4f;
    return v;
}

TEST(EchoCanceller, FarEndIsConsumedInWholeBlocksOldestFirst) {
    Staged s;
    std::vector<float> frame(kFrame, 0.25f);
    s.aec.process_frame(frame);  // no reference yet: still processed
    EXPECT_EQ(s.fake->captures, 1u);
    EXPECT_TRUE(s.fake->render_firsts.empty());
    EXPECT_EQ(frame[0], 0.125f);

    s.aec.push_far_end(ramp(1000));
    s.aec.process_frame(frame);
    ASSERT_EQ(s.fake->render_firsts.size(), 2u);
    EXPECT_FLOAT_EQ(s.fake->render_firsts[1], 480e-4f);
    EXPECT_EQ(s.aec.far_end_fill(), 40u);

    // The 40 left over lead the next block.
    s.aec.push_far_end(ramp(440, 1000));
    s.aec.process_frame(frame);
    ASSERT_EQ(s.fake->render_firsts.size(), 3u);
    EXPECT_FLOAT_EQ(s.fake->render_firsts[2], 960e-4f);
    EXPECT_EQ(s.aec.far_end_fill(), 0u);
}

TEST(EchoCanceller, OverfullFarEndDropsTheOldestBlocksAndCountsThem) {
    Staged s;
    s.aec.push_far_end(ramp(5000));
    EXPECT_EQ(s.aec.dropped_reference_frames(), 3u);
    EXPECT_EQ(s.aec.far_end_fill(), 5000u - 3 * 480);
    std::vector<float> frame(kFrame, 0.0f);
    s.aec.process_frame(frame);
    // The 3560 samples kept are seven whole blocks and 200 over, and one call hands over all
    // seven. The first starts at sample 1440, just behind the three dropped blocks.
    ASSERT_EQ(s.fake->render_firsts.size(), 7u);
    EXPECT_FLOAT_EQ(s.fake->render_firsts[0], 1440e-4f);
    EXPECT_EQ(s.aec.far_end_fill(), (5000u - 1440) % 480);
}

TEST(EchoCanceller, FarEndSamplesAreMadeFiniteAndClamped) {
    Staged s;
    std::vector<float> reference(kFrame, 0.0f);
    reference[0] = std::numeric_limits<float>::quiet_NaN();
    s.aec.push_far_end(reference);
    reference[0] = 3.0f;
    s.aec.push_far_end(reference);
    reference[0] = -std::numeric_limits<float>::infinity();
    s.aec.push_far_end(reference);
    std::vector<float> frame(kFrame, 0.0f);
    s.aec.process_frame(frame);
    // 3 is clamped to 1, but minus infinity becomes 0 like NaN and not -1, so it must be replaced
    // before the clamp sees it.
    EXPECT_EQ(s.fake->render_firsts, (std::vector<float>{0.0f, 1.0f, 0.0f}));
}

TEST(EchoCanceller, NotFiniteResultGivesTheFrameBackAndTurnsTheStageOff) {
    auto* fake = new FakeComponent;
    fake->nan_at = 1;
    Staged s(fake);
    std::vector<float> frame(kFrame, 0.5f);
    s.aec.process_frame(frame);
    EXPECT_EQ(frame[0], 0.25f);
    EXPECT_FALSE(s.aec.failed());

    for (int f = 0; f < 3; ++f) {
        // Each pass has a different ramp, so an earlier frame handed back by mistake would not
        // match.
        const auto in = ramp(kFrame, static_cast<float>(f));
        frame = in;
        s.aec.process_frame(frame);
        EXPECT_EQ(frame, in) << "frame " << f;
        EXPECT_TRUE(s.aec.failed());
    }
    EXPECT_EQ(fake->captures, 2u);  // not called once failed
}

TEST(EchoCanceller, AttenuatesASyntheticEcho) {
    // The far end is speech and noise; the microphone hears it 12 ms later, quieter and dulled.
    TempDir dir;
    auto far = speech_48k(dir, "This is the far end talking. The echo of it should be removed from the microphone, "
                               "while the near end stays as it is. One two three four five six.");
    const auto noise = noise_48k(dir, static_cast<double>(far.size()) / 48000.0, "pinknoise", 0.05);
    for (std::size_t i = 0; i < far.size() && i < noise.size(); ++i) far[i] += noise[i];
    const std::size_t delay = 576;
    std::vector<float> mic(far.size(), 0.0f);
    float dull = 0.0f;
    for (std::size_t i = delay; i < far.size(); ++i) {
        // A one-pole low-pass: a step from 0 to 1 gives 0.3, 0.51, 0.657 and so on, which takes
        // the treble off the echo.
        dull += 0.3f * (far[i - delay] - dull);
        mic[i] = 0.5f * dull;
    }

    EchoCanceller aec(0.03f, true);
    std::vector<float> out(mic.size(), 0.0f);
    const std::size_t frames = far.size() / kFrame;
    for (std::size_t f = 0; f < frames; ++f) {
        aec.push_far_end({far.data() + f * kFrame, kFrame});
        // process_frame works in place, so it gets a copy and mic stays as the yardstick for the
        // attenuation.
        std::copy_n(mic.begin() + f * kFrame, kFrame, out.begin() + f * kFrame);
        aec.process_frame({out.data() + f * kFrame, kFrame});
    }
    ASSERT_FALSE(aec.failed());
    // After two seconds of adaptation.
    const std::size_t from = 2 * 48000, to = frames * kFrame;
    // More than a second must be left to measure after the adaptation time; shorter speech ends
    // the test here.
    ASSERT_GT(to, from + 48000);
    const double attenuation = db(rms(mic, from, to) / rms(out, from, to));
    const auto erle = aec.erle_db();
    const auto delay_ms = aec.delay_estimate();
    std::printf("[ figures  ] echo attenuation %.1f dB; ERLE %s; delay estimate %s\n", attenuation,
                erle ? (std::to_string(static_cast<int>(*erle)) + " dB").c_str() : "no figure",
                delay_ms ? (std::to_string(*delay_ms) + " ms").c_str() : "no figure");
    EXPECT_GT(attenuation, 10.0);
    EXPECT_EQ(aec.dropped_reference_frames(), 0u);
}

}  // namespace
