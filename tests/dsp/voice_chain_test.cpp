#include "application/dsp/voice_chain.hpp"
#include "dsp/signals.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tsn::dsp {
namespace {

std::vector<float> through(VoiceChain& chain, const std::vector<float>& in) {
    std::vector<float> out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = chain.process_sample(in[i]);
    return out;
}

TEST(VoiceChain, OffWithLowCutIsTheHighPassAlone) {
    VoiceChain chain(true, 0);
    EXPECT_FALSE(chain.bypassed());
    EXPECT_EQ(chain.current().peak_boost, 1.0f);
    Biquad hp = chain.current().low_cut;
    // A loud steady tone for 5 s would trigger the guard, but there is no boost to take back.
    const auto in = test::sine(1000.0, 48000.0, 240000, 0.5);
    const auto out = through(chain, in);
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], hp.process(in[i])) << i;
    // 80 Hz high-pass: 20 Hz is well down, 1 kHz passes.
    VoiceChain low(true, 0);
    const auto hum = through(low, test::sine(20.0, 48000.0, 96000, 0.5));
    EXPECT_LT(test::db(test::amplitude_at(hum, 20.0, 48000.0, 48000, 96000) / 0.5), -20.0);
    EXPECT_NEAR(test::db(test::amplitude_at(out, 1000.0, 48000.0, 48000, 96000) / 0.5), 0.0, 0.05);

    VoiceChain idle(false, 0);
    EXPECT_TRUE(idle.bypassed());
}

TEST(VoiceChain, NaturalBelowTheKneeAddsItsMakeUpGain) {
    VoiceChain chain(false, 1);
    const double amplitude = std::pow(10.0, -30.0 / 20.0);
    const auto out = through(chain, test::sine(1000.0, 48000.0, 48000, amplitude));
    EXPECT_NEAR(test::db(test::amplitude_at(out, 1000.0, 48000.0, 24000, 48000) / amplitude), 2.0, 0.05);
    EXPECT_FLOAT_EQ(chain.current().peak_boost, 1.258925437927246f);
}

TEST(VoiceChain, LoudInputIsCompressedAndSibilanceTurnedDown) {
    // −6 dBFS at 1 kHz: 18 dB over the −24 dB threshold at 2:1 takes about 9 dB, plus 2 dB make-up.
    VoiceChain chain(false, 1);
    const auto out = through(chain, test::sine(1000.0, 48000.0, 48000, 0.5));
    const double gain = test::db(test::amplitude_at(out, 1000.0, 48000.0, 24000, 48000) / 0.5);
    EXPECT_LT(gain, -4.0);
    EXPECT_GT(gain, -9.0);
    // A hiss at 7 kHz loses more than a tone at 1 kHz of the same level.
    VoiceChain hiss(false, 1);
    const auto s = through(hiss, test::sine(7000.0, 48000.0, 48000, 0.5));
    EXPECT_LT(test::db(test::amplitude_at(s, 7000.0, 48000.0, 24000, 48000) / 0.5), gain - 2.0);
}

TEST(VoiceChain, PeakBoostOfThePresets) {
    EXPECT_EQ(VoiceChain::apply_settings(false, 0).peak_boost, 1.0f);
    // warm: +3 dB low shelf and +2 dB boost factor.
    EXPECT_NEAR(test::db(VoiceChain::apply_settings(false, 2).peak_boost), 5.0, 0.1);
    for (std::uint8_t p = 2; p <= 4; ++p) EXPECT_GT(VoiceChain::apply_settings(true, p).peak_boost, 1.3f);
    const auto beyond = VoiceChain::apply_settings(true, 9);
    EXPECT_EQ(beyond.preset_setting, 0u);
    EXPECT_EQ(beyond.compressor_on, 0u);
    EXPECT_EQ(beyond.equaliser_count, 0u);
}

TEST(VoiceChain, ASettingsChangeBlendsLinearlyOver960Samples) {
    VoiceChain chain(false, 2);
    VoiceChainState warm = VoiceChain::apply_settings(false, 2);
    VoiceChainState broadcast = VoiceChain::apply_settings(false, 4);
    const auto in = test::sine(300.0, 48000.0, 3000, 0.2);
    for (std::size_t i = 0; i < 1000; ++i) {
        chain.process_sample(in[i]);
        warm.process(in[i]);
    }
    EXPECT_TRUE(chain.change_settings(false, 4));
    EXPECT_FALSE(chain.change_settings(false, 4));  // same as the pending one
    ASSERT_TRUE(chain.pending().has_value());
    for (std::size_t i = 1000; i < 1000 + 960; ++i) {
        const float a = warm.process(in[i]), b = broadcast.process(in[i]);
        const float w = static_cast<float>(i - 1000) / 960.0f;
        ASSERT_NEAR(chain.process_sample(in[i]), a + (b - a) * w, 1e-6f) << i;
    }
    EXPECT_FALSE(chain.pending().has_value());
    EXPECT_EQ(chain.current().preset_setting, 4u);
    for (std::size_t i = 1960; i < 2000; ++i) ASSERT_EQ(chain.process_sample(in[i]), broadcast.process(in[i]));
}

TEST(VoiceChain, AChangeDuringABlendMakesThePendingStateCurrentAtOnce) {
    VoiceChain chain(false, 2);
    chain.change_settings(false, 4);
    for (int i = 0; i < 300; ++i) chain.process_sample(0.1f);
    EXPECT_TRUE(chain.change_settings(true, 3));
    EXPECT_EQ(chain.current().preset_setting, 4u);
    EXPECT_EQ(chain.pending()->preset_setting, 3u);
    EXPECT_EQ(chain.pending()->low_cut_on, 1u);
    EXPECT_EQ(chain.fade_counter(), 960u);
    // Numbers above 4 are off: no change from an off chain.
    VoiceChain off(false, 0);
    EXPECT_FALSE(off.change_settings(false, 200));
    EXPECT_TRUE(off.bypassed());
}

TEST(VoiceChain, ASteadyLoudToneEngagesTheGuardUntilItStops) {
    VoiceChain chain(false, 4);
    const float boost = chain.current().peak_boost;
    // 1.5 s (30 blocks of 50 ms) of a steady tone well above −40 dB.
    const auto tone = test::sine(1000.0, 48000.0, 72000, 0.1);
    through(chain, tone);
    EXPECT_TRUE(chain.guard().active);
    EXPECT_EQ(chain.guard().hold, 144000u - 1);  // renewed by the last block, then counted down
    // While the tone goes on the gain moves to 1 / boost with a 100 ms time constant.
    through(chain, test::sine(1000.0, 48000.0, 48000, 0.1));
    EXPECT_EQ(chain.guard().gain, 1.0f / boost);
    EXPECT_TRUE(chain.guard().active);

    // A block more than 6 dB above the trigger level ends it at once.
    VoiceChain jump(false, 4);
    through(jump, tone);
    ASSERT_TRUE(jump.guard().active);
    through(jump, test::sine(1000.0, 48000.0, 2400, 0.5));
    EXPECT_FALSE(jump.guard().active);

    // Silence stops qualifying at once (−inf < −40); the hold runs 3 s, then the gain recovers.
    through(chain, std::vector<float>(144000 - 2400, 0.0f));
    EXPECT_TRUE(chain.guard().active);
    through(chain, std::vector<float>(2400 + 48000, 0.0f));
    EXPECT_FALSE(chain.guard().active);
    EXPECT_EQ(chain.guard().gain, 1.0f);  // all the way back, no residual attenuation
}

}  // namespace
}  // namespace tsn::dsp
