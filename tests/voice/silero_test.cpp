/*
 * Covers the Silero voice detector from its weight blob to the probability per audio frame. The
 * blob tests damage copies of the embedded weights and compare the reported error. The model tests
 * push windows of 512 samples through new models; a model carries state from one window to the
 * next, so the order of windows matters. The last test feeds 480-sample frames at 48 kHz and
 * rebuilds the expected value by decimating and windowing beside the detector.
 */
#include "application/dsp/silero.hpp"
#include "application/dsp/voice_opinion.hpp"

#include "voice_signals.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>

namespace {

using namespace tsn::dsp;
using namespace tsn::voice::testing;

// A blob that fails to parse makes std::get throw, which fails the calling test.
SileroModel embedded_model() { return std::get<SileroModel>(parse_silero_blob(silero_embedded_blob())); }

// A view of window w, without overlap or a bounds check: x must hold at least (w + 1) * 512
// samples and outlive the span.
std::span<const float, SileroModel::kWindow> window_at(const std::vector<float>& x, std::size_t w) {
    return std::span<const float, SileroModel::kWindow>(x.data() + w * SileroModel::kWindow, SileroModel::kWindow);
}

// Golden values: the same windows run once through the ONNX file by an inference engine.
TEST(SileroModel, MatchesTheReferenceEngineOnSpeechAndNoise) {
    std::ifstream in(fixture_path("silero_golden.json"));
    const auto golden = nlohmann::json::parse(in);
    for (const char* signal : {"speech", "noise"}) {
        SCOPED_TRACE(signal);
        const auto samples = fixture_s16(std::string("silero_") + signal + ".s16");
        const auto& expected = golden.at(signal);
        // window_at relies on this: each golden value needs a full window of samples behind it.
        ASSERT_EQ(samples.size(), expected.size() * SileroModel::kWindow);
        // A new model per signal, so the noise does not start from the state the speech left.
        SileroModel model = embedded_model();
        double worst = 0.0;
        for (std::size_t w = 0; w < expected.size(); ++w) {
            const double got = model.step(window_at(samples, w));
            worst = std::max(worst, std::fabs(got - expected[w].get<double>()));
            ASSERT_NEAR(got, expected[w].get<double>(), 1e-4) << "window " << w;
        }
        std::printf("[ figures  ] Silero %s: %zu windows, largest difference %.2g\n", signal, expected.size(), worst);
    }
}

TEST(SileroModel, EmbeddedBlobIsTheSpecifiedSize) {
    EXPECT_EQ(silero_embedded_blob().size(), kSileroBlobSize);
    EXPECT_EQ(std::memcmp(silero_embedded_blob().data(), "SVAD", 4), 0);
}

TEST(SileroModel, NotFiniteInputCountsAsZeroAndKeepsTheState) {
    const auto speech = fixture_s16("silero_speech.s16");
    SileroModel with_nan = embedded_model(), with_zero = embedded_model();
    std::vector<float> a(speech.begin(), speech.begin() + SileroModel::kWindow), b = a;
    a[100] = std::numeric_limits<float>::quiet_NaN();
    a[200] = std::numeric_limits<float>::infinity();
    b[100] = b[200] = 0.0f;
    EXPECT_EQ(with_nan.step(std::span<const float, 512>(a.data(), 512)),
              with_zero.step(std::span<const float, 512>(b.data(), 512)));
    // A NaN that got into the carried state would spoil the windows after it, so seven more clean
    // windows must match exactly.
    for (std::size_t w = 1; w < 8; ++w) {
        const float p = with_nan.step(window_at(speech, w));
        EXPECT_TRUE(std::isfinite(p));
        EXPECT_EQ(p, with_zero.step(window_at(speech, w)));
    }
}

// Byte offset of tensor n's rank field in a well-formed blob.
std::size_t tensor_offset(std::size_t n) {
    // The header takes 12 bytes: magic at 0, version at 4, tensor count at 8. Each tensor then has
    // a 4-byte rank, 4 bytes per dimension and 4 per value, so one of shape 2 x 3 x 4 would take 4
    // + 12 + 96 = 112 bytes.
    std::size_t at = 12;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t values = 1;
        for (std::uint32_t d = 0; d < kSileroTensors[i].rank; ++d) values *= kSileroTensors[i].shape[d];
        at += 4 + 4 * kSileroTensors[i].rank + 4 * values;
    }
    return at;
}

TEST(SileroBlob, FaultsAreReportedWithTheTensorAtFault) {
    using Kind = WeightBlobError::Kind;
    const auto good = silero_embedded_blob();
    const std::size_t lstm_hh = tensor_offset(10);
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> change;
        WeightBlobError expected;
    };
    // Offsets count from a tensor's rank field: + 4 is the first dimension, + 6 falls inside it,
    // and + 100 lies among the values. Cutting at tensor_offset(14) ends the blob exactly where
    // that tensor should begin, so not even its rank can be read.
    const std::vector<Case> cases = {
        {"wrong magic", [](auto& b) { b[0] = 'X'; }, {Kind::BadHeader, {}}},
        {"version 2", [](auto& b) { b[4] = 2; }, {Kind::BadHeader, {}}},
        {"14 tensors", [](auto& b) { b[8] = 14; }, {Kind::BadHeader, {}}},
        {"11 bytes", [](auto& b) { b.resize(11); }, {Kind::BadHeader, {}}},
        {"one dimension changed", [&](auto& b) { b[lstm_hh + 4] = 0x01; }, {Kind::BadShape, "decoder.rnn.weight_hh"}},
        {"rank changed", [&](auto& b) { b[tensor_offset(2)] = 2; }, {Kind::BadShape, "encoder.0.reparam_conv.bias"}},
        {"cut inside the values", [&](auto& b) { b.resize(lstm_hh + 100); }, {Kind::Truncated, "decoder.rnn.weight_hh"}},
        {"cut inside the dimensions", [&](auto& b) { b.resize(lstm_hh + 6); }, {Kind::Truncated, "decoder.rnn.weight_hh"}},
        {"cut before a rank", [&](auto& b) { b.resize(tensor_offset(14)); }, {Kind::Truncated, "decoder.decoder.2.bias"}},
        {"a NaN value",
         [&](auto& b) {
             const float nan = std::numeric_limits<float>::quiet_NaN();
             // Skips the rank (4 bytes), three dimensions (12) and ten values (40), so the
             // eleventh value becomes NaN. memcpy puts a float into a byte buffer without breaking
             // alignment or aliasing rules.
             std::memcpy(b.data() + tensor_offset(5) + 4 + 12 + 40, &nan, 4);
         },
         {Kind::NonFinite, "encoder.2.reparam_conv.weight"}},
        {"one extra byte", [](auto& b) { b.push_back(0); }, {Kind::TrailingBytes, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> blob(good.begin(), good.end());
        c.change(blob);
        const auto parsed = parse_silero_blob(blob);
        ASSERT_TRUE(std::holds_alternative<WeightBlobError>(parsed));
        EXPECT_EQ(std::get<WeightBlobError>(parsed), c.expected) << std::get<WeightBlobError>(parsed).message();
    }
}

TEST(SileroVad, StepsOncePerWindowOfDecimatedSamples) {
    TempDir dir;
    const auto speech = speech_48k(dir, "Testing the voice detector, one two three.");
    SileroVad vad = SileroVad::from_embedded();
    // A second detector fed the same decimated windows directly gives the same values.
    SileroVad direct = SileroVad::from_embedded();
    Decimator decimator;
    std::vector<float> decimated(160), window;
    std::size_t decimated_total = 0, steps = 0;
    float expected = 0.0f;
    bool changed = false;
    for (std::size_t f = 0; (f + 1) * 480 <= speech.size(); ++f) {
        std::span<const float> frame(speech.data() + f * 480, 480);
        const float p = vad.voice_probability(frame);
        const std::size_t n = decimator.process(frame, decimated);
        ASSERT_EQ(n, 160u);
        for (std::size_t i = 0; i < n; ++i) {
            window.push_back(decimated[i]);
            // Each frame adds 160 samples, so a window spans 3.2 frames: the fourth frame brings
            // the total to 640, fills the first window and leaves 128 for the next. Between steps
            // expected keeps its last value, and so must the detector.
            if (window.size() == 512) {
                expected = direct.step(std::span<const float, 512>(window.data(), 512));
                window.clear();
                ++steps;
            }
        }
        decimated_total += n;
        if (decimated_total < 512) {
            EXPECT_EQ(p, 0.0f) << "frame " << f;
        }
        EXPECT_EQ(p, expected) << "frame " << f;
        EXPECT_EQ(vad.last_probability(), p);
        // Without this, two detectors both stuck at 0 would agree and pass.
        changed = changed || p > 0.5f;
    }
    EXPECT_EQ(steps, decimated_total / 512);
    EXPECT_TRUE(changed) << "speech never reached 0.5";
}

}  // namespace
