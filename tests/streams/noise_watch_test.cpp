// The noise watch over hand-made level histories, and its report.
#include "application/noise/noise_watch.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace streams_test {
namespace {

using namespace tsn::engine;
using namespace tsn::noise;
using tsn::dsp::Stage;

// A frame with every stage present at `db`, a clean microphone and no sound playing.
LevelFrame frame_at(float db) {
    LevelFrame f;
    for (auto& s : f.stages) {
        s.valid = 1;
        // Levels are stored as power, not decibels: -30 dB becomes 10^-3 = 0.001.
        s.mean_square = std::pow(10.0f, db / 10.0f);
        s.difference_ratio = 0.2f;
        s.peak = 0.5f;
        // The sample count that shares are measured against: 96 samples over full scale out of
        // 4800 are 2%.
        s.count = 4800;
    }
    f.mic_gain = 1.0f;
    return f;
}

// `n` frames whose levels vary by ±5 dB frame to frame (so nothing is steady).
LevelHistory varied(std::size_t n, float db = -30.0f) {
    LevelHistory h;
    // Even frames lie 5 dB below db and odd ones 5 dB above, so the default alternates between -35
    // and -25 dB.
    for (std::size_t i = 0; i < n; ++i) h.push_back(frame_at(db + (i % 2 ? 5.0f : -5.0f)));
    return h;
}

// `n` frames with `over` of the 4800 mic samples beyond full scale in each.
LevelHistory over_full_scale(std::size_t n, std::uint32_t over) {
    auto h = varied(n);
    // Stage 0 is the microphone device, the first stage in the report.
    for (auto& f : h) f.stages[0].over_full_scale = over;
    return h;
}

void set_stage(LevelHistory& h, Stage stage, float db) {
    // Changes only the level, in all frames alike; validity, peak and brightness stay as
    // frame_at() set them.
    for (auto& f : h) f.stages[static_cast<std::size_t>(stage)].mean_square = std::pow(10.0f, db / 10.0f);
}

TEST(NoiseWatch, FindsWhatTheHistoryShows) {
    struct Case {
        const char* what;
        LevelHistory history;
        std::optional<FindingKind> kind;
        // Both are compared only when a finding is expected, and source only for steady noise.
        std::uint8_t stage = 0, source = 0;
    };
    std::vector<Case> cases;
    // Every sample is over full scale here, so nothing but the short history can hold the finding
    // back; ten frames with far fewer are enough in the next case.
    cases.push_back({"nine frames never", over_full_scale(9, 4800), std::nullopt});
    cases.push_back({"2% over full scale", over_full_scale(10, 96), FindingKind::NotSound, 0});
    cases.push_back({"0.5% over full scale", over_full_scale(10, 24), std::nullopt});
    cases.push_back({"loud white noise", [] {
                         auto h = varied(20, -20.0f);
                         // The level alone is no finding. What marks noise is the high difference
                         // ratio, 1.8 against the 0.2 of an ordinary frame.
                         for (auto& f : h) f.stages[0].difference_ratio = 1.8f;
                         return h;
                     }(), FindingKind::NotSound, 0});
    cases.push_back({"output device above the bus", [] {
                         LevelHistory h;
                         for (int i = 0; i < 10; ++i) h.push_back(frame_at(-30.0f));
                         // -22 dB against -30 dB at the stage before makes the rise of 8 dB that
                         // is checked below.
                         set_stage(h, Stage::OutputDevice, -22.0f);
                         return h;
                     }(), FindingKind::StageRise, 7});
    cases.push_back({"steady hum on mic sent", [] {
                         LevelHistory h;
                         for (int i = 0; i < 20; ++i) h.push_back(frame_at(-25.0f));
                         // The sent microphone is 5 dB above the -25 dB of the stages before it.
                         // That is expected to count as steady noise with its source at stage 0,
                         // not as a stage rise.
                         set_stage(h, Stage::MicSent, -20.0f);
                         for (auto s : {Stage::MicReadByMixer, Stage::Sounds, Stage::OutputBus, Stage::OutputDevice,
                                        Stage::MonitoringBus, Stage::MonitoringDevice})
                             set_stage(h, s, -80.0f);
                         return h;
                     }(), FindingKind::SteadyNoise, 3, 0});
    cases.push_back({"steady hum while a sound played", [] {
                         LevelHistory h;
                         for (int i = 0; i < 20; ++i) h.push_back(frame_at(-25.0f));
                         for (auto s : {Stage::MicReadByMixer, Stage::Sounds, Stage::OutputBus, Stage::OutputDevice,
                                        Stage::MonitoringBus, Stage::MonitoringDevice})
                             set_stage(h, s, -80.0f);
                         // One frame out of twenty with a sound playing is enough to withhold the
                         // finding, since the steady level may then be the sound's.
                         h[15].sounds_playing = true;
                         return h;
                     }(), std::nullopt});
    for (const Case& c : cases) {
        auto found = tsn::noise::NoiseWatch::observe(c.history);
        // Stops the test on a mismatch, because the lines below dereference both optionals.
        ASSERT_EQ(found.has_value(), c.kind.has_value()) << c.what;
        if (!found) continue;
        EXPECT_EQ(found->kind, *c.kind) << c.what;
        EXPECT_EQ(found->stage, c.stage) << c.what;
        if (found->kind == FindingKind::SteadyNoise) {
            EXPECT_EQ(found->source_stage, c.source) << c.what;
        }
        if (found->kind == FindingKind::StageRise) {
            EXPECT_NEAR(found->value, 8.0f, 1e-3f) << c.what;
        }
    }
}

TEST(NoiseWatch, ReportNamesTheStageAndEveryStage) {
    LevelHistory h;
    for (int i = 0; i < 10; ++i) h.push_back(frame_at(-30.0f));
    set_stage(h, Stage::OutputDevice, -22.0f);
    // A stage without valid frames must still be named in the report, as not running.
    for (auto& f : h) f.stages[static_cast<std::size_t>(Stage::MonitoringDevice)].valid = 0;
    auto found = tsn::noise::NoiseWatch::observe(h);
    ASSERT_TRUE(found);
    const std::string text = noise_watch_report(*found);
    // rfind from position 0 answers 0 only when the text starts with this string. The ten frames
    // appear in it as 1 s.
    EXPECT_EQ(text.rfind("the output device is 8 dB above the stage before it for 1 s. Stages: mic device -30.0 dBFS "
                         "(-30.0..-30.0, brightness 0.20, peak 0.500, 0 not numbers, 0 over full scale); ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("; monitoring device not running"), std::string::npos) << text;

    // The engine rebuilds the stream the finding belongs to.
    auto engine_watch = engine_noise_watch();
    // The engine's watch must reach the same finding from the same history and carry the same
    // report text.
    auto finding = engine_watch(h);
    ASSERT_TRUE(finding);
    EXPECT_EQ(finding->stage, Stage::OutputDevice);
    EXPECT_EQ(finding->text, text);
}

TEST(NoiseWatch, SummaryIgnoresMissingFramesAndNotNumbers) {
    LevelHistory h;
    h.push_back(frame_at(-20.0f));
    h.push_back(frame_at(-40.0f));
    // The second frame still counts for the level; only its peak is left out, so the result stays
    // at the first frame's 0.5.
    h.back().stages[0].peak = std::nanf("");
    h.push_back(frame_at(-10.0f));
    // The loudest frame is marked invalid. Were it counted, there would be 3 frames and the
    // highest level would be -10 dB.
    h.back().stages[0].valid = 0;
    const auto s = summarize_stages(h)[0];
    EXPECT_EQ(s.frames, 2u);
    // The mean is taken over power and then converted: (0.01 + 0.0001) / 2 = 0.00505, about -23
    // dB, whereas averaging the decibels would give -30.
    EXPECT_NEAR(s.mean_db, 10.0f * std::log10((0.01f + 0.0001f) / 2.0f), 1e-4f);
    EXPECT_NEAR(s.lowest_db, -40.0f, 1e-4f);
    EXPECT_NEAR(s.highest_db, -20.0f, 1e-4f);
    EXPECT_FLOAT_EQ(s.peak, 0.5f);
}

}  // namespace
}  // namespace streams_test
