#include "application/dsp/spectrum.hpp"
#include "dsp/signals.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tsn::dsp {
namespace {

using Edges = std::array<std::size_t, kSpectrumBands + 1>;

TEST(SpectrumBandEdges, FollowTheLogScaleAtEachRate) {
    EXPECT_EQ(spectrum_band_edges(48000.0f, 2048),
              (Edges{3, 6, 9, 12, 15, 19, 28, 42, 62, 93, 138, 206, 307, 458, 683}));
    EXPECT_EQ(spectrum_band_edges(44100.0f, 2048),
              (Edges{3, 6, 9, 12, 15, 20, 31, 46, 68, 101, 151, 224, 335, 499, 743}));
    // A small transform still gives every band a bin of its own.
    const auto small = spectrum_band_edges(48000.0f, 64);
    for (std::size_t k = 1; k < small.size(); ++k) EXPECT_GT(small[k], small[k - 1]) << k;
    EXPECT_LE(small.back(), 32u);
}

TEST(SpectrumAnalyzer, SilenceIsZeroAndAFullScaleSineInBandZeroIs255) {
    SpectrumAnalyzer a(48000.0f);
    EXPECT_FLOAT_EQ(a.normaliser(), 393216.125f);
    EXPECT_EQ(a.band_levels(), SpectrumBytes{});

    a.push(test::sine(93.75, 48000.0, 2048));  // centre of bin 4
    const auto bytes = a.band_levels();
    EXPECT_EQ(bytes[0], 255);
    for (std::size_t k = 2; k < kSpectrumBands; ++k) EXPECT_LT(bytes[k], 40) << k;

    // −30 dB lands half-way up the byte scale.
    a.clear();
    a.push(test::sine(93.75, 48000.0, 2048, std::pow(10.0, -30.0 / 20.0)));
    EXPECT_NEAR(a.band_levels()[0], 128, 1);
}

TEST(SpectrumAnalyzer, NotFiniteSamplesNeverLightABand) {
    SpectrumAnalyzer a(48000.0f);
    std::vector<float> bad(2048, NAN);
    bad[7] = INFINITY;
    a.push(bad);
    EXPECT_EQ(a.band_levels(), SpectrumBytes{});
}

TEST(SoundsSpectrum, AnalysesOnlyWhatWasWrittenWhileOn) {
    SpectrumFeed feed;
    SoundsSpectrum spectrum;
    EXPECT_FALSE(spectrum.analyze(feed).has_value());  // off, no analyser
    const auto tone = test::sine(1000.0, 48000.0, 4096, 0.5);
    feed.write(tone);
    EXPECT_EQ(feed.written.load(), 0u);  // the callback writes only while on

    spectrum.set_enabled(feed, true);
    EXPECT_TRUE(feed.enabled.load());
    EXPECT_EQ(*spectrum.analyze(feed), SpectrumBytes{});  // on, no sound yet

    feed.write(tone);
    const auto lit = *spectrum.analyze(feed);
    EXPECT_GT(lit[7], 200);  // 1 kHz lies in bins 42..61

    // Off zeros the feed and the history; what was written before a switch-on never shows.
    spectrum.set_enabled(feed, false);
    EXPECT_FALSE(spectrum.analyze(feed).has_value());
    for (const auto& s : feed.samples) ASSERT_EQ(s.load(), 0.0f);
    feed.enabled = true;  // a write racing with the switch
    feed.write(tone);
    spectrum.set_enabled(feed, true);
    EXPECT_EQ(*spectrum.analyze(feed), SpectrumBytes{});

    // Restart skips what the feed holds and forgets the history.
    feed.write(tone);
    ASSERT_GT((*spectrum.analyze(feed))[7], 200);
    feed.write(tone);
    spectrum.restart(feed);
    EXPECT_EQ(*spectrum.analyze(feed), SpectrumBytes{});
}

TEST(SoundsSpectrum, TakesOnlyTheNewest2048Samples) {
    SpectrumFeed feed;
    SoundsSpectrum spectrum;
    spectrum.set_enabled(feed, true);
    // 6000 samples of a low tone, then 2048 of a high one: only the high tone is analysed.
    feed.write(test::sine(100.0, 48000.0, 6000, 0.5));
    feed.write(test::sine(8000.0, 48000.0, 2048, 0.5));
    const auto bytes = *spectrum.analyze(feed);
    EXPECT_LT(bytes[0], 60);
    EXPECT_GT(bytes[12], 200);  // 8 kHz: bins 307..457
}

}  // namespace
}  // namespace tsn::dsp
