/*
 * Checks how raw clock and device positions become stream instants, durations and the timestamps
 * handed to callbacks. Instants count seconds and nanoseconds, while the clock inputs count units
 * of 100 ns. The playback cases differ in how much written audio the device still has to play,
 * because that queue and the latency are added to the callback time.
 */
#include "audio_host/timestamp.hpp"

#include <gtest/gtest.h>

using namespace tsn::audio_host;

TEST(Timestamps, InstantsAndDurations) {
    EXPECT_EQ(StreamInstant::from_position_100ns(12'345'678'901), (StreamInstant{1234, 567'890'100}));
    const StreamInstant a{5, 900'000'000};
    EXPECT_EQ(a.add({0, 200'000'000}), (StreamInstant{6, 100'000'000}));
    EXPECT_EQ(StreamInstant::elapsed_since(a, a), (StreamDuration{0, 0}));
    EXPECT_EQ(StreamInstant::elapsed_since({7, 100'000'000}, a), (StreamDuration{1, 200'000'000}));
    EXPECT_EQ(StreamInstant::elapsed_since(a, {7, 0}), std::nullopt);
    std::uint64_t cell = 0;
    EXPECT_EQ(StreamInstant::advance(cell, {5, 10}), (StreamInstant{5, 10}));
    EXPECT_EQ(StreamInstant::advance(cell, {4, 999}), (StreamInstant{5, 10}));
    // The cell holds one 64-bit count of nanoseconds, so a larger instant is capped at UINT64_MAX
    // ns, about 18.4 billion seconds.
    EXPECT_EQ(StreamInstant::advance(cell, {UINT64_MAX, 0}), (StreamInstant{18'446'744'073, 709'551'615}));
    EXPECT_DEATH(StreamInstant({UINT64_MAX, 999'999'999}).add({0, 1}), "overflow when adding duration to stream instant");
}

TEST(Timestamps, Playback) {
    const StreamDuration latency{0, 10'000'000};
    // First buffer: nothing queued ahead.
    auto first = playback_timestamp(10'000'000, 0, 48000, 0, 48000, latency);
    EXPECT_EQ(first.callback, (StreamInstant{1, 0}));
    EXPECT_EQ(first.playback, (StreamInstant{1, 10'000'000}));
    // 960 written, 480 played: 10 ms queued.
    auto later = playback_timestamp(10'000'000, 480, 48000, 960, 48000, latency);
    EXPECT_EQ(later.playback, (StreamInstant{1, 20'000'000}));
    // The device ran ahead: nothing queued, never negative.
    auto ahead = playback_timestamp(10'000'000, 2000, 48000, 960, 48000, latency);
    EXPECT_EQ(ahead.playback, first.playback);
    // Positions in another unit (bytes at 8 per frame).
    auto bytes = playback_timestamp(10'000'000, 480 * 8, 384000, 960, 48000, latency);
    EXPECT_EQ(bytes.playback, later.playback);
}

TEST(Timestamps, Capture) {
    auto t = capture_timestamp(12'345'678'901, 12'345'778'901);
    EXPECT_EQ(t.capture, (StreamInstant{1234, 567'890'100}));
    EXPECT_EQ(t.callback, (StreamInstant{1234, 577'890'100}));
}
