/*
 * Tests the limiter, the sound mixer and the range cutter on synthetic interleaved stereo, where
 * frame k sits at floats 2k and 2k + 1; hence the factor 2 in sizes and indices. A Limiter works
 * in place and keeps its delay line and gain between calls, so the tests feed it consecutive
 * blocks and shift what they expect by 48 frames. mix_sound takes position, current volume and
 * stop state by reference, so a caller carries them from one bus to the next. Many inputs are
 * constants or ramps, so that an output sample directly shows the gain or the source position
 * behind it.
 */
#include "application/dsp/mix.hpp"
#include "dsp/signals.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

namespace tsn::dsp {
namespace {

std::vector<float> stereo(const std::vector<float>& mono) {
    std::vector<float> s(2 * mono.size());
    for (std::size_t i = 0; i < mono.size(); ++i) s[2 * i] = s[2 * i + 1] = mono[i];
    return s;
}

TEST(Limiter, BelowTheThresholdTheOutputIsTheInputDelayedBy48Frames) {
    Limiter lim;
    const auto in = stereo(test::sine(1000.0, 48000.0, 4800, 0.5));
    auto buf = in;
    // The length is in floats: 960 floats are 480 frames, so ten calls cover the 4800 frames and
    // the delayed samples have to carry over from call to call.
    for (std::size_t at = 0; at < buf.size(); at += 2 * 480) lim.process(buf.data() + at, 2 * 480);
    for (std::size_t i = 0; i < 96; ++i) ASSERT_EQ(buf[i], 0.0f) << i;
    for (std::size_t i = 96; i < buf.size(); ++i) ASSERT_EQ(buf[i], in[i - 96]) << i;
    const auto report = lim.take_report();
    EXPECT_EQ(report.limited_frames, 0u);
    EXPECT_EQ(report.lowest_gain, 1.0f);
}

TEST(Limiter, APeakLeavesAtTheThresholdHeldThenRecovers) {
    Limiter lim;
    constexpr std::size_t kAt = 1000, kFrames = 30000;
    std::vector<float> buf(2 * kFrames, 0.0f);
    // 1.782 is twice the threshold of 0.891, so this peak needs a gain of 0.5, the value expected
    // while the gain is held.
    buf[2 * kAt] = 1.782f;
    std::vector<float> gains(kFrames);
    // One frame per call lets the gain be read after each frame. The peak enters at frame 1000 and
    // leaves at frame 1048, so the gain has the 48 frames of delay to come down.
    for (std::size_t i = 0; i < kFrames; ++i) {
        lim.process(buf.data() + 2 * i, 2);
        gains[i] = lim.applied_gain();
    }
    EXPECT_NEAR(buf[2 * (kAt + 48)], 0.891f, 1e-6f);
    EXPECT_EQ(gains[kAt - 1], 1.0f);
    for (std::size_t i = kAt + 1; i < kAt + 48; ++i) ASSERT_LT(gains[i], gains[i - 1]) << i;  // a ramp down
    for (std::size_t i = kAt + 48; i < kAt + 528; ++i) ASSERT_NEAR(gains[i], 0.5f, 1e-6f) << i;  // held
    // Then up with a 9600-frame time constant (smoothed over 48 frames).
    const std::size_t released = kAt + 528;
    // The extra 24 frames are half of the 48-frame smoothing, its average lag. One time constant
    // after the release the gap of 0.5 has shrunk to 0.5 / e = 0.184, so the gain is about 0.816.
    EXPECT_NEAR(gains[released + 24 + 9600], 1.0f - 0.5f * std::exp(-1.0f), 0.01f);
    EXPECT_GT(gains[released + 24 + 9600], gains[released + 24 + 4800]);

    const auto report = lim.take_report();
    EXPECT_GT(report.limited_frames, 9600u);
    EXPECT_NEAR(report.lowest_gain, 0.5f, 1e-6f);
    // Taking a report starts a new one: the second, with no frames processed in between, holds the
    // idle values.
    const auto again = lim.take_report();
    EXPECT_EQ(again.limited_frames, 0u);
    EXPECT_EQ(again.lowest_gain, 1.0f);
}

TEST(Limiter, LoudNoiseNeverLeavesAboveTheThreshold) {
    Limiter lim;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> loud(-4.0f, 4.0f);
    std::vector<float> buf(2 * 48000);
    // Every 4800 floats (2400 frames) the noise switches between a range of 4 and one of 0.4. The
    // quiet stretches lie below the threshold, so the gain can start to recover before the next
    // loud one forces it down again.
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = (i / 4800) % 2 ? loud(rng) * 0.1f : loud(rng);
    // 48000 frames are not a multiple of 441, so the last block is shorter and std::min keeps the
    // call inside the buffer.
    for (std::size_t at = 0; at < buf.size(); at += 2 * 441) lim.process(buf.data() + at, std::min<std::size_t>(2 * 441, buf.size() - at));
    for (float v : buf) ASSERT_LE(std::fabs(v), 0.891f * (1.0f + 1e-6f));
}

// A block's size changes nothing: one call over all of it (limited from the start) against calls
// of other sizes, most of them at rest before the peaks and again once the gain has recovered.
TEST(Limiter, TheOutputDoesNotDependOnTheBlockSize) {
    auto signal = stereo(test::sine(440.0, 48000.0, 100000, 0.8));
    signal[2 * 300] = NAN;
    signal[2 * 301 + 1] = -0.0f;
    signal[2 * 2000] = 1.6f;
    signal[2 * 2500 + 1] = -3.0f;
    // Bit patterns tell -0.0 from 0.0, which == does not. A NaN maps to 0, which is also the
    // pattern of +0.0, so the NaN sample gets its own check below.
    auto bits = [](float x) { return std::isnan(x) ? 0u : std::bit_cast<std::uint32_t>(x); };
    Limiter whole;
    auto expected = signal;
    whole.process(expected.data(), expected.size());
    const auto whole_report = whole.take_report();
    for (std::size_t block : {1u, 7u, 441u, 480u, 4096u}) {
        Limiter lim;
        auto buf = signal;
        for (std::size_t at = 0; at < buf.size(); at += 2 * block)
            lim.process(buf.data() + at, std::min(2 * block, buf.size() - at));
        for (std::size_t i = 0; i < buf.size(); ++i)
            ASSERT_EQ(bits(buf[i]), bits(expected[i])) << "block " << block << ", sample " << i;
        // The NaN of input frame 300 comes out 48 frames later.
        EXPECT_TRUE(std::isnan(buf[2 * 348])) << block;
        // About ten time constants follow the last peak. A pure exponential from 0.891 / 3 = 0.297
        // would still be some 3e-5 short of 1, so this equality needs the gain to settle on
        // exactly 1.
        EXPECT_EQ(lim.applied_gain(), 1.0f) << block;
        const auto report = lim.take_report();
        EXPECT_EQ(report.limited_frames, whole_report.limited_frames) << block;
        EXPECT_EQ(report.lowest_gain, whole_report.lowest_gain) << block;
    }
}

TEST(Limiter, NotANumberIsIgnoredByThePeakAndPassesThrough) {
    Limiter lim;
    std::vector<float> buf(2 * 100, 0.0f);
    buf[0] = NAN;
    buf[1] = 0.3f;
    lim.process(buf.data(), buf.size());
    EXPECT_TRUE(std::isnan(buf[96]));
    EXPECT_EQ(buf[97], 0.3f);
    EXPECT_EQ(lim.applied_gain(), 1.0f);
    std::vector<float> odd = {0.1f, 0.2f, 0.7f};
    lim.process(odd.data(), odd.size());
    EXPECT_EQ(odd[2], 0.7f);  // a trailing odd float is left alone
}

// A sound of `frames` stereo frames whose frame k holds (k, −k).
std::vector<float> ramp_sound(std::size_t frames) {
    std::vector<float> s(2 * frames);
    // Whole numbers of this size, and the halves between them, are exact in a float, so tests can
    // compare interpolated samples with ==.
    for (std::size_t k = 0; k < frames; ++k) {
        s[2 * k] = static_cast<float>(k);
        s[2 * k + 1] = -static_cast<float>(k);
    }
    return s;
}

// What one mix_sound call leaves behind: the bus, its return value, and the position and stop
// state it advanced.
struct Mixed {
    std::vector<float> bus;
    bool finished;
    double position;
    StopState stop;
};

Mixed mix(const std::vector<float>& samples, SoundRange range, double position, float speed, std::size_t frames,
          StopState stop = {}, float volume = 1.0f) {
    Mixed m{std::vector<float>(2 * frames, 0.0f), false, position, stop};
    // The current volume starts at its target, so no volume ramp mixes into the gains under test.
    float current = volume;
    m.finished = mix_sound(samples, range, m.position, current, volume, speed, m.stop, m.bus);
    return m;
}

TEST(MixSound, SpeedReadsWithLinearInterpolation) {
    const auto s = ramp_sound(100);
    const SoundRange all{0, 100, false, false};

    const auto fast = mix(s, all, 0.0, 2.0f, 64);
    // Output frame i reads source frame 2i. Frame 49 reads 98; frame 50 would read 100, the end of
    // the range, so it stays silent.
    for (std::size_t i = 0; i < 50; ++i) {
        ASSERT_EQ(fast.bus[2 * i], static_cast<float>(2 * i));
        ASSERT_EQ(fast.bus[2 * i + 1], -static_cast<float>(2 * i));
    }
    EXPECT_EQ(fast.bus[2 * 50], 0.0f);  // ran out after half as many frames
    EXPECT_TRUE(fast.finished);

    const auto slow = mix(s, all, 0.0, 0.5f, 64);
    // Output frame 2k (float 4k) lies on source frame k, and output frame 2k + 1 halfway to the
    // next one.
    for (std::size_t k = 0; k < 32; ++k) {
        ASSERT_EQ(slow.bus[4 * k], static_cast<float>(k));
        ASSERT_EQ(slow.bus[4 * k + 2], static_cast<float>(k) + 0.5f);
    }
    EXPECT_FALSE(slow.finished);
    EXPECT_DOUBLE_EQ(slow.position, 32.0);
}

TEST(MixSound, TrimFadesShapeTheRangeEdges) {
    const std::vector<float> ones(2 * 200, 1.0f);
    const auto m = mix(ones, {0, 100, true, true}, 0.0, 1.0f, 120);
    EXPECT_EQ(m.bus[0], 0.0f);            // F = 50: first frame silent
    EXPECT_FLOAT_EQ(m.bus[2 * 25], 0.5f);  // E = 25 / 50
    EXPECT_FLOAT_EQ(m.bus[2 * 50], 0.98f);  // the two fades meet: min(1, 49 / 50)
    EXPECT_FLOAT_EQ(m.bus[2 * 74], 0.5f);  // (99 − 74) / 50
    EXPECT_EQ(m.bus[2 * 99], 0.0f);        // last frame of the range silent
    EXPECT_EQ(m.bus[2 * 100], 0.0f);       // never beyond the end frame
    EXPECT_TRUE(m.finished);

    // Range 1000..1600 of a longer sound, fading only its start: F = 240.
    const std::vector<float> long_ones(2 * 4000, 1.0f);
    // The position counts frames of the whole sound, not of the range, so it starts at 1000. Half
    // the range would be 300 frames, but the fade is 240.
    const auto in = mix(long_ones, {1000, 1600, true, false}, 1000.0, 1.0f, 600);
    EXPECT_FLOAT_EQ(in.bus[2 * 120], 0.5f);
    EXPECT_FLOAT_EQ(in.bus[2 * 599], 1.0f);
}

TEST(MixSound, AnEmptyOrReversedRangeAddsNothingAndFinishes) {
    const std::vector<float> ones(2 * 200, 1.0f);
    for (SoundRange r : {SoundRange{50, 50, true, true}, SoundRange{80, 20, true, false}}) {
        const auto m = mix(ones, r, static_cast<double>(r.start_frame), 1.0f, 32);
        EXPECT_TRUE(m.finished);
        EXPECT_EQ(m.bus, std::vector<float>(64, 0.0f));
    }
    // Samples shorter than the end frame: stops at the end of the samples.
    const auto short_sound = mix(std::vector<float>(2 * 10, 1.0f), {0, 1000, false, false}, 0.0, 1.0f, 32);
    EXPECT_TRUE(short_sound.finished);
    EXPECT_EQ(short_sound.bus[2 * 9], 1.0f);
    EXPECT_EQ(short_sound.bus[2 * 10], 0.0f);
}

TEST(MixSound, AStopFadesOutOver480FramesThenFinishes) {
    const std::vector<float> ones(2 * 48000, 1.0f);
    PlayingSound sound;
    sound.samples = std::make_shared<const std::vector<float>>(ones);
    sound.range = {0, 48000, false, false};
    std::vector<float> bus(2 * 300, 0.0f);
    EXPECT_FALSE(mix_sound(sound, bus));
    sound.request_stop();
    sound.request_stop();  // already stopping: no restart of the fade

    std::vector<float> out;
    // The limit of three blocks ends the loop even if the sound never reports that it finished.
    for (int block = 0; block < 3 && !sound.finished; ++block) {
        std::fill(bus.begin(), bus.end(), 0.0f);
        mix_sound(sound, bus);
        out.insert(out.end(), bus.begin(), bus.end());
    }
    EXPECT_TRUE(sound.finished);
    ASSERT_EQ(out.size(), 2u * 600);  // finished in the second block
    // The first frame after the stop still has full gain, 480 / 480. The fade uses 300 frames of
    // the first block and 180 of the second, whose last 120 stay silent.
    for (std::size_t i = 0; i < 480; ++i) ASSERT_FLOAT_EQ(out[2 * i], static_cast<float>(480 - i) / 480.0f) << i;
    for (std::size_t i = 480; i < 600; ++i) ASSERT_EQ(out[2 * i], 0.0f);
}

TEST(MixSound, VolumeChangesRampWithoutAJump) {
    const std::vector<float> ones(2 * 4800, 1.0f);
    std::vector<float> bus(2 * 2400, 0.0f);
    double position = 0.0;
    float current = 1.0f;
    StopState stop;
    mix_sound(ones, {0, 4800, false, false}, position, current, 0.0f, 1.0f, stop, bus);
    // The volume moves before the first frame is scaled, so that frame is already one step of
    // 1/240 down. Closing 1/240 of the gap per frame takes about 1820 frames to get within 0.0005,
    // so 2400 are enough.
    EXPECT_NEAR(bus[0], 1.0f - 1.0f / 240.0f, 1e-6f);
    for (std::size_t i = 1; i < 2400; ++i) ASSERT_LE(bus[2 * i - 2] - bus[2 * i], 1.0f / 240.0f + 1e-6f);
    EXPECT_EQ(current, 0.0f);  // snapped once within 0.0005
}

TEST(TrimWithFades, CutsTheRangeWithEdgeFades) {
    std::vector<float> sound(2 * 96000, 1.0f);
    // 0.5 s to 1.0 s at 48 kHz is frames 24000 to 48000. The fades take 240 frames at each end, so
    // frame 120 from either edge has gain 0.5.
    const auto cut = trim_with_fades(sound, 48000, 0.5, 1.0);
    ASSERT_EQ(cut.size(), 2u * 24000);
    EXPECT_EQ(cut[0], 0.0f);
    EXPECT_FLOAT_EQ(cut[2 * 120], 0.5f);
    EXPECT_FLOAT_EQ(cut[2 * 240], 1.0f);
    EXPECT_FLOAT_EQ(cut[2 * (24000 - 1 - 120)], 0.5f);
    EXPECT_EQ(cut[2 * 23999], 0.0f);

    struct Unchanged {
        std::optional<double> start, end;
    };
    // The sound lasts 2 s. These ranges start at 0 with no end, are reversed, are not numbers, end
    // past the sound, or are negative.
    for (const Unchanged& u : {Unchanged{0.0, std::nullopt}, Unchanged{2.0, 1.0}, Unchanged{NAN, NAN},
                               Unchanged{std::nullopt, 5.0}, Unchanged{-1.0, -1.0}}) {
        std::vector<float> ramp = ramp_sound(96000);
        const float* data = ramp.data();
        const auto back = trim_with_fades(std::move(ramp), 48000, u.start, u.end);
        // Moving a vector keeps its buffer, so an equal address proves that nothing was copied.
        EXPECT_EQ(back.data(), data);  // the input itself
    }

    // Short ranges fade over at most half of themselves; a one-frame range is not faded.
    std::vector<float> tiny(2 * 100, 1.0f);
    // Two frames give a fade of one frame at each end, which silences both. With a single frame,
    // half the length rounds down to 0 and there is no fade to apply.
    const auto two = trim_with_fades(tiny, 48000, 10.0 / 48000, 12.0 / 48000);
    ASSERT_EQ(two.size(), 4u);
    EXPECT_EQ(two[0], 0.0f);
    EXPECT_EQ(two[2], 0.0f);
    const auto one = trim_with_fades(tiny, 48000, 10.0 / 48000, 11.0 / 48000);
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0], 1.0f);
}

}  // namespace
}  // namespace tsn::dsp
