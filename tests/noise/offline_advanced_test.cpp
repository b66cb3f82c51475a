// The offline tool in Advanced: the golden clip as the microphone comes out as the model's output
// for every frame, the same in every run.
#include "application/dsp/deep_filter_net.hpp"
#include "application/dsp/filters.hpp"
#include "golden_clip.hpp"
#include "tools/tessarindo-offline/offline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tsn {
namespace {

TEST(OfflineAdvanced, TheGoldenClipGivesTheModelsOutputForEveryFrameInEveryRun) {
    const auto files = dsp::built_in_deep_filter_files();
    if (!files) GTEST_SKIP() << "this build has no DeepFilterNet3 weights (TSN_DEEPFILTER_MODEL_DIR)";
    if (noise_test::golden_dir().empty()) GTEST_SKIP() << "the DeepFilterNet3 folder of this build has no golden data";
    const std::vector<float> clip = noise_test::read_wav(noise_test::golden_dir() / "input.wav");
    ASSERT_EQ(clip.size(), 144000u);

    // The model path: its 80 Hz high-pass (Q 0.7071), then DeepFilterNet3 with the noise filter's
    // thresholds -15 / 30 / 30 dB (whose output for the unfiltered clip is the golden one, see
    // DeepFilterGolden).
    auto model = dsp::load_deep_filter_model(*files);
    ASSERT_TRUE(model) << model.error();
    auto net = dsp::DeepFilterNet3::create(
        *model, {.min_threshold_db = -15.0f, .erb_max_threshold_db = 30.0f, .filter_max_threshold_db = 30.0f});
    ASSERT_TRUE(net) << net.error();
    auto high_pass = dsp::Biquad::make(0.9926225543022156f, -1.9852451086044312f, 0.9926225543022156f,
                                       -1.9851906299591064f, 0.9852994680404663f);
    std::vector<float> expected(clip.size());
    std::vector<float> frame(dsp::kDfnHop);
    for (std::size_t at = 0; at < clip.size(); at += dsp::kDfnHop) {
        for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = high_pass.process(clip[at + i]);
        ASSERT_TRUE((*net)->process(frame, std::span(expected).subspan(at, dsp::kDfnHop)));
    }

    tsn::offline::OfflineOptions o;
    o.mic = clip;
    o.seconds = 3.5;
    o.session.noise_suppression = records::NoiseSuppression::Advanced;
    const auto first = tsn::offline::run_offline(o);
    ASSERT_EQ(first.error, "");
    const auto second = tsn::offline::run_offline(o);
    EXPECT_TRUE(first.output == second.output) << "two runs of one clip differ";

    // The left channel, past the path's delay, is the model's output.
    std::vector<float> left(first.output.size() / 2);
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = first.output[2 * i];
    const std::size_t compared = 140000;
    ASSERT_GT(left.size(), compared);
    const auto error_at = [&](std::size_t lag, std::size_t n) {
        float worst = 0.0f;
        for (std::size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(left[lag + i] - expected[i]));
        return worst;
    };
    std::size_t lag = 0;
    while (lag + compared < left.size() && error_at(lag, 9600) > 1e-5f) ++lag;
    ASSERT_LT(lag + compared, left.size()) << "the output never matches the model's";
    EXPECT_LE(error_at(lag, compared), 1e-5f) << "at a delay of " << lag << " samples";
}

}  // namespace
}  // namespace tsn
