#include "application/dsp/ring_reader.hpp"
#include "application/dsp/stream_rings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <thread>
#include <vector>

namespace tsn::dsp {
namespace {

TEST(SpscRing, KeepsOrderAcrossTheWrapAndRefusesWhenFull) {
    auto [p, c] = make_spsc_ring<float>(5);
    float v = 0.0f;
    std::vector<float> out(8);
    for (int round = 0; round < 4; ++round) {
        const float base = static_cast<float>(round * 10);
        const float three[] = {base, base + 1, base + 2};
        EXPECT_EQ(p.push_from(three, 3), 3u);
        EXPECT_TRUE(p.push(base + 3));
        EXPECT_TRUE(p.push(base + 4));
        EXPECT_FALSE(p.push(base + 5));
        EXPECT_EQ(p.push_from(three, 3), 0u);
        EXPECT_EQ(c.available(), 5u);
        ASSERT_TRUE(c.pop(v));
        EXPECT_EQ(v, base);
        EXPECT_EQ(c.pop_into(out.data(), 8), 4u);
        EXPECT_EQ(out[0], base + 1);
        EXPECT_EQ(out[3], base + 4);
        EXPECT_FALSE(c.pop(v));
    }
    const float two[] = {1, 2};
    p.push_from(two, 2);
    EXPECT_EQ(c.discard(5), 2u);
    p.push_from(two, 2);
    c.clear();
    EXPECT_EQ(c.available(), 0u);
    EXPECT_EQ(p.slots(), 5u);
}

TEST(SpscRing, AReaderOnAnotherThreadSeesEveryItemInOrder) {
    auto [p, c] = make_spsc_ring<std::uint32_t>(1000);
    constexpr std::uint32_t kCount = 2'000'000;
    std::thread producer([&p = p] {
        std::uint32_t next = 0, block[64];
        while (next < kCount) {
            const std::uint32_t n = std::min<std::uint32_t>(64, kCount - next);
            for (std::uint32_t i = 0; i < n; ++i) block[i] = next + i;
            next += static_cast<std::uint32_t>(p.push_from(block, n));
        }
    });
    std::uint32_t expected = 0, block[97];
    bool in_order = true;
    while (expected < kCount) {
        const std::size_t n = c.pop_into(block, 97);
        for (std::size_t i = 0; i < n; ++i) in_order &= block[i] == expected++;
    }
    producer.join();
    EXPECT_TRUE(in_order);
}

TEST(StreamRings, CapacitiesEndsAndCounters) {
    auto rings = create_stream_rings();
    EXPECT_EQ(rings.mic_producer->end.capacity(), 32768u);
    EXPECT_EQ(rings.monitoring_producer->end.capacity(), 24576u);
    EXPECT_EQ(rings.echo_producer->end.capacity(), 8192u);
    EXPECT_EQ(rings.output_reader_reset->load(), 0u);
    EXPECT_EQ(rings.monitoring_reader_reset->load(), 0u);

    EXPECT_TRUE(rings.mic_producer->end.push(0.5f));
    EXPECT_EQ(rings.mic_consumer->end.available(), 1u);
    EXPECT_EQ(rings.monitoring_consumer->end.available(), 0u);
    {
        auto held = try_lock_end(*rings.mic_consumer);
        ASSERT_TRUE(held.owns_lock());
        std::thread other([&] { EXPECT_FALSE(try_lock_end(*rings.mic_consumer).owns_lock()); });
        other.join();
    }
    empty_ring(*rings.mic_consumer);
    EXPECT_EQ(rings.mic_consumer->end.available(), 0u);
}

// A ring with its reader; source frame k carries the value k + 1 in every channel.
struct ReaderRig {
    explicit ReaderRig(std::size_t channels, std::uint64_t threshold, std::size_t capacity = 24576)
        : reader(channels, threshold) {
        auto ends = make_spsc_ring<float>(capacity);
        producer = std::move(ends.first);
        consumer = std::move(ends.second);
    }
    void push(std::size_t frames) {
        for (std::size_t i = 0; i < frames; ++i, ++next)
            for (std::size_t c = 0; c < reader.channels(); ++c) ASSERT_TRUE(producer.push(static_cast<float>(next + 1)));
    }
    std::vector<float> read(std::size_t frames) {
        std::vector<float> out(frames * reader.channels(), -1.0f);
        reader.read(consumer, out.data(), out.size());
        return out;
    }
    std::size_t fill() const { return consumer.available() / reader.channels(); }
    // Steady play: push then read `frames` per call, for `calls` calls.
    void play(std::size_t calls, std::size_t frames = 480) {
        for (std::size_t i = 0; i < calls; ++i) {
            push(frames);
            read(frames);
        }
    }

    RingReader reader;
    RingProducer producer;
    RingConsumer consumer;
    std::uint64_t next = 0;
};

TEST(RingReader, StartsOnlyOnceEnoughIsBuffered) {
    for (auto [buffered, starts] : {std::pair{1000u, true}, std::pair{960u, true}, std::pair{900u, false}}) {
        ReaderRig rig(1, 960);
        rig.push(buffered);
        const auto out = rig.read(480);
        EXPECT_EQ(rig.reader.playing(), starts) << buffered;
        if (!starts) {
            EXPECT_EQ(out, std::vector<float>(480, 0.0f));
            EXPECT_EQ(rig.fill(), buffered);  // nothing taken
            EXPECT_EQ(rig.reader.frames_produced(), 0u);
        }
    }
}

TEST(RingReader, TheMicRingsMarginsFollowTheOutputPeriod) {
    struct Case {
        std::uint64_t period, start, margin;
    };
    // 10 ms and longer periods (and an unknown one) keep 960 and 480; a graph's shorter cycles
    // start at two and keep half of one.
    for (const Case c : {Case{0, 960, 480}, Case{480, 960, 480}, Case{1024, 960, 480}, Case{256, 512, 128},
                         Case{48, 96, 32}}) {
        RingReader reader = RingReader::for_mic_ring(c.period);
        EXPECT_EQ(reader.margin(), c.margin) << c.period;
        auto [producer, consumer] = make_spsc_ring<float>(4096);
        std::vector<float> block(c.start, 0.25f), out(32);
        producer.push_from(block.data(), c.start - 1);
        reader.read(consumer, out.data(), out.size());
        EXPECT_FALSE(reader.playing()) << c.period;
        producer.push_from(block.data(), 1);
        reader.read(consumer, out.data(), out.size());
        EXPECT_TRUE(reader.playing()) << c.period;
    }
}

// A producer that sends a model frame late raises the least margin of a 5 ms device: starting then
// takes the margin and the period; the device's own margin comes back when the lag ends.
TEST(RingReader, ARaisedLeastMarginMovesTheStartAndComesBack) {
    RingReader reader = RingReader::for_mic_ring(240);
    reader.set_least_margin(480);
    EXPECT_EQ(reader.margin(), 480u);
    EXPECT_EQ(reader.margin_floor(), 480u);
    auto [producer, consumer] = make_spsc_ring<float>(4096);
    std::vector<float> block(840, 0.25f), out(32);
    producer.push_from(block.data(), 839);
    reader.read(consumer, out.data(), out.size());
    EXPECT_FALSE(reader.playing());
    producer.push_from(block.data(), 1);
    reader.read(consumer, out.data(), out.size());
    EXPECT_TRUE(reader.playing());
    reader.set_least_margin(120);
    EXPECT_EQ(reader.margin(), 120u);
    reader.reset();
    EXPECT_EQ(reader.margin(), 120u);
}

// In step, each cycle's frames come in just before that cycle's read: the reader starts on the
// first and plays each cycle's own frames (two frames late), minutes on, with nothing kept back,
// nothing cut and no steer; a filter's margin still comes first. Out of step the device's margin
// is back.
TEST(RingReader, InStepEachCycleReadsItsOwnFrames) {
    struct Case {
        std::uint64_t period, filter_margin;
    };
    for (const Case c : {Case{256, 0}, Case{480, 0}, Case{64, 0}, Case{480, 240}}) {
        ReaderRig rig(1, 2 * c.period);
        rig.reader = RingReader::for_mic_ring(c.period);
        rig.reader.set_in_step(true);
        rig.reader.set_least_margin(c.filter_margin);
        rig.push(c.filter_margin);
        rig.push(c.period);
        auto out = rig.read(c.period);
        ASSERT_TRUE(rig.reader.playing()) << c.period;
        const std::size_t cycles = 3 * 60 * 48000 / c.period;
        for (std::size_t i = 0; i < cycles; ++i) {
            rig.push(c.period);
            out = rig.read(c.period);
        }
        const std::uint64_t late = c.filter_margin + 2;
        EXPECT_EQ(out.back(), static_cast<float>(rig.next - late)) << c.period;
        EXPECT_EQ(rig.fill(), c.filter_margin) << c.period;
        EXPECT_EQ(rig.reader.underruns(), 0u) << c.period;
        EXPECT_EQ(rig.reader.frames_cut(), 0u) << c.period;
        EXPECT_FALSE(rig.reader.drift_correction_active()) << c.period;
        EXPECT_EQ(rig.reader.margin(), c.filter_margin) << c.period;

        // Out of step (the capture now a stream of its own): a restart asks the device's margin.
        rig.reader.set_in_step(false);
        rig.reader.set_least_margin(std::max(c.filter_margin, RingReader::for_mic_ring(c.period).least_margin()));
        while (rig.reader.playing()) rig.read(c.period);
        rig.push(c.period);
        rig.read(c.period);
        EXPECT_FALSE(rig.reader.playing()) << c.period;
    }
}

// In step the least fill is the margin itself: a margin a dropout raised comes down after a
// minute in which every cycle's frames came in time.
TEST(RingReader, InStepARaisedMarginComesDown) {
    ReaderRig rig(1, 512);
    rig.reader = RingReader::for_mic_ring(256);
    rig.reader.set_in_step(true);
    rig.reader.set_least_margin(0);
    rig.play(6 * 48000 / 256, 256);  // past the grace period
    rig.read(256);                   // a cycle whose capture came late
    ASSERT_FALSE(rig.reader.playing());
    rig.push(256 + 240);
    rig.read(256);
    ASSERT_TRUE(rig.reader.playing());
    ASSERT_EQ(rig.reader.margin(), 240u);
    rig.play(59 * 48000 / 256, 256);
    EXPECT_EQ(rig.reader.margin(), 240u);
    rig.play(2 * 48000 / 256, 256);
    EXPECT_EQ(rig.reader.margin(), 0u);
    EXPECT_EQ(rig.reader.underruns(), 1u);
}

// In step with a filter that sends whole 10 ms frames into 224-frame cycles, its half frame is
// asked only at the start: the reads then keep just what the frames' pattern needs, with no
// dropout over a minute.
TEST(RingReader, InStepWholeFramesAskTheirMarginOnlyAtTheStart) {
    ReaderRig rig(1, 448);
    rig.reader = RingReader::for_mic_ring(224);
    rig.reader.set_in_step(true);
    rig.reader.set_least_margin(240);
    rig.reader.set_start_only(240);
    std::size_t taken = 0;
    std::uint64_t least = UINT64_MAX;
    for (std::size_t cycle = 0; cycle < 60 * 48000 / 224; ++cycle) {
        for (taken += 224; taken >= 480; taken -= 480) rig.push(480);
        rig.read(224);
        if (cycle * 224 >= 50 * 48000) least = std::min<std::uint64_t>(least, rig.fill());
    }
    EXPECT_EQ(rig.reader.underruns(), 0u);
    EXPECT_EQ(rig.reader.frames_cut(), 0u);
    EXPECT_LT(least, 48u);
    EXPECT_EQ(rig.reader.margin(), 240u);
}

// In step, what a higher margin left in the ring (a frame mode before noise off) is delay alone:
// it drains within seconds, to less than half a millisecond, without a cut or a dropout.
TEST(RingReader, InStepASurplusDrains) {
    ReaderRig rig(1, 512);
    rig.reader = RingReader::for_mic_ring(256);
    rig.reader.set_in_step(true);
    rig.reader.set_least_margin(240);
    rig.push(240);
    rig.play(48000 / 256, 256);
    ASSERT_EQ(rig.fill(), 240u);
    rig.reader.set_least_margin(0);
    rig.play(8 * 48000 / 256, 256);
    EXPECT_LT(rig.fill(), 32u);
    EXPECT_EQ(rig.reader.underruns(), 0u);
    EXPECT_EQ(rig.reader.frames_cut(), 0u);
}

// In step, a surplus a filter change leaves behind (Advanced's lag, then noise off) is cut by the
// next read, with the crossfade, down to what a cut leaves; the play goes on unbroken.
TEST(RingReader, InStepACutSurplusGoesAtTheNextRead) {
    ReaderRig rig(1, 448);
    rig.reader = RingReader::for_mic_ring(224);
    rig.reader.set_in_step(true);
    rig.reader.set_least_margin(480);
    rig.push(480);
    rig.play(48000 / 224, 224);
    ASSERT_EQ(rig.fill(), 480u);
    rig.reader.set_least_margin(0);
    rig.reader.cut_surplus();
    rig.push(224);
    const auto out = rig.read(224);
    EXPECT_EQ(rig.reader.frames_cut(), 480u + 224u - 240u);
    EXPECT_EQ(rig.fill(), 0u);  // the rest of the crossfade waits in the reader
    rig.play(48000 / 224, 224);
    EXPECT_EQ(rig.reader.underruns(), 0u);
    EXPECT_LT(rig.fill(), 32u);
    for (float x : out) ASSERT_NE(x, 0.0f);
}

// In step, the cut after a change into a filter that sends whole 10 ms frames leaves what the
// reads take until its next frame, wherever its first frame falls among the cycles: for cycles
// shorter and longer than a frame, each phase, a minute without a dropout.
TEST(RingReader, InStepACutBeforeWholeFramesLeavesWhatTheirPatternTakes) {
    for (const std::size_t period : {224u, 256u, 512u}) {
        for (std::size_t phase = 0; phase < 480; phase += 32) {
            ReaderRig rig(1, 2 * period);
            rig.reader = RingReader::for_mic_ring(period);
            rig.reader.set_in_step(true);
            rig.reader.set_least_margin(480);  // a model's lag: its frames come a frame late
            rig.push(480);
            rig.play(48000 / period, period);
            ASSERT_TRUE(rig.reader.playing());
            rig.push(480);  // the old filter's last frame, as the change hands it over
            // The new filter asks half a frame at a start and sends whole frames, its first one
            // `phase` frames of input along.
            rig.reader.reset();
            rig.reader.set_least_margin(240);
            rig.reader.set_start_only(240);
            rig.reader.set_producer_frame(480);
            rig.reader.cut_surplus();
            std::size_t taken = phase;
            for (std::size_t cycle = 0; cycle < 60 * 48000 / period; ++cycle) {
                for (taken += period; taken >= 480; taken -= 480) rig.push(480);
                rig.read(period);
            }
            EXPECT_GT(rig.reader.frames_cut(), 0u) << period << ", " << phase;
            EXPECT_EQ(rig.reader.underruns(), 0u) << period << ", " << phase;
        }
    }
}

TEST(RingReader, PlaysEachFrameTwoFramesLateWithFramesTogether) {
    for (std::size_t channels : {1u, 3u}) {
        ReaderRig rig(channels, channels == 1 ? 960 : 2880);
        rig.push(1200);
        const auto out = rig.read(480);
        ASSERT_TRUE(rig.reader.playing());
        for (std::size_t i = 0; i < 480; ++i)
            for (std::size_t c = 0; c < channels; ++c)
                ASSERT_EQ(out[i * channels + c], i < 2 ? 0.0f : static_cast<float>(i - 1)) << i;
        EXPECT_EQ(rig.reader.frames_consumed(), 480u);
        EXPECT_EQ(rig.fill(), 720u);
    }
}

TEST(RingReader, AnUnderrunGivesSilenceForTheRestAndCountsOnce) {
    ReaderRig rig(1, 960);
    rig.push(1000);
    rig.read(480);
    rig.read(480);  // 40 frames left
    const auto out = rig.read(480);
    EXPECT_FALSE(rig.reader.playing());
    EXPECT_EQ(rig.reader.underruns(), 1u);
    EXPECT_EQ(rig.reader.frames_produced(), 960u + 40u);
    EXPECT_EQ(out[39], 998.0f);  // source frame 997 (value 998), two frames late
    for (std::size_t i = 40; i < 480; ++i) ASSERT_EQ(out[i], 0.0f);
    rig.read(480);
    EXPECT_EQ(rig.reader.underruns(), 1u);  // not playing: only silence, no new underrun
}

// Plays through the grace period, runs the ring dry, stays dry for `silence` frames in total,
// then refills; answers the margin afterwards. `held_off`: the reading callback came that many
// frames late just before, and then `after` frames were read in time before the ring ran dry.
std::uint64_t margin_after_dropout(std::size_t silence, bool past_grace, std::uint64_t held_off = 0,
                                   std::size_t after = 0) {
    ReaderRig rig(1, 960);
    rig.push(1000);
    rig.play(past_grace ? 501 : 10);
    rig.reader.held_off(held_off);
    rig.play(after / 480);
    while (rig.reader.playing()) {
        const auto before = rig.reader.frames_produced();
        rig.read(480);
        if (!rig.reader.playing()) {
            std::size_t silent = 480 - (rig.reader.frames_produced() - before);
            while (silent < silence) {
                const std::size_t n = std::min<std::size_t>(480, silence - silent);
                rig.read(n);
                silent += n;
            }
        }
    }
    rig.push(480);
    rig.read(480);
    return rig.reader.margin();
}

TEST(RingReader, AShortDropoutAfterTheGracePeriodRaisesTheMargin) {
    EXPECT_EQ(margin_after_dropout(600, true), 720u);
    EXPECT_EQ(margin_after_dropout(1920, true), 720u);
    EXPECT_EQ(margin_after_dropout(2400, true), 480u);  // too long to be a margin problem
    EXPECT_EQ(margin_after_dropout(600, false), 480u);  // still in the grace period
}

// A server that stalls both streams for longer than any margin leaves a dropout in the reads that
// catch up: learning a margin from it only adds its delay to the rest of the call (under a busy
// machine's stall a minute, the margin climbed to its most within minutes and stayed there).
TEST(RingReader, ADropoutWhileCatchingUpAfterAStallTeachesNoMargin) {
    struct Case {
        std::uint64_t held_off;
        std::size_t after;
        std::uint64_t margin;
    };
    for (const Case c : {Case{2400, 0, 480}, Case{5760, 480, 480}, Case{1920, 0, 720}, Case{2400, 4320, 720}}) {
        EXPECT_EQ(margin_after_dropout(600, true, c.held_off, c.after), c.margin) << c.held_off << " then " << c.after;
    }
}

TEST(RingReader, ARaisedMarginNeedsMoreToStartAgainAndResetForgetsIt) {
    ReaderRig rig(1, 960);
    rig.push(1000);
    rig.play(501);
    while (rig.reader.playing()) rig.read(480);
    rig.push(1200);  // needs 960 + 240 after the margin rose
    rig.read(480);
    ASSERT_EQ(rig.reader.margin(), 720u);
    EXPECT_TRUE(rig.reader.playing());

    rig.reader.reset();
    EXPECT_EQ(rig.reader.margin(), 480u);
    EXPECT_TRUE(rig.reader.playing());  // reset keeps playing
}

// A minute with reserve lowers a raised margin; a dropout soon after raises it again and makes it
// the floor, which ten minutes without a dropout forget: one busy minute does not set the delay of
// the rest of a call.
TEST(RingReader, SlackLowersTheMarginAndAFloorRaisedByADropoutIsForgotten) {
    ReaderRig rig(1, 960, 8192);
    rig.reader.set_adaptive(false);  // keep the fill where the pushes put it
    auto dropout = [&] {
        while (rig.reader.playing()) rig.read(480);
        rig.read(480);
        rig.push(1200);  // 960 + 240 for the raised margin
        rig.read(480);
        ASSERT_TRUE(rig.reader.playing());
    };
    rig.push(1000);
    rig.play(501);
    dropout();
    ASSERT_EQ(rig.reader.margin(), 720u);
    ASSERT_EQ(rig.reader.margin_floor(), 480u);

    rig.play(59 * 100);
    EXPECT_EQ(rig.reader.margin(), 720u);  // not yet a minute of reserve
    rig.play(2 * 100);
    EXPECT_EQ(rig.reader.margin(), 480u);

    dropout();
    EXPECT_EQ(rig.reader.margin(), 720u);
    EXPECT_EQ(rig.reader.margin_floor(), 720u);
    rig.play(500 * 100);
    EXPECT_EQ(rig.reader.margin(), 720u);  // not below the floor while it holds
    rig.play(101 * 100);
    EXPECT_EQ(rig.reader.margin_floor(), 480u);
    rig.play(60 * 100);
    EXPECT_EQ(rig.reader.margin(), 480u);

    // A dropout long after the lowering raises the margin but not the floor.
    rig.play(301 * 100);
    dropout();
    EXPECT_EQ(rig.reader.margin(), 720u);
    EXPECT_EQ(rig.reader.margin_floor(), 480u);
}

// The first start drops a backlog nobody heard down to less than a cut would take, so the
// start of mixing neither cuts nor plays seconds late; a restart after a dropout keeps its
// backlog, which is what carries a bursty producer through its next gap.
TEST(RingReader, OnlyTheFirstStartDropsAnOldBacklog) {
    ReaderRig rig(1, 960);
    rig.push(18000);
    auto out = rig.read(480);
    ASSERT_TRUE(rig.reader.playing());
    EXPECT_EQ(out[2], static_cast<float>(18000 - 2400 + 1));  // the first of the newest 960 + 1440
    EXPECT_EQ(rig.fill(), 2400u - 480u);
    rig.play(2000);
    EXPECT_EQ(rig.reader.frames_cut(), 0u);
    EXPECT_LT(rig.fill(), 480u + 240u);  // drift correction took the rest
    EXPECT_EQ(rig.reader.underruns(), 0u);

    while (rig.reader.playing()) rig.read(480);
    rig.read(480);
    rig.push(4000);  // a burst after the dropout
    const std::uint64_t first = rig.next - 4000 + 1;
    out = rig.read(480);
    ASSERT_TRUE(rig.reader.playing());
    EXPECT_NEAR(out[479], static_cast<float>(first + 477), 2.0f);  // two frames late, read a little fast
    EXPECT_EQ(rig.fill(), 4000u - 480u);
}

// A restart leaves the fill at what the margin asks: the steer from before the dropout is dropped,
// and the second in which the ring ran dry, whose minimum fill of 0 the restart has answered, does
// not slow the reading. Either would move the fill off the margin, adding to the delay or the risk.
TEST(RingReader, ARestartIsNotSteeredByTheDropoutBeforeIt) {
    ReaderRig rig(1, 960);
    rig.push(1000);
    rig.play(501);
    ASSERT_TRUE(rig.reader.drift_correction_active());  // draining the first 520 frames of surplus
    while (rig.reader.playing()) rig.read(480);
    rig.read(480);
    rig.push(1200);
    rig.read(480);
    ASSERT_TRUE(rig.reader.playing());
    EXPECT_FALSE(rig.reader.drift_correction_active());
    EXPECT_EQ(rig.reader.step(), 1.0);
    rig.play(200);  // closes the second that ran dry, and one more
    EXPECT_FALSE(rig.reader.drift_correction_active());
    EXPECT_FALSE(rig.reader.drift_correction_active());
    EXPECT_NEAR(static_cast<double>(rig.fill()), static_cast<double>(rig.reader.margin()), 2.0);
}

// Plays a second at the least margin, then one with `fill_after_read` frames left after each read.
ReaderRig steady_second(std::size_t fill_after_read, bool adaptive = true) {
    ReaderRig rig(1, 960, 8192);
    rig.reader.set_adaptive(adaptive);
    rig.push(960);
    rig.read(480);
    rig.play(99);
    rig.push(fill_after_read - 480);
    rig.play(100);
    return rig;
}

TEST(RingReader, ClosingASecondTurnsDriftCorrectionOnAndOff) {
    struct Case {
        std::size_t min_fill;
        bool active;
        double step;
    };
    // e = min fill − 480. The proportional step, (e − 120) / 480 × 0.2 %, and while it steers
    // within 480 of the margin the held step's first lesson, e × 0.2 % / 19200 (a backlog being
    // drained teaches it nothing).
    for (const Case& c : {Case{1200, true, 1.002}, Case{780, true, 1.00075 + 300 * 0.002 / 19200},
                          Case{580, false, 1.0}}) {
        ReaderRig rig = steady_second(c.min_fill);
        EXPECT_EQ(rig.reader.last_minimum_fill(), c.min_fill);
        EXPECT_EQ(rig.reader.drift_correction_active(), c.active) << c.min_fill;
        EXPECT_NEAR(rig.reader.step(), c.step, 1e-12) << c.min_fill;
    }
    EXPECT_EQ(steady_second(1200).reader.correction_ppm(), 2000);

    // Too little in reserve: read slower. Fill 240 after each read (e = −240).
    ReaderRig low(1, 960, 8192);
    low.push(960);
    low.read(480);
    low.read(240);
    low.play(98);
    low.play(1, 240);
    EXPECT_EQ(low.reader.last_minimum_fill(), 240u);
    EXPECT_NEAR(low.reader.step(), 0.9995 - 240 * 0.002 / 19200, 1e-12);
    EXPECT_EQ(low.reader.correction_ppm(), -525);

    EXPECT_FALSE(steady_second(1200, false).reader.drift_correction_active());
    EXPECT_EQ(steady_second(2400, false).reader.frames_cut(), 0u);
}

TEST(RingReader, DriftCorrectionDrainsTheSurplus) {
    ReaderRig rig = steady_second(1200);
    const auto consumed = rig.reader.frames_consumed();
    rig.play(100);
    // 48000 frames at 1.002 take about 96 more source frames than they give out.
    EXPECT_NEAR(static_cast<double>(rig.reader.frames_consumed() - consumed), 48096.0, 2.0);
    EXPECT_LT(rig.fill(), 1200u - 90u);
}

// A producer whose clock runs fast or slow against the device's (a microphone and a virtual
// cable each on its own) keeps the fill within the steering's dead band of the margin: the
// proportional step alone matches its rate only that far again off it (some 250 frames at 520
// ppm, below the margin for a slow producer), since it needs the error to hold the rate.
TEST(RingReader, AProducerOffTheDevicesClockStaysNearTheMargin) {
    for (const int ppm : {520, -520}) {
        ReaderRig rig(1, 960, 8192);
        rig.push(960);
        rig.read(480);
        // 480 frames a call, and one more or one fewer every fourth call: 25 frames a second.
        double farthest = 0;
        for (int call = 0; call < 36000; ++call) {
            const bool odd = call % 4 == 3;
            rig.push(ppm > 0 && odd ? 481 : ppm < 0 && odd ? 479 : 480);
            rig.read(480);
            const double off = static_cast<double>(rig.reader.last_minimum_fill()) - static_cast<double>(rig.reader.margin());
            if (call >= 12000) farthest = std::max(farthest, std::abs(off));  // after the first two minutes
        }
        EXPECT_LE(farthest, 130.0) << ppm << " ppm";
        EXPECT_NEAR(rig.reader.correction_ppm(), ppm, 100) << ppm;
        EXPECT_EQ(rig.reader.underruns(), 0u) << ppm;
        EXPECT_EQ(rig.reader.frames_cut(), 0u) << ppm;
    }
}

TEST(RingReader, ALargeSurplusIsCutWithACrossfade) {
    ReaderRig rig = steady_second(2400);  // e = 2400 − 480 = 1920
    EXPECT_EQ(rig.reader.frames_cut(), 1920u);
    EXPECT_FALSE(rig.reader.drift_correction_active());

    const float before = static_cast<float>(rig.reader.frames_consumed());  // value of the last frame taken
    rig.push(480);
    const auto out = rig.read(480);
    // Fill: what the ring and the cut buffer hold, less the jump.
    EXPECT_EQ(rig.fill() + 240, 2400u - 1920u + 240u);
    // Old continuation fades into the one 1920 frames later, monotonically.
    for (std::size_t i = 1; i < out.size(); ++i) ASSERT_GE(out[i], out[i - 1]) << i;
    EXPECT_FLOAT_EQ(out[1], before);  // output runs two frames late
    EXPECT_NEAR(out[2], before + 1.0f + 1920.0f / 241.0f, 1e-2f);
    EXPECT_FLOAT_EQ(out[479], before + 478.0f + 1920.0f);
}

TEST(RingReader, RejectsMoreThanThreeChannels) {
    EXPECT_THROW(RingReader(4, 960), std::invalid_argument);
    EXPECT_THROW(RingReader(0, 960), std::invalid_argument);
}

}  // namespace
}  // namespace tsn::dsp
