// The feedback guard's probes, cuts and quiet times on synthetic level frames, 100 ms apart.
#include "application/engine/feedback_guard.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace engine_test {
namespace {

using namespace tsn::engine;
using namespace std::chrono_literals;

// Builds a frame with only the two microphone stages filled in. Decibels become mean squares as
// 10^(dB/10), so -20 dB is stored as 0.01.
LevelFrame frame(float in_db, float sent_db = NAN, bool sounds = false, float gain = 1.0f) {
    LevelFrame f;
    // NAN stands for "same as in_db". It needs isnan, since NAN compares unequal even to itself.
    if (std::isnan(sent_db)) sent_db = in_db;
    auto& in = f.stages[static_cast<std::size_t>(tsn::dsp::Stage::MicDevice)];
    in.valid = 1;
    in.mean_square = std::pow(10.0f, in_db / 10.0f);
    auto& sent = f.stages[static_cast<std::size_t>(tsn::dsp::Stage::MicSent)];
    sent.valid = 1;
    sent.mean_square = std::pow(10.0f, sent_db / 10.0f);
    f.mic_gain = gain;
    f.sounds_playing = sounds;
    return f;
}

// Time moves only in step(), by 100 ms a frame, so frame counts are durations: 20 frames are 2 s.
struct Driver {
    FeedbackGuard guard;
    EngineInstant now = EngineInstant(5000s);
    bool monitoring = false;

    std::optional<GuardOutcome> step(const LevelFrame& f) {
        now += 100ms;
        return guard.evaluate(now, f, monitoring);
    }
    // Steps until an outcome (or the limit) and answers it with the frames used.
    std::optional<GuardOutcome> until_outcome(float db, int limit = 1000) {
        // The default limit of 1000 frames is 100 s, enough to outlast the 60 s quiet time tested
        // below.
        for (int i = 0; i < limit; ++i)
            if (auto o = step(frame(db))) return o;
        return std::nullopt;
    }
};

template <class T>
const T* as(const std::optional<GuardOutcome>& o) {
    // The pointer refers into the optional passed in, so keep the outcome in a variable if it is
    // used after the current statement.
    return o ? std::get_if<T>(&*o) : nullptr;
}

TEST(FeedbackGuard, HumWithMonitoringOffCutsTheMicrophoneFiveSecondsThenRestores) {
    Driver d;
    for (int i = 0; i < 19; ++i) EXPECT_FALSE(d.step(frame(-20.0f)));
    auto probe = d.step(frame(-20.0f));  // 2 s of loud, steady frames
    ASSERT_TRUE(as<guard::ProbeStarted>(probe));
    EXPECT_EQ(as<guard::ProbeStarted>(probe)->path, GuardPath::Microphone);
    EXPECT_NEAR(as<guard::ProbeStarted>(probe)->in_db, -20.0f, 0.01f);
    EXPECT_EQ(d.guard.cut_bits(), 3);

    // The level falls from -20 to -35 dB while the microphone is cut, and that 15 dB fall is what
    // confirms the loop. The bits stay at 3 because the probe turns straight into the cut.
    auto cut = d.step(frame(-35.0f));
    ASSERT_TRUE(as<guard::Cut>(cut));
    EXPECT_EQ(as<guard::Cut>(cut)->seconds, 5u);
    EXPECT_EQ(as<guard::Cut>(cut)->count, 1u);
    EXPECT_NEAR(as<guard::Cut>(cut)->fall_db, 15.0f, 0.01f);
    EXPECT_EQ(d.guard.cut_bits(), 3);

    // Five seconds are 50 frames: 49 pass without an outcome and the 50th restores the path.
    for (int i = 0; i < 49; ++i) EXPECT_FALSE(d.step(frame(-80.0f)));
    auto back = d.step(frame(-80.0f));
    ASSERT_TRUE(as<guard::Restored>(back));
    EXPECT_EQ(d.guard.cut_bits(), 0);
    EXPECT_EQ(d.guard.history_size(), 0u);
}

TEST(FeedbackGuard, WithMonitoringOnTheMonitoringPathIsTriedFirstThenTheMicrophone) {
    Driver d;
    d.monitoring = true;
    auto first = d.until_outcome(-20.0f);
    ASSERT_TRUE(as<guard::ProbeStarted>(first));
    EXPECT_EQ(as<guard::ProbeStarted>(first)->path, GuardPath::Monitoring);
    EXPECT_EQ(d.guard.cut_bits(), 1);

    // The hum stays at -20 dB with monitoring cut, so the probe widens to the microphone. The
    // monitoring bit stays set, taking the bits from 1 to 3.
    auto widened = d.until_outcome(-20.0f);
    ASSERT_TRUE(as<guard::ProbeStarted>(widened));
    EXPECT_EQ(as<guard::ProbeStarted>(widened)->path, GuardPath::Microphone);
    EXPECT_EQ(d.guard.cut_bits(), 3);

    const auto before = d.now;
    // Eight more frames without a fall make 800 ms, after which the guard rules out a loop.
    auto verdict = d.until_outcome(-20.0f);
    EXPECT_TRUE(as<guard::NotLoop>(verdict));
    EXPECT_EQ(d.now - before, 800ms);
    // 60 s of quiet: no probe even though the hum goes on.
    const auto quiet_from = d.now;
    auto next = d.until_outcome(-20.0f);
    EXPECT_TRUE(as<guard::ProbeStarted>(next));
    EXPECT_GE(d.now - quiet_from, 60s);
}

TEST(FeedbackGuard, NoProbeWithoutTwoSecondsOfLoudSteadyUnmutedSilentPlayback) {
    struct Case {
        const char* what;
        std::function<LevelFrame(int)> frame_at;
    };
    // In four of the rows a single frame out of 20 is bad, which shows that one such frame is
    // enough to hold off the probe. The swing is 6.2 dB, just past the 6 dB in its label.
    const std::vector<Case> cases = {
        {"swings by 6 dB", [](int i) { return frame(i % 2 ? -20.0f : -26.2f); }},
        {"one frame at -40 dBFS", [](int i) { return frame(i == 7 ? -40.5f : -20.0f); }},
        {"quiet processed mic", [](int) { return frame(-20.0f, -45.0f); }},
        {"a sound plays", [](int i) { return frame(-20.0f, NAN, i == 15); }},
        {"muted", [](int i) { return frame(-20.0f, NAN, false, i == 3 ? 0.0f : 1.0f); }},
        {"stage invalid", [](int i) {
             auto f = frame(-20.0f);
             if (i == 12) f.stages[0].valid = 0;
             return f;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Driver d;
        // Repeat the 2 s pattern so a window never escapes the case.
        for (int i = 0; i < 100; ++i) EXPECT_FALSE(d.step(c.frame_at(i % 20)));
        EXPECT_EQ(d.guard.phase(), GuardPhase::Idle);
    }
}

TEST(FeedbackGuard, ARisingMicGivesUpForTwentySeconds) {
    Driver d;
    ASSERT_TRUE(as<guard::ProbeStarted>(d.until_outcome(-20.0f)));
    // The microphone rises by 4.5 dB during the probe, from -20 to -15.5, instead of falling.
    EXPECT_TRUE(as<guard::GaveUp>(d.step(frame(-15.5f))));
    const auto from = d.now;
    ASSERT_TRUE(as<guard::ProbeStarted>(d.until_outcome(-20.0f)));
    EXPECT_GE(d.now - from, 20s);
}

TEST(FeedbackGuard, RepeatedLoopsAreCutLongerUntilFiveMinutesPassWithoutOne) {
    Driver d;
    // Plays one full round: hum until the probe, a 40 dB fall that confirms the loop, then quiet
    // until the path is restored. Each round must end restored before the next can start a probe.
    auto loop = [&] {
        EXPECT_TRUE(as<guard::ProbeStarted>(d.until_outcome(-20.0f)));
        auto cut = d.step(frame(-60.0f));
        EXPECT_TRUE(as<guard::Cut>(cut));
        // EXPECT_TRUE does not leave the lambda, so a missing cut is turned into 0 rather than
        // dereferenced.
        const std::uint32_t seconds = as<guard::Cut>(cut) ? as<guard::Cut>(cut)->seconds : 0;
        EXPECT_TRUE(as<guard::Restored>(d.until_outcome(-60.0f)));
        return seconds;
    };
    // The cut doubles with each loop, 5, 10, 20, 40, and the next step of 80 is held at 60.
    EXPECT_EQ(loop(), 5u);
    EXPECT_EQ(loop(), 10u);
    EXPECT_EQ(loop(), 20u);
    EXPECT_EQ(loop(), 40u);
    EXPECT_EQ(loop(), 60u);
    EXPECT_EQ(loop(), 60u);
    // At 100 ms a frame this is 301 s. Frames at -80 dB are too quiet to start a probe, so the
    // whole stretch counts as free of loops.
    for (int i = 0; i < 3010; ++i) d.step(frame(-80.0f));  // more than 300 s without a loop
    EXPECT_EQ(loop(), 5u);
}

TEST(FeedbackGuard, ResetEndsAProbeOrCutAndForgetsTheCount) {
    Driver d;
    EXPECT_FALSE(d.guard.reset());
    ASSERT_TRUE(as<guard::ProbeStarted>(d.until_outcome(-20.0f)));
    ASSERT_TRUE(as<guard::Cut>(d.step(frame(-60.0f))));
    // reset() answers the path it released, whereas the idle guard above had none to name.
    EXPECT_EQ(d.guard.reset(), GuardPath::Microphone);
    EXPECT_EQ(d.guard.cut_bits(), 0);
    EXPECT_EQ(d.guard.history_size(), 0u);
    ASSERT_TRUE(as<guard::ProbeStarted>(d.until_outcome(-20.0f)));
    // Without the reset this second loop would be cut for 10 s; 5 s shows that the count started
    // over.
    auto cut = d.step(frame(-60.0f));
    ASSERT_TRUE(as<guard::Cut>(cut));
    EXPECT_EQ(as<guard::Cut>(cut)->seconds, 5u);
}

}  // namespace
}  // namespace engine_test
