/*
 * Checks how decoded samples are folded to stereo and resampled, how side energy is weighed
 * against mid energy, and how a WAV file's duration is read. Inputs are small tables and generated
 * signals whose results can be worked out by hand. The duration tests write their own files, then
 * cut or spoil them. No test depends on another.
 */
#include "application/sound/sound_convert.hpp"
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tsn::sound {
namespace {

using testing::quoted;
using testing::run;
using testing::TempDir;

// The square root of one half, the weight with which the centre channel enters both sides in the
// 3.0 case.
constexpr float g = 0.70710677f;

// In the 3.0 case the frame 1, 0, 1 gives left 1 + g and right g, and the two samples left over
// make no frame. Sums are not clamped: the loud 5.1 case reaches 1 + 2g, about 2.41.
TEST(ConvertChannels, FoldsEveryLayoutToStereo) {
    struct Case {
        const char* name;
        std::uint16_t channels;
        std::vector<float> in, out;
    } cases[] = {
        {"mono", 1, {0.3f, -0.2f}, {0.3f, 0.3f, -0.2f, -0.2f}},
        {"zero channels as mono", 0, {0.3f}, {0.3f, 0.3f}},
        {"stereo copy, partial frame dropped", 2, {0.1f, 0.2f, 0.3f}, {0.1f, 0.2f}},
        {"3.0", 3, {1, 0, 1, 0, 0}, {1 + g, g}},
        {"quad", 4, {0, 0, 1, 1}, {2 * g, 2 * g}},
        {"5.0", 5, {0, 0, 0, 1, 1}, {g, g}},
        {"5.1 drops the LFE", 6, {0, 0, 1, 1, 0, 0}, {g, g}},
        {"6.1 back centre", 7, {0, 0, 0, 0, 1, 0, 0}, {0.5f, 0.5f}},
        {"7.1 sides and backs", 8, {0, 0, 0, 9, 1, 0, 0, 1}, {g, g}},
        {"10 channels averaged", 10, std::vector<float>(10, 0.5f), {0.5f, 0.5f}},
        {"loud 5.1 exceeds full scale", 6, {1, 1, 1, 0, 1, 1}, {1 + 2 * g, 1 + 2 * g}},
    };
    for (const auto& c : cases) {
        const auto got = convert_channels(c.in, c.channels);
        // Has to stop the test on a mismatch, because the loop below indexes both vectors by the
        // length of one.
        ASSERT_EQ(got.size(), c.out.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.out[i]) << c.name << " " << i;
    }
}

TEST(ConvertRate, LengthIsTheCeilingOfTheRatio) {
    const auto one_second = testing::sine(1000, 0.5, 44100, 44100);
    auto r = convert_rate_and_channels(one_second, 44100, 48000, 2);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), 2u * 48000);
    // One frame becomes 48000 / 44100 = 1.09 frames, rounded up to 2, which is 4 samples.
    auto one = convert_rate_and_channels(std::vector<float>{0.5f, 0.5f}, 44100, 48000, 2);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->size(), 4u);
    // 1001 * 8000 / 48000 = 166.8, so 167 frames of three channels.
    auto down = convert_rate_and_channels(testing::sine(1000, 0.5, 48000, 1001, 3), 48000, 8000, 3);
    ASSERT_TRUE(down) << down.error();
    EXPECT_EQ(down->size(), 3u * 167);
}

TEST(ConvertRate, KeepsLevelAndTiming) {
    // An impulse at frame 4410 of 44.1 kHz lands at frame 4800 of 48 kHz.
    std::vector<float> impulse(2 * 44100, 0.0f);
    impulse[2 * 4410] = impulse[2 * 4410 + 1] = 1.0f;
    auto r = convert_rate_and_channels(impulse, 44100, 48000, 2);
    ASSERT_TRUE(r) << r.error();
    std::size_t at = 0;
    // Steps over the left channel only; at is a sample index and is halved below to get the frame.
    for (std::size_t i = 0; i < r->size(); i += 2)
        if (std::fabs((*r)[i]) > std::fabs((*r)[at])) at = i;
    EXPECT_NEAR(static_cast<double>(at / 2), 4800.0, 1.0);

    auto sine = convert_rate_and_channels(testing::sine(1000, 0.5, 44100, 44100, 1), 44100, 48000, 1);
    ASSERT_TRUE(sine) << sine.error();
    float peak = 0;
    // Leaves out 0.1 s at each end, where the sine starts and stops abruptly and a resampling
    // filter may overshoot.
    for (std::size_t i = 4800; i < sine->size() - 4800; ++i) peak = std::max(peak, std::fabs((*sine)[i]));
    EXPECT_NEAR(peak, 0.5f, 0.005f);
}

TEST(ConvertRate, CopiesOrFails) {
    const std::vector<float> in{0.1f, 0.2f, 0.3f};
    // Equal rates hand the input back unchanged, even the third sample, which makes no whole
    // stereo frame.
    auto same = convert_rate_and_channels(in, 48000, 48000, 2);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, in);
    // Empty input is a success with an empty result, not an error.
    auto empty = convert_rate_and_channels({}, 44100, 48000, 2);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto bad = convert_rate_and_channels(in, 0, 48000, 1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("Failed to create resampler: ", 0), 0u) << bad.error();
}

TEST(SideMidRatio, EnergyOfDifferenceOverSum) {
    // Side is left minus right and mid is left plus right, so opposite channels leave no mid
    // energy and the ratio is infinite.
    EXPECT_EQ(side_mid_ratio_db(std::vector<float>{1, -1}), INFINITY);
    EXPECT_FLOAT_EQ(side_mid_ratio_db(std::vector<float>{1, 0}), 0.0f);
    EXPECT_EQ(side_mid_ratio_db(std::vector<float>{0.5f, 0.5f, 0.2f}), -INFINITY);  // odd sample ignored
    // Silence is zero over zero. NaN equals nothing, itself included, hence isnan.
    EXPECT_TRUE(std::isnan(side_mid_ratio_db(std::vector<float>{0, 0})));
    EXPECT_TRUE(std::isnan(side_mid_ratio_db(std::vector<float>{})));
    // Side 0.5 squared is 0.25 and mid 1.5 squared is 2.25, about -9.5 dB.
    EXPECT_NEAR(side_mid_ratio_db(std::vector<float>{1, 0.5f}), 10 * std::log10(0.25 / 2.25), 1e-5);
}

TEST(ReadWavDuration, FromHeaderAndSize) {
    TempDir dir;
    const auto full = dir / "full.wav";
    run("sox -n -r 48000 -c 2 -b 16 " + quoted(full) + " synth 1 sine 440");
    auto d = read_wav_duration(full);
    ASSERT_TRUE(d) << d.error();
    EXPECT_DOUBLE_EQ(*d, 1.0);

    // The header still announces 96000 samples; the file holds half of them.
    const auto bytes = testing::read_bytes(full);
    const auto cut = dir / "cut.wav";
    // The header stays whole and the cut comes off the samples alone, so slightly less than half
    // of them remain; the tolerance covers that.
    testing::write_bytes(cut, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2));
    auto half = read_wav_duration(cut);
    ASSERT_TRUE(half) << half.error();
    EXPECT_NEAR(*half, 0.5, 0.001);

    const auto float_wav = dir / "float.wav";
    testing::write_float_wav(float_wav, 1, 8000, std::vector<float>(4000, 0.1f));
    auto f = read_wav_duration(float_wav);
    ASSERT_TRUE(f) << f.error();
    // 4000 mono frames at 8000 Hz.
    EXPECT_DOUBLE_EQ(*f, 0.5);
}

TEST(ReadWavDuration, NamesThePathInItsErrors) {
    TempDir dir;
    const auto text = dir / "notes.wav";
    testing::write_text(text, "not a wave file at all, just words");
    auto r = read_wav_duration(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Failed to read the WAV header of " + text.string() + ": ", 0), 0u) << r.error();

    const auto missing = dir / "missing.wav";
    auto m = read_wav_duration(missing);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "Failed to open " + missing.string() + ": No such file or directory");

    const auto tiny = dir / "tiny.wav";
    // Only the first four bytes of a header, so reading runs out before any format is known.
    testing::write_text(tiny, "RIFF");
    auto t = read_wav_duration(tiny);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "Failed to read the WAV header of " + tiny.string() + ": unexpected end of file");
}

}  // namespace
}  // namespace tsn::sound
