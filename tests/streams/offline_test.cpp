// The session's callbacks on three threads with a skewed output clock: the mic ring's reader
// follows the drift and, once its grace period is over, never runs dry nor cuts.
#include "tools/tessarindo-offline/offline.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace streams_test {
namespace {

TEST(Offline, DriftIsCorrectedWithoutUnderrunsAfterTheGracePeriod) {
    for (double skew : {100.0, -100.0}) {
        tsn::offline::OfflineOptions o;
        o.mic_rate = 44100;
        o.out_rate = 48000;
        o.mon_rate = 44100;
        o.skew_ppm = skew;
        o.seconds = 60;
        o.session.noise_suppression = tsn::records::NoiseSuppression::Off;
        o.mic.resize(44100);
        for (std::size_t i = 0; i < o.mic.size(); ++i) o.mic[i] = 0.2f * std::sin(2 * M_PI * 441.0 * i / 44100.0);
        const auto r = tsn::offline::run_offline(o);
        ASSERT_EQ(r.error, "");
        const auto& mic_ring = r.output_reader;
        EXPECT_EQ(mic_ring.figures.underruns, mic_ring.underruns_at_grace) << skew;
        EXPECT_EQ(mic_ring.figures.frames_cut, mic_ring.cut_at_grace) << skew;
        EXPECT_GT(std::abs(mic_ring.strongest_correction_ppm), 30) << skew;  // the reader did correct
        // The mic reaches the output device.
        double sum = 0;
        const std::size_t tail = 2 * 48000;
        for (std::size_t i = r.output.size() - tail; i < r.output.size(); ++i) sum += r.output[i] * r.output[i];
        EXPECT_NEAR(std::sqrt(sum / tail), 0.2 / std::sqrt(2.0), 0.02) << skew;
    }
}

// The monitoring ring drains when the output clock is slow against the monitoring device. One
// dropout may come once the grace period is over; the margin it raises carries the rest of the run.
TEST(Offline, ADrainingMonitoringRingSettlesAfterAtMostOneDropout) {
    tsn::offline::OfflineOptions o;
    o.mon_rate = 44100;
    o.skew_ppm = -200;
    o.seconds = 120;  // more than two slips of a whole buffer between the two clocks
    o.session.noise_suppression = tsn::records::NoiseSuppression::Off;
    o.mic.assign(48000, 0.1f);
    const auto r = tsn::offline::run_offline(o);
    ASSERT_EQ(r.error, "");
    const auto& mon = r.monitoring_reader;
    EXPECT_LE(mon.figures.underruns - mon.underruns_at_grace, 1u);
    EXPECT_LE(mon.figures.margin, 720u);
    EXPECT_EQ(mon.figures.frames_cut, mon.cut_at_grace);
    EXPECT_LT(mon.strongest_correction_ppm, -30);  // the reader slowed down to follow
}

}  // namespace
}  // namespace streams_test
