/*
 * Tests the sample-rate converter and the 3:1 decimator against their design figures, and the
 * converter also against libsoxr. A Resampler collects input in chunks of 256 frames: append fills
 * the chunk, process converts a full one, and clear_input empties it before the next; run() uses
 * feed, which hands the output to a callback. Filter quality is measured by sending sines through
 * and reading the amplitude at a chosen frequency, away from the start and end of the output.
 * Counts are checked exactly, since an error in the phase between chunks would add up over time.
 */
#include "application/dsp/decimate.hpp"
#include "application/dsp/resampler.hpp"
#include "dsp/signals.hpp"

#include <gtest/gtest.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace tsn::dsp {
namespace {

using test::amplitude_at;
using test::db;
using test::sine;

// feed counts in frames and the vectors in floats, so sizes are divided by the channel count on
// the way in and multiplied by it on the way out.
std::vector<float> run(Resampler& r, const std::vector<float>& in) {
    std::vector<float> out;
    r.feed(in.data(), in.size() / r.channels(),
           [&](const float* o, std::size_t n) { out.insert(out.end(), o, o + n * r.channels()); });
    return out;
}

// Equal rates give a null resampler without an error, which passes the check here, so callers must
// ask for two different rates.
std::unique_ptr<Resampler> make(std::uint32_t in, std::uint32_t out, std::size_t channels = 1) {
    auto made = Resampler::create(in, out, channels);
    EXPECT_TRUE(made.error.empty()) << made.error;
    return std::move(made.resampler);
}

TEST(Resampler, CreateAnswersNoneForEqualRatesAndTheFixedSettingsOtherwise) {
    auto same = Resampler::create(48000, 48000, 2);
    EXPECT_FALSE(same.resampler);
    EXPECT_TRUE(same.error.empty());

    // A channel count of 0 is raised to 1.
    auto up = make(44100, 48000, 0);
    EXPECT_EQ(up->channels(), 1u);
    EXPECT_NEAR(up->ratio(), 1.0884354, 1e-7);
    EXPECT_DOUBLE_EQ(up->cutoff(), 0.9470547);
    EXPECT_EQ(up->output_capacity_frames(), 288u);  // ⌊278.6 + 10⌋

    auto down = make(48000, 44100, 2);
    // Converting down, the cutoff shrinks by the ratio 44100 / 48000 = 0.91875, so it stays at the
    // same fraction of the lower rate's Nyquist frequency.
    EXPECT_DOUBLE_EQ(down->cutoff(), 0.9470547 * 0.91875);
    // 256 * 0.91875 + 10 = 245.2, so 245 frames of two channels.
    EXPECT_EQ(down->output_capacity_frames() * down->channels(), 490u);

    for (auto [in, out] : {std::pair{0u, 48000u}, std::pair{48000u, 0u}, std::pair{1000u, 192000u}}) {
        auto bad = Resampler::create(in, out, 1);
        EXPECT_FALSE(bad.resampler);
        // rfind with position 0 can match only at the start, so this checks the prefix.
        EXPECT_EQ(bad.error.rfind("Failed to create resampler: ", 0), 0u) << bad.error;
    }
}

TEST(Resampler, ProcessNeedsAFullChunkOfItsOwnChannelCountAndLeavesTheChunk) {
    auto r = make(48000, 44100, 2);
    std::vector<float> frames(2 * 255, 0.25f);
    EXPECT_EQ(r->append(frames.data(), 255), 255u);
    // One frame short of a chunk, process refuses with -1 and keeps the input; a wrong channel
    // count further down does the same.
    EXPECT_EQ(r->process(2), -1);
    EXPECT_EQ(r->input_frames(), 255u);
    EXPECT_EQ(r->append(frames.data(), 100), 1u);  // only the room left
    EXPECT_EQ(r->process(1), -1);
    const long made = r->process(2);
    // A chunk yields 256 * 0.91875 = 235.2 frames, so 235 or 236 depending on the phase.
    EXPECT_GE(made, 235);
    EXPECT_LE(made, 236);
    EXPECT_EQ(r->input_frames(), 256u);  // the caller empties it
}

TEST(Resampler, EveryChunkGivesItsShareOfOutputWithoutDrift) {
    for (auto [in, out] : {std::pair{44100u, 48000u}, std::pair{48000u, 44100u}, std::pair{48000u, 16000u}}) {
        auto r = make(in, out);
        std::vector<float> chunk(256, 0.0f);
        const double per_chunk = 256.0 * out / in;
        std::uint64_t total = 0;
        for (std::uint64_t k = 1; k <= 2000; ++k) {
            r->append(chunk.data(), 256);
            const long n = r->process(1);
            // process leaves the chunk full, so without this the next append would find no room.
            r->clear_input();
            ASSERT_GE(n, static_cast<long>(std::floor(per_chunk)));
            ASSERT_LE(n, static_cast<long>(std::ceil(per_chunk)));
            total += static_cast<std::uint64_t>(n);
        }
        // Exactly the outputs whose position lies inside the input so far.
        EXPECT_EQ(total, (2000ull * 256 * out + in - 1) / in) << in << " -> " << out;
    }
}

TEST(Resampler, UnitGainAtDcAndTheReportedDelay) {
    for (auto [in, out] : {std::pair{44100u, 48000u}, std::pair{48000u, 44100u}, std::pair{32000u, 48000u}}) {
        auto r = make(in, out);
        const double ratio = static_cast<double>(out) / in;
        // The delay is cut to whole output frames: 139.3 gives 139 for 44100 to 48000, and 117.6
        // gives 117 the other way.
        EXPECT_EQ(r->output_delay(), static_cast<std::size_t>(128 * ratio));

        // An impulse at input frame 1000 comes out 128 input frames later, in output frames.
        std::vector<float> x(4096, 0.0f);
        x[1000] = 1.0f;
        const auto y = run(*r, x);
        const auto peak = std::max_element(y.begin(), y.end()) - y.begin();
        // The true peak falls between output frames, at 1227.76 for 44100 to 48000, so the largest
        // sample may be up to half a frame away.
        EXPECT_NEAR(static_cast<double>(peak), (1000 + 128) * ratio, 0.5 + 1e-9) << in << " -> " << out;

        auto dc = make(in, out);
        const auto ones = run(*dc, std::vector<float>(8192, 1.0f));
        // The first 1000 frames are skipped because the filter is still filling with input there.
        for (std::size_t i = 1000; i < 4000; ++i) ASSERT_NEAR(ones[i], 1.0f, 2e-5f) << i;
    }
}

// Gain at a fraction of the lower rate's Nyquist frequency, measured on a steady sine.
double gain_db(std::uint32_t in, std::uint32_t out, double fraction_of_nyquist, double* image_db = nullptr) {
    const double f = fraction_of_nyquist * std::min(in, out) / 2.0;
    auto r = make(in, out);
    const auto y = run(*r, sine(f, in, in, 0.5));
    // One second of input gives about one second of output; only its middle half is measured,
    // clear of the filter's start.
    const std::size_t first = y.size() / 4, last = y.size() * 3 / 4;
    if (image_db) {
        // Upsampling: the first image of f lies at in − f; downsampling: the alias lies at out − f.
        const double mirror = in < out ? in - f : out - f;
        *image_db = db(amplitude_at(y, std::fabs(mirror), out, first, last) / 0.5 + 1e-30);
    }
    return db(amplitude_at(y, f, out, first, last) / 0.5);
}

TEST(Resampler, PassbandCutoffAndStopband) {
    for (auto [in, out] : {std::pair{44100u, 48000u}, std::pair{48000u, 44100u}}) {
        SCOPED_TRACE(testing::Message() << in << " -> " << out);
        for (double f : {0.05, 0.5, 0.85, 0.9}) EXPECT_NEAR(gain_db(in, out, f), 0.0, 0.001) << f;
        // -6.02 dB is half the amplitude, reached at the cutoff itself.
        EXPECT_NEAR(gain_db(in, out, 0.9470547), -6.02, 0.01);
        EXPECT_LT(gain_db(in, out, 0.97), -28.0);
    }
    // Converting down, what lies above the new Nyquist frequency folds back at least 100 dB down.
    double alias = 0.0;
    // 1.02 * 22050 = 22491 Hz folds to 44100 - 22491 = 21609 Hz. The highest tone, 23814 Hz, is
    // still below the input's own limit of 24000 Hz.
    for (double f : {1.0, 1.02, 1.05, 1.08}) {
        gain_db(48000, 44100, f, &alias);
        EXPECT_LT(alias, -100.0) << f;
    }
    // Converting up, the images of the passband stay more than 140 dB down.
    double image = 0.0;
    for (double f : {0.5, 0.9, 0.95}) {
        gain_db(16000, 48000, f, &image);
        EXPECT_LT(image, -140.0) << f;
    }
}

TEST(Resampler, AgreesWithTheReferenceConverterOnASweep) {
    for (auto [in, out] : {std::pair{44100u, 48000u}, std::pair{48000u, 44100u}, std::pair{16000u, 48000u}}) {
        // Logarithmic sweep from 20 Hz to 0.8 of the lower Nyquist frequency over 2 s, at −6 dBFS.
        const double f0 = 20.0, f1 = 0.8 * std::min(in, out) / 2.0, seconds = 2.0, k = std::log(f1 / f0);
        std::vector<float> x(2 * in);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double t = static_cast<double>(i) / in;
            // The phase is the integral of the frequency f0 * exp(k * t / seconds), which starts
            // at f0 and reaches f1 at the end because k = ln(f1 / f0).
            x[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * f0 * seconds / k * (std::exp(t / seconds * k) - 1.0)));
        }
        auto r = make(in, out);
        const auto ours = run(*r, x);

        // The reference gets the same 128-frame input delay, so that both outputs line up.
        std::vector<float> delayed(128, 0.0f);
        delayed.insert(delayed.end(), x.begin(), x.end());
        std::vector<float> ref(ours.size() + 4096);
        std::size_t done = 0;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
        // soxr returns a null error on success and writes the number of output frames to done,
        // which may differ from ours.
        ASSERT_EQ(soxr_oneshot(in, out, 1, delayed.data(), delayed.size(), nullptr, ref.data(), ref.size(), &done, &io,
                               &q, nullptr),
                  nullptr);

        // A tenth of a second is left out at each end, where the two filters start and stop
        // differently.
        const std::size_t first = out / 10, last = std::min(ours.size(), done) - out / 10;
        double signal = 0.0, error = 0.0;
        for (std::size_t i = first; i < last; ++i) {
            signal += static_cast<double>(ref[i]) * ref[i];
            error += (static_cast<double>(ours[i]) - ref[i]) * (static_cast<double>(ours[i]) - ref[i]);
        }
        // 120 dB means the error has a millionth of the signal's amplitude.
        EXPECT_GT(10.0 * std::log10(signal / error), 120.0) << in << " -> " << out;
    }
}

TEST(Resampler, StereoChannelsStayApartAndInOrder) {
    auto r = make(48000, 44100, 2);
    std::vector<float> x(2 * 9600);
    for (std::size_t i = 0; i < 9600; ++i) {
        x[2 * i] = 0.5f;
        x[2 * i + 1] = static_cast<float>(0.25 * std::sin(2.0 * M_PI * 1000.0 * i / 48000.0));
    }
    const auto y = run(*r, x);
    const std::size_t frames = y.size() / 2;
    for (std::size_t i = 1000; i < frames - 1000; ++i) ASSERT_NEAR(y[2 * i], 0.5f, 1e-5f);
    // The last two arguments pick a channel out of interleaved data: stride 2, offset 1 for the
    // right. The 1000 Hz tone is only on the right, so what appears of it on the left is leakage.
    EXPECT_NEAR(amplitude_at(y, 1000.0, 44100.0, 1000, frames - 1000, 2, 1), 0.25, 1e-4);
    EXPECT_LT(amplitude_at(y, 1000.0, 44100.0, 1000, frames - 1000, 2, 0), 1e-5);
}

TEST(Decimator, TapsMatchTheirDesign) {
    const auto& h = Decimator::taps();
    double sum = 0.0;
    for (float v : h) sum += v;
    // The sum of the taps is the gain for a constant signal.
    EXPECT_NEAR(sum, 1.0, 1e-6);
    EXPECT_NEAR(h[81], 0.31249756f, 1e-7f);
    EXPECT_NEAR(h[80], 0.26451206f, 1e-7f);
    EXPECT_NEAR(h[79], 0.14670382f, 1e-7f);
    EXPECT_NEAR(h[0], -0.0000076420f, 1e-10f);
    for (std::size_t k = 0; k < h.size(); ++k) EXPECT_FLOAT_EQ(h[k], h[162 - k]) << k;
    // The centre tap is close to 5/16, and a sinc of that width, sin(5πn/16) / (πn), crosses zero
    // every 16 taps from the centre. The tolerance allows for rounding in the sine.
    for (std::size_t k = 1; k * 16 <= 81; ++k) {
        EXPECT_LT(std::fabs(h[81 - 16 * k]), 1e-16f);
        EXPECT_LT(std::fabs(h[81 + 16 * k]), 1e-16f);
    }
}

TEST(Decimator, OneOutputForEveryThirdInputFromTheFirst) {
    Decimator d;
    std::vector<float> in(48, 0.0f), out(64);
    // 48 is a multiple of 3, so each call starts at the same phase and gives 16 outputs.
    for (int call = 0; call < 10; ++call) EXPECT_EQ(d.process(in, out), 16u);

    Decimator e;
    std::vector<float> frame(480, 0.0f);
    EXPECT_EQ(e.process(frame, out), 64u);  // capacity-limited; the phase runs on
    Decimator f;
    std::vector<float> big(160);
    EXPECT_EQ(f.process(frame, big), 160u);
    const std::vector<float> one(1, 0.0f);
    EXPECT_EQ(f.process(one, big), 1u);  // input 480 is a multiple of 3 again
    EXPECT_EQ(f.process(one, big), 0u);
}

TEST(Decimator, ConstantPassesAndNotFiniteCountsAsZero) {
    Decimator d;
    std::vector<float> in(600, 1.0f), out(200);
    in[10] = NAN;  // leaves the history before the end
    const std::size_t n = d.process(in, out);
    ASSERT_EQ(n, 200u);
    // Output i covers inputs 3i - 162 to 3i. From output 58 on, input 10 is out of that span and
    // only ones remain; the check starts at 60.
    for (std::size_t i = 60; i < n; ++i) EXPECT_NEAR(out[i], 1.0f, 1e-5f) << i;
    // Output 5 is made at input 15, with input 10 inside the filter, where a NaN would spread to
    // the sum.
    EXPECT_TRUE(std::isfinite(out[5]));
    EXPECT_LT(out[5], 1.0f);  // the NaN entered as 0
}

TEST(Decimator, PassesSixKilohertzAndRejectsTwelve) {
    for (auto [freq, expected_db] : {std::pair{6000.0, 0.0}, std::pair{1000.0, 0.0}, std::pair{12000.0, -90.0}}) {
        Decimator d;
        const auto in = sine(freq, 48000.0, 48000, 0.5);
        std::vector<float> out(16000);
        ASSERT_EQ(d.process(in, out), 16000u);
        // The alias of 12 kHz would sit at 4 kHz.
        const double at = freq > 8000.0 ? 16000.0 - freq : freq;
        const double level = db(amplitude_at(out, at, 16000.0, 1000, 15000) / 0.5);
        // A negative expected level is an upper bound for the alias; 0 asks for unchanged
        // amplitude.
        if (expected_db < 0.0)
            EXPECT_LT(level, expected_db) << freq;
        else
            EXPECT_NEAR(level, 0.0, 0.001) << freq;
    }
}

}  // namespace
}  // namespace tsn::dsp
