/*
 * Checks the level meter of the audio stages and the object that gathers the stream figures.
 * Samples enter a StageMeter through push, singly or as a block; once a window is full,
 * publish_if_due writes its results to a StageSlot, which read gives back. Sums and counts restart
 * with each window, but the samples kept for the difference carry over, so some tests look at the
 * second window. The StreamStats tests write fields directly and then take snapshots, which take
 * the maxima away and leave the totals.
 */
#include "application/dsp/ring_reader.hpp"
#include "application/dsp/stage_meter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tsn::dsp {
namespace {

TEST(StageMeter, StereoConstantHasNoDifferenceFromTheSecondWindowOn) {
    // Lag 2 compares a sample with the one two places back, the same channel of interleaved
    // stereo. The window counts samples, not frames, so one block of 9600 fills it.
    StageMeter meter(2, 9600);
    StageSlot slot;
    const std::vector<float> block(9600, 0.5f);
    meter.push(block);
    ASSERT_TRUE(meter.publish_if_due(slot));
    const auto first = slot.read();
    EXPECT_EQ(first.sequence, 1u);
    EXPECT_GT(first.difference_ratio, 0.0f);  // the step from the initial zeros
    meter.push(block);
    meter.publish_if_due(slot);
    const auto second = slot.read();
    EXPECT_EQ(second.sequence, 2u);
    EXPECT_FLOAT_EQ(second.mean_square, 0.25f);
    EXPECT_EQ(second.peak, 0.5f);
    EXPECT_EQ(second.count, 9600u);
    // Exactly zero only because the first two samples are compared with the tail of the previous
    // window; a history cleared on publishing would show the step from zero again.
    EXPECT_EQ(second.difference_ratio, 0.0f);
}

// Each step is 1.0, so the mean squared difference is 1.0 against a mean square of 0.25, which
// gives 4. The first window starts from zero with a step of only 0.5 and falls slightly short, so
// the second is read.
TEST(StageMeter, AlternatingMonoHasDifferenceRatioFour) {
    StageMeter meter(1, 4800);
    StageSlot slot;
    for (int w = 0; w < 2; ++w) {
        for (int i = 0; i < 4800; ++i) meter.push(i % 2 ? -0.5f : 0.5f);
        EXPECT_TRUE(meter.publish_if_due(slot));
    }
    EXPECT_EQ(slot.read().sequence, 2u);
    EXPECT_FLOAT_EQ(slot.read().difference_ratio, 4.0f);
}

// Blocks, as the streams push them, against the same samples one at a time: silent stretches
// (with -0.0), a not-finite sample or a step among them, on either lag.
TEST(StageMeter, ABlockMeasuresAsItsSamplesDoOneAtATime) {
    const std::vector<std::vector<float>> blocks = {
        {0.0f, -0.0f, 0.0f, 0.0f}, {0.25f, -0.5f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, -0.0f},
        {0.0f, NAN, 0.0f, 0.0f},   {0.0f, 0.0f, 0.0f},   {0.0f, 0.75f},      {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}};
    for (std::size_t lag : {1u, 2u}) {
        // The blocks hold 26 samples in all, far below the window of 1000, so the two meters keep
        // accumulating across every block.
        StageMeter blockwise(lag, 1000), samplewise(lag, 1000);
        for (const auto& block : blocks) {
            blockwise.push(block);
            for (float x : block) samplewise.push(x);
            ASSERT_EQ(blockwise.sum_of_squares(), samplewise.sum_of_squares()) << lag;
            ASSERT_EQ(blockwise.count(), samplewise.count());
            ASSERT_EQ(blockwise.peak(), samplewise.peak());
            ASSERT_EQ(blockwise.not_finite(), samplewise.not_finite());
            // Publishing ends a window, so copies are published and the originals go on measuring.
            StageMeter x = blockwise, y = samplewise;
            StageSlot a, b;
            x.publish(a);
            y.publish(b);
            ASSERT_EQ(a.read().difference_ratio, b.read().difference_ratio) << lag;
        }
        StageSlot a, b;
        blockwise.publish(a);
        samplewise.publish(b);
        EXPECT_EQ(a.read().difference_ratio, b.read().difference_ratio) << lag;
        EXPECT_EQ(a.read().mean_square, b.read().mean_square) << lag;
    }
}

// Samples that are not finite add nothing to the sum or the peak but still fill the window: two of
// them, 1.5 and -1 make it due at 4, and the mean square is (2.25 + 1) / 4.
TEST(StageMeter, CountsNotFiniteAndOverFullScaleAndPublishesOnlyWhenDue) {
    StageMeter meter(1, 4);
    StageSlot slot;
    meter.push(NAN);
    meter.push(INFINITY);
    meter.push(1.5f);
    EXPECT_FALSE(meter.publish_if_due(slot));
    EXPECT_EQ(meter.not_finite(), 2u);
    EXPECT_EQ(meter.over_full_scale(), 1u);
    EXPECT_DOUBLE_EQ(meter.sum_of_squares(), 2.25);
    meter.push(-1.0f);  // full scale is not over it
    ASSERT_TRUE(meter.publish_if_due(slot));
    const auto r = slot.read();
    EXPECT_EQ(r.not_finite, 2u);
    EXPECT_EQ(r.over_full_scale, 1u);
    EXPECT_EQ(r.peak, 1.5f);
    EXPECT_FLOAT_EQ(r.mean_square, 3.25f / 4.0f);
    EXPECT_EQ(meter.count(), 0u);
    EXPECT_EQ(meter.not_finite(), 0u);
}

TEST(StageMeter, WindowsAndLagsOfTheStages) {
    struct Case {
        Stage stage;
        std::uint32_t rate;
        std::size_t channels, lag;
        std::uint32_t window;
    };
    // A window is 100 ms. MicSent and Sounds give 48 kHz figures although 44100 is passed, and
    // Sounds has lag 2 although one channel is passed. The output device measures two channels of
    // its six: 4410 x 2 = 8820. At rate 5 a tenth of a second is half a sample, yet the window is
    // 1, not 0.
    for (const Case& c : {Case{Stage::MicDevice, 44100, 1, 1, 4410}, Case{Stage::MicSent, 44100, 1, 1, 4800},
                          Case{Stage::Sounds, 44100, 1, 2, 9600}, Case{Stage::OutputDevice, 44100, 6, 2, 8820},
                          Case{Stage::MonitoringDevice, 48000, 1, 1, 4800}, Case{Stage::MicDevice, 5, 1, 1, 1}}) {
        const auto m = StageMeter::for_stage(c.stage, c.rate, c.channels);
        EXPECT_EQ(m.lag(), c.lag) << kStageNames[static_cast<std::size_t>(c.stage)];
        EXPECT_EQ(m.window(), c.window) << kStageNames[static_cast<std::size_t>(c.stage)];
    }
    EXPECT_EQ(kStageNames[9], "monitoring device");
}

TEST(StreamStats, SnapshotTakesTheMaximaAndTheEchoFreshFlag) {
    StreamStats stats;
    stats.output.rate = 44100;
    stats.output.callbacks += 3;
    atomic_max(stats.output.longest_gap_us, 1200);
    // Smaller than the stored 1200, so it changes nothing.
    atomic_max(stats.output.longest_gap_us, 900);
    atomic_max(stats.input.longest_callback_us, 300);
    stats.output_limiter.add_report(480, 0.5f);
    // A gain of 1 is no reduction, so the deepest figure stays at that of gain 0.5: 20 log10(2) =
    // 6.02 dB, kept as 602 hundredths.
    stats.output_limiter.add_report(0, 1.0f);
    stats.monitoring_reader.ring_overflow += 7;
    stats.echo.erle_centi_db = 1250;
    // A negative estimate means there is none and comes out of the snapshot as an empty optional.
    stats.echo.delay_estimate = -1;
    stats.echo.dropped_reference_frames = 4;
    stats.echo.fresh = 1;

    const auto first = stats.snapshot();
    EXPECT_EQ(first.output.rate, 44100u);
    EXPECT_EQ(first.output.callbacks, 3u);
    EXPECT_EQ(first.output.longest_gap_us, 1200u);
    EXPECT_EQ(first.input.longest_callback_us, 300u);
    EXPECT_EQ(first.output_limiter.limited_frames, 480u);
    EXPECT_EQ(first.output_limiter.deepest_reduction, 602u);  // 6.02 dB
    EXPECT_EQ(first.monitoring_reader.ring_overflow, 7u);
    ASSERT_TRUE(first.echo.has_value());
    EXPECT_FLOAT_EQ(*first.echo->erle_db, 12.5f);
    EXPECT_FALSE(first.echo->delay_estimate.has_value());
    EXPECT_EQ(first.echo->dropped_reference_frames, 4u);

    // The first snapshot took the maxima and the fresh flag, so with no new reports the maxima are
    // 0 and the echo figures are absent.
    const auto second = stats.snapshot();
    EXPECT_EQ(second.output.longest_gap_us, 0u);
    EXPECT_EQ(second.input.longest_callback_us, 0u);
    EXPECT_EQ(second.output_limiter.deepest_reduction, 0u);
    EXPECT_EQ(second.output_limiter.limited_frames, 480u);  // totals stay
    EXPECT_FALSE(second.echo.has_value());
}

TEST(StreamStats, ReductionFiguresSaturate) {
    EXPECT_EQ(reduction_hundredths_db(1.0f), 0u);
    EXPECT_EQ(reduction_hundredths_db(NAN), 0u);
    EXPECT_EQ(reduction_hundredths_db(0.01f), 4000u);
    EXPECT_EQ(reduction_hundredths_db(0.1f), 1999u);  // 0.1f lies just above 0.1: truncated
    // A gain of zero is an infinite reduction, which must be capped before it becomes an integer.
    EXPECT_EQ(reduction_hundredths_db(0.0f), UINT32_MAX);
}

TEST(StreamStats, StartsEmptyAndKeepsTheModelStatusAndReaderFigures) {
    StreamStats stats;
    EXPECT_TRUE(std::isnan(stats.standard_voice_probability.load()));
    EXPECT_TRUE(std::isnan(stats.silero_voice_probability.load()));
    auto [handle, mode] = stats.model_status();
    // 255 stands for no mode set yet.
    EXPECT_EQ(mode, 255u);
    EXPECT_EQ(handle, nullptr);
    stats.set_model_status(3, nullptr);
    EXPECT_EQ(stats.model_status().second, 3u);

    stats.input.set_description("mic, F32, 1 ch, 48000 Hz");
    EXPECT_EQ(stats.input.description(), "mic, F32, 1 ch, 48000 Hz");

    RingReader reader = RingReader::for_mic_ring();
    stats.output_reader.publish(reader);
    const auto r = stats.snapshot().output_reader;
    EXPECT_EQ(r.margin, 480u);
    EXPECT_EQ(r.underruns, 0u);

    SharedLevels levels;
    EXPECT_TRUE(std::isnan(levels.sounds_rms.load()));
}

}  // namespace
}  // namespace tsn::dsp
