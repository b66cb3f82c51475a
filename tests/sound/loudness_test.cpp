/*
 * Checks measure_loudness on interleaved stereo samples, first against levels that can be worked
 * out by hand for sines, then against ffmpeg's ebur128 filter on speech, noise and tones. The
 * first group covers the gates, very short input and the sample rate. In the second, each fixture
 * is written as raw floats and the same file goes to both meters, so a difference can come only
 * from the measuring.
 */
#include "application/sound/loudness.hpp"
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <regex>

namespace tsn::sound {
namespace {

using sound::testing::quoted;
using sound::testing::run;
using sound::testing::sine;

// Works on its own copy of the samples. In interleaved stereo the odd places hold the right
// channel.
std::vector<float> left_only(std::vector<float> v) {
    for (std::size_t i = 1; i < v.size(); i += 2) v[i] = 0;
    return v;
}

TEST(MeasureLoudness, SinesAndSilence) {
    // A full-scale 1 kHz sine on both channels reads 0 LUFS. Silencing one channel halves the
    // power, which is 3 dB less, and an amplitude of 0.1 gives 20 * log10(0.1) = -20. An empty
    // answer is due for less than one stereo frame and for sound under the absolute gate at -70
    // LUFS.
    EXPECT_NEAR(*measure_loudness(sine(1000, 1.0, 48000, 5 * 48000), 48000), 0.0f, 0.01f);
    EXPECT_NEAR(*measure_loudness(left_only(sine(1000, 1.0, 48000, 5 * 48000)), 48000), -3.0f, 0.01f);
    EXPECT_NEAR(*measure_loudness(sine(1000, 0.1, 44100, 3 * 44100), 44100), -20.0f, 0.02f);
    EXPECT_FALSE(measure_loudness({}, 48000));
    EXPECT_FALSE(measure_loudness(std::vector<float>{0.5f}, 48000));
    EXPECT_FALSE(measure_loudness(std::vector<float>(96000, 0.0f), 48000));
    EXPECT_FALSE(measure_loudness(sine(1000, 1e-4, 48000, 48000), 48000));  // -80 LUFS
}

TEST(MeasureLoudness, ShortSoundIsOneWindow) {
    // 300 ms: fewer than four blocks, measured whole.
    auto v = measure_loudness(sine(1000, 0.5, 48000, 14400), 48000);
    ASSERT_TRUE(v);
    EXPECT_NEAR(*v, -6.02f, 0.05f);
    // One frame is enough for a value.
    EXPECT_TRUE(measure_loudness(std::vector<float>{0.5f, 0.5f}, 48000));
}

TEST(MeasureLoudness, RelativeGateDropsTheQuietPart) {
    auto loud = sine(1000, 0.5, 48000, 5 * 48000);
    auto quiet = sine(1000, 0.5 * std::pow(10.0, -15.0 / 20), 48000, 5 * 48000);
    loud.insert(loud.end(), quiet.begin(), quiet.end());
    // Without the relative gate the two halves would average to about -8.9 LUFS. The gate lies 10
    // below that, at -18.9, so the quiet half at -21 drops out. The tolerance leaves room for the
    // blocks that span the join.
    EXPECT_NEAR(*measure_loudness(loud, 48000), -6.02f, 0.3f);
}

TEST(MeasureLoudness, DependsOnTheRateGiven) {
    const auto v = sine(3000, 0.5, 48000, 48000);
    // Read at 16000 Hz, the same samples are a 1000 Hz tone instead of 3000 Hz, and the frequency
    // weighting treats the two differently. Filters fixed for 48000 Hz would give equal values.
    EXPECT_GT(std::fabs(*measure_loudness(v, 48000) - *measure_loudness(v, 16000)), 0.5f);
}

// The integrated loudness that ffmpeg's ebur128 filter reports for the same samples.
float ffmpeg_integrated(const std::filesystem::path& raw) {
    const std::string out = sound::testing::run_capture("ffmpeg -nostdin -hide_banner -nostats -f f32le -ar 48000 -ac 2 -i " +
                                                        quoted(raw) + " -af ebur128 -f null -");
    static const std::regex integrated(R"(I:\s+(-?[0-9.]+) LUFS)");
    float value = NAN;
    // The filter prints a running value many times and the final one last, so the last match is
    // kept. With no match at all the value stays NaN, which the caller checks for.
    for (std::sregex_iterator it(out.begin(), out.end(), integrated), end; it != end; ++it)
        value = std::stof((*it)[1]);
    return value;
}

TEST(MeasureLoudness, AgreesWithFfmpegEbur128) {
    sound::testing::TempDir dir;
    const auto speech = dir / "speech.wav";
    run("espeak-ng -w " + quoted(speech) + " 'Loudness is measured over gated blocks of four hundred milliseconds.'");
    const struct {
        const char* name;
        std::string make;  // writes interleaved stereo f32 at 48 kHz to OUT
    } cases[] = {
        {"speech", "sox " + quoted(speech) + " -t f32 -r 48000 -c 2 OUT"},
        {"pink noise", "sox -n -t f32 -r 48000 -c 2 OUT synth 6 pinknoise gain -18"},
        {"low and high tones", "sox -n -t f32 -r 48000 -c 2 OUT synth 5 sine 60 sine 9000 gain -9"},
        {"speech with pauses", "sox " + quoted(speech) + " -t f32 -r 48000 -c 2 OUT pad 0 3 repeat 1 gain -14"},
        {"loud then quiet", "sox -n -t f32 -r 48000 -c 2 OUT synth 8 sine 440 fade 0 8 6 gain -3"},
    };
    for (const auto& c : cases) {
        const auto raw = dir / "fixture.f32";
        std::string command = c.make;
        // Puts the real path in place of the 3 letters OUT. Each command must contain them, or
        // replace throws.
        command.replace(command.find("OUT"), 3, quoted(raw));
        run(command);
        const auto bytes = sound::testing::read_bytes(raw);
        std::vector<float> samples(bytes.size() / 4);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
        const auto ours = measure_loudness(samples, 48000);
        ASSERT_TRUE(ours) << c.name;
        const float theirs = ffmpeg_integrated(raw);
        ASSERT_FALSE(std::isnan(theirs)) << c.name;
        // ffmpeg prints a single decimal, so rounding alone can use up half of this tolerance.
        EXPECT_NEAR(*ours, theirs, 0.1f) << c.name;
    }
}

}  // namespace
}  // namespace tsn::sound
