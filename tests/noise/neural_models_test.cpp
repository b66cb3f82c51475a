// The two neural denoisers over stand-in runtimes: DPDFNet's framing and model checks, and the
// DeepFilterNet3 stage's failure handling.
#include "application/dsp/deep_filter.hpp"
#include "application/dsp/deep_filter_net.hpp"
#include "application/dsp/dpdfnet.hpp"

#include "noise_fakes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>

namespace tsn {
namespace {

using dsp::inference::ElementType;
using noise_test::Logs;
using dsp::inference::Tensor;
using records::Result;
using Frame = std::array<float, 480>;
using RunFn = std::function<Result<std::vector<Tensor>>(std::vector<Tensor>)>;

// An engine over one in-memory model description: its properties and how a run answers.
struct FakeOnnx {
    std::map<std::string, std::string> metadata;  // key: text (without the property prefix)
    std::map<std::string, std::string> wrong_type;  // key: the engine's type error
    RunFn run;
    std::optional<std::string> read_error, optimize_error;
    // Position and shape of each input, in the order the code under test declared them.
    std::vector<std::pair<std::size_t, std::vector<std::int64_t>>> declared;
    std::vector<std::vector<float>> states_seen;  // the state input of every run

    // A consistent description that each test then spoils in one place: the two init lists have as
    // many values as their size entries say, and a state of 10 leaves five places after those 2 +
    // 3 values.
    static FakeOnnx valid() {
        FakeOnnx f;
        f.metadata = {{"state_size", "10"}, {"erb_norm_init", "-1.5, -2"}, {"spec_norm_init", "0.25,0.5,1e-3"},
                      {"erb_norm_state_size", "2"}, {"spec_norm_state_size", "3"}, {"n_fft", "960"},
                      {"hop_length", "480"}, {"model_type", "dpdfnet"}};
        f.run = identity;
        return f;
    }
    // Gives the spectrum back and the state plus one.
    static Result<std::vector<Tensor>> identity(std::vector<Tensor> in) {
        // Input 0 is the spectrum and input 1 the state. Adding one per run makes the state show
        // how many runs it has been through.
        for (float& v : in[1].values) v += 1.0f;
        return in;
    }
};

// Its models, plans and run states all refer to the same FakeOnnx, so a test can script the
// answers and read back what was passed in. That FakeOnnx must outlive the denoiser; the engine
// itself need not.
class FakeEngine final : public dsp::inference::InferenceEngine {
public:
    explicit FakeEngine(FakeOnnx& onnx) : onnx_(onnx) {}
    // The model bytes are ignored, which is why the tests can pass an empty span.
    Result<std::unique_ptr<dsp::inference::Model>> read_onnx(std::span<const std::uint8_t>) override {
        if (onnx_.read_error) return Result<std::unique_ptr<dsp::inference::Model>>::failure(*onnx_.read_error);
        return std::unique_ptr<dsp::inference::Model>(std::make_unique<Model>(onnx_));
    }

private:
    struct State final : dsp::inference::RunState {
        explicit State(FakeOnnx& o) : onnx(o) {}
        Result<std::vector<Tensor>> run(std::vector<Tensor> inputs) override {
            // Recorded before the inputs are moved into the script, so a run that then fails is in
            // the list too.
            onnx.states_seen.push_back(inputs.at(1).values);
            return onnx.run(std::move(inputs));
        }
        FakeOnnx& onnx;
    };
    struct Plan final : dsp::inference::Plan {
        explicit Plan(FakeOnnx& o) : onnx(o) {}
        Result<std::unique_ptr<dsp::inference::RunState>> new_run_state() const override {
            return std::unique_ptr<dsp::inference::RunState>(std::make_unique<State>(onnx));
        }
        FakeOnnx& onnx;
    };
    struct Model final : dsp::inference::Model {
        explicit Model(FakeOnnx& o) : onnx(o) {}
        std::optional<Result<std::string>> property(std::string_view name) const override {
            // An absent property is nullopt, while one of the wrong type is a failure, so the
            // caller can tell the two apart.
            if (!name.starts_with(dsp::kMetadataPrefix)) return std::nullopt;
            const std::string key(name.substr(dsp::kMetadataPrefix.size()));
            // Looked up before the metadata, so a type error wins even though valid() also gives
            // that key a text.
            if (auto it = onnx.wrong_type.find(key); it != onnx.wrong_type.end())
                return Result<std::string>::failure(it->second);
            if (auto it = onnx.metadata.find(key); it != onnx.metadata.end()) return Result<std::string>(it->second);
            return std::nullopt;
        }
        std::optional<std::string> declare_input(std::size_t pos, ElementType, std::vector<std::int64_t> shape) override {
            onnx.declared.emplace_back(pos, std::move(shape));
            return std::nullopt;
        }
        std::optional<std::string> optimize() override { return onnx.optimize_error; }
        Result<std::shared_ptr<const dsp::inference::Plan>> into_plan() override {
            return std::shared_ptr<const dsp::inference::Plan>(std::make_shared<Plan>(onnx));
        }
        FakeOnnx& onnx;
    };
    FakeOnnx& onnx_;
};

// The engine ends with this function; the denoiser goes on with objects that refer only to `onnx`.
std::unique_ptr<dsp::DpdfnetDenoiser> denoiser_over(FakeOnnx& onnx) {
    FakeEngine engine(onnx);
    auto model = dsp::read_dpdfnet_config(engine, {});
    EXPECT_TRUE(model) << model.error();
    auto d = dsp::DpdfnetDenoiser::create(*model);
    EXPECT_TRUE(d) << d.error();
    return std::move(*d);
}

Frame tone_frame(int k) {
    Frame f;
    for (std::size_t i = 0; i < 480; ++i)
        f[i] = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(k * 480 + i) / 48000.0));
    return f;
}

Frame run(dsp::DpdfnetDenoiser& d, const Frame& in) {
    Frame out;
    d.process(in, out);
    return out;
}

float largest(const Frame& f) {
    float m = 0.0f;
    for (float x : f) m = std::max(m, std::fabs(x));
    return m;
}

TEST(Dpdfnet, AnIdentityModelGivesBackTheFrameBeforeAndSilenceFirst) {
    FakeOnnx onnx = FakeOnnx::valid();
    auto d = denoiser_over(onnx);
    for (std::size_t i = 0; i < 480; ++i) {
        // The window is applied before the transform and again after it, so each overlap is
        // weighted by the squares of its two halves. These must add up to 1 for an unchanged
        // spectrum to give the input back.
        const float a = d->window()[i], b = d->window()[i + 480];
        ASSERT_NEAR(a * a + b * b, 1.0f, 1e-6f);
    }
    // The first window covers the silence before the stream and frame 0, and the hop that comes
    // out is the silent half.
    EXPECT_LT(largest(run(*d, tone_frame(0))), 1e-6f);
    for (int k = 1; k < 6; ++k) {
        const Frame out = run(*d, tone_frame(k));
        // The output is one hop of 480 samples late, so step k gives frame k - 1.
        const Frame want = tone_frame(k - 1);
        for (std::size_t i = 0; i < 480; ++i) ASSERT_NEAR(out[i], want[i], 2e-5f) << k << " " << i;
    }
    // The state starts as erb_norm_init, spec_norm_init and zeros, and is carried from run to run.
    const std::vector<float> initial = {-1.5f, -2.0f, 0.25f, 0.5f, 1e-3f, 0, 0, 0, 0, 0};
    EXPECT_EQ(onnx.states_seen[0], initial);
    // The sixth run has five runs behind it, each of which added one: -1.5 + 5 = 3.5.
    EXPECT_FLOAT_EQ(onnx.states_seen[5][0], -1.5f + 5.0f);
    ASSERT_EQ(onnx.declared.size(), 2u);
    // A 960-point transform of real samples has 960 / 2 + 1 = 481 bins, each with a real and an
    // imaginary part.
    EXPECT_EQ(onnx.declared[0], (std::pair<std::size_t, std::vector<std::int64_t>>{0, {1, 1, 481, 2}}));
    EXPECT_EQ(onnx.declared[1], (std::pair<std::size_t, std::vector<std::int64_t>>{1, {10}}));
}

TEST(Dpdfnet, RefusesAModelThatIsNotTheExpectedOne) {
    struct Case {
        std::function<void(FakeOnnx&)> change;
        std::string error;
    };
    const std::string wrong = dsp::kDpdfnetWrongModel;
    // Each row changes one thing in a valid model. The size rows break the match with the init
    // lists: 3 against two erb values, 2 against three spec values, and a state of 4 for 2 + 3
    // values. Number errors carry the key in front, while the engine's own errors must come
    // through unchanged.
    const Case cases[] = {
        {[](FakeOnnx& o) { o.metadata["n_fft"] = "1024"; }, wrong},
        {[](FakeOnnx& o) { o.metadata["hop_length"] = "512"; }, wrong},
        {[](FakeOnnx& o) { o.metadata["erb_norm_state_size"] = "3"; }, wrong},
        {[](FakeOnnx& o) { o.metadata["spec_norm_state_size"] = "2"; }, wrong},
        {[](FakeOnnx& o) { o.metadata["state_size"] = "4"; }, wrong},
        {[](FakeOnnx& o) { o.metadata.erase("state_size"); }, "no state_size in the model"},
        {[](FakeOnnx& o) { o.metadata.erase("hop_length"); }, "no hop_length in the model"},
        {[](FakeOnnx& o) { o.metadata["state_size"] = "12x"; }, "state_size: invalid digit found in string"},
        {[](FakeOnnx& o) { o.metadata["state_size"] = "  "; }, "state_size: cannot parse integer from empty string"},
        {[](FakeOnnx& o) { o.metadata["n_fft"] = "-960"; }, "n_fft: invalid digit found in string"},
        {[](FakeOnnx& o) { o.metadata["erb_norm_init"] = "1.0,abc"; }, "erb_norm_init: invalid float literal"},
        {[](FakeOnnx& o) { o.metadata["spec_norm_init"] = "1,,2"; }, "spec_norm_init: cannot parse float from empty string"},
        {[](FakeOnnx& o) { o.wrong_type["n_fft"] = "property n_fft is not a string"; }, "property n_fft is not a string"},
        {[](FakeOnnx& o) { o.read_error = "truncated protobuf"; }, "truncated protobuf"},
        {[](FakeOnnx& o) { o.optimize_error = "unsupported operator"; }, "unsupported operator"},
    };
    for (const Case& c : cases) {
        // A new description for each row, so that changes do not add up.
        FakeOnnx onnx = FakeOnnx::valid();
        c.change(onnx);
        FakeEngine engine(onnx);
        auto model = dsp::read_dpdfnet_config(engine, {});
        ASSERT_FALSE(model) << c.error;
        EXPECT_EQ(model.error(), c.error);
    }
    // Blanks around the number and a leading plus are accepted, unlike the minus sign and the
    // trailing letter refused above.
    for (const char* text : {" 10 ", "+10", "\t10\n"}) {
        FakeOnnx onnx = FakeOnnx::valid();
        onnx.metadata["state_size"] = text;
        FakeEngine engine(onnx);
        auto model = dsp::read_dpdfnet_config(engine, {});
        ASSERT_TRUE(model) << text << ": " << model.error();
        EXPECT_EQ((*model)->initial_state.size(), 10u);
    }
}

TEST(Dpdfnet, AFailedInferenceGivesOneSilentHopAndRestartsTheState) {
    FakeOnnx onnx = FakeOnnx::valid();
    int runs = 0;
    onnx.run = [&](std::vector<Tensor> in) -> Result<std::vector<Tensor>> {
        // Only the third run fails; the runs after it answer normally again, so recovery can be
        // seen.
        if (++runs == 3) return Result<std::vector<Tensor>>::failure("run failed");
        return FakeOnnx::identity(std::move(in));
    };
    auto d = denoiser_over(onnx);
    run(*d, tone_frame(0));
    run(*d, tone_frame(1));
    const Frame failed = run(*d, tone_frame(2));
    // Only the overlap tail of the frame before: x1 · w[480 + i]².
    for (std::size_t i = 0; i < 480; ++i) {
        // The second half of the window, since the tail is the later half of the previous run's
        // output.
        const float w = d->window()[480 + i];
        ASSERT_NEAR(failed[i], tone_frame(1)[i] * w * w, 2e-5f) << i;
    }
    const Frame after = run(*d, tone_frame(3));  // the fourth run starts from the initial state
    // The two good runs had raised the state by 2. The failure discards that, and the next run
    // sees the initial values again.
    EXPECT_EQ(onnx.states_seen[3], onnx.states_seen[0]);
    // The input history survives the failure: the fourth run covers frames 2 and 3, and its first
    // half is frame 2 weighted by w[i]². The tail that would complete the weight to 1 is missing,
    // because the failed run left none.
    for (std::size_t i = 0; i < 480; ++i) {
        const float w = d->window()[i];
        ASSERT_NEAR(after[i], tone_frame(2)[i] * w * w, 2e-5f) << i;
    }
}

TEST(Dpdfnet, AnEnhancedSpectrumThatIsNotFiniteFloatsIsSilence) {
    struct Case {
        const char* what;
        std::function<void(Tensor&)> spoil;
    };
    // A full spectrum has 481 * 2 = 962 values, so 961 is short by just one.
    const Case cases[] = {
        {"one NaN", [](Tensor& t) { t.values[77] = std::numeric_limits<float>::quiet_NaN(); }},
        {"an infinity", [](Tensor& t) { t.values[0] = std::numeric_limits<float>::infinity(); }},
        {"too short", [](Tensor& t) { t.values.resize(961); }},
        {"another type", [](Tensor& t) { t.type = ElementType::F64; }},
    };
    for (const Case& c : cases) {
        FakeOnnx onnx = FakeOnnx::valid();
        int runs = 0;
        onnx.run = [&](std::vector<Tensor> in) -> Result<std::vector<Tensor>> {
            auto out = FakeOnnx::identity(std::move(in));
            // Only the spectrum of the second run is spoiled; the state returned beside it stays
            // good.
            if (++runs == 2) c.spoil((*out)[0]);
            return out;
        };
        auto d = denoiser_over(onnx);
        run(*d, tone_frame(0));
        const Frame spoiled = run(*d, tone_frame(1));  // only the tail of the frame before, never a burst
        for (std::size_t i = 0; i < 480; ++i) {
            // Same expectation as for a failed run: the spoiled spectrum adds nothing, and only
            // the tail of the run before is heard.
            const float w = d->window()[480 + i];
            ASSERT_NEAR(spoiled[i], tone_frame(0)[i] * w * w, 2e-5f) << c.what << " " << i;
        }
        run(*d, tone_frame(2));
        // Here the state is not restarted, unlike after a failed run: the third run sees both
        // additions, -1.5 + 2 = 0.5.
        EXPECT_FLOAT_EQ(onnx.states_seen[2][0], -1.5f + 2.0f) << c.what;  // output 1 was kept
    }
}

TEST(Dpdfnet, TheProcessModelIsMissingAndSaysSoEveryTime) {
    auto first = dsp::create_model_denoiser(0, 0.0f);
    // Asked twice, since the first failure must not change what a later call reports.
    auto second = dsp::create_model_denoiser(0, 0.0f);
    ASSERT_FALSE(first);
    ASSERT_FALSE(second);
    EXPECT_EQ(first.error(), dsp::inference::kNoInferenceEngine);
    EXPECT_EQ(second.error(), first.error());
    EXPECT_TRUE(dsp::dpdfnet_model_bytes().empty());
}

// A runtime whose instances answer from a script, and remember their parameters.
struct FakeDeepFilter final : dsp::DeepFilterRuntime {
    // Called for each processed frame, so it must be set before the first one; a test that only
    // creates the denoiser can leave it empty.
    std::function<Result<float>(std::span<const float>, std::span<float>)> frame;
    // Empty until create is called, so a value here also proves that the call was made.
    std::optional<dsp::DeepFilterParams> params;
    Result<std::unique_ptr<dsp::DeepFilterInstance>> create(const dsp::DeepFilterParams& p) override {
        params = p;
        struct Instance final : dsp::DeepFilterInstance {
            explicit Instance(FakeDeepFilter& r) : runtime(r) {}
            Result<float> process(std::span<const float> in, std::span<float> out) override { return runtime.frame(in, out); }
            // Instances call back into the runtime, which therefore has to outlive them.
            FakeDeepFilter& runtime;
        };
        return std::unique_ptr<dsp::DeepFilterInstance>(std::make_unique<Instance>(*this));
    }
};

TEST(DeepFilter, BuildsTheRuntimeWithTheStagesParameters) {
    FakeDeepFilter runtime;
    // The three numbers are the lower threshold, the upper ERB threshold and the upper filter
    // threshold, in that order. The stage fills in the other parameters checked below itself.
    auto d = dsp::create_deep_filter_denoiser(runtime, -15.0f, 30.0f, 20.0f);
    ASSERT_TRUE(d);
    ASSERT_TRUE(runtime.params);
    EXPECT_EQ(runtime.params->channels, 1u);
    EXPECT_FALSE(runtime.params->post_filter);
    EXPECT_FLOAT_EQ(runtime.params->post_filter_beta, 0.02f);
    EXPECT_FLOAT_EQ(runtime.params->attenuation_limit_db, 100.0f);
    EXPECT_FLOAT_EQ(runtime.params->min_threshold_db, -15.0f);
    EXPECT_FLOAT_EQ(runtime.params->erb_max_threshold_db, 30.0f);
    EXPECT_FLOAT_EQ(runtime.params->filter_max_threshold_db, 20.0f);
    EXPECT_EQ(runtime.params->mask_reduction, 2);

    // The runtime of this build loads exactly when the build has the weights.
    auto built = dsp::create_deep_filter_denoiser(-15.0f, 30.0f, 30.0f);
    if (dsp::built_in_deep_filter_files()) {
        EXPECT_TRUE(built) << built.error();
    } else {
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), dsp::kNoDeepFilterRuntime);
    }
}

TEST(DeepFilter, AFailedFrameIsSilenceAndOnlyTheFirstFailureIsLogged) {
    auto& logs = Logs::get();
    // The log is shared with the other tests, and an earlier line would upset the count of one
    // below.
    logs.clear();
    FakeDeepFilter runtime;
    int call = 0;
    runtime.frame = [&](std::span<const float> in, std::span<float> out) -> Result<float> {
        // The input is copied out before the failing answers too, so the buffer holds sound at
        // that moment and the silence must come from the stage.
        std::copy(in.begin(), in.end(), out.begin());
        switch (++call) {
        // The runtime reports success here, and the NaN among the samples alone has to make the
        // frame a failure.
        case 1: out[5] = std::numeric_limits<float>::quiet_NaN(); return 12.0f;
        case 2: return Result<float>::failure("runtime error two");
        case 3: return Result<float>::failure("runtime error three");
        default: return 12.0f;
        }
    };
    auto d = std::move(*dsp::create_deep_filter_denoiser(runtime, -15.0f, 30.0f, 20.0f));
    Frame in, out;
    in.fill(0.25f);
    for (int i = 0; i < 3; ++i) {
        // Starting from ones shows that the stage writes the silence itself.
        out.fill(1.0f);
        d->process(in, out);
        EXPECT_EQ(largest(out), 0.0f) << i;
    }
    // The fourth frame succeeds and passes through: earlier failures do not switch the stage off.
    d->process(in, out);
    EXPECT_EQ(out[0], 0.25f);

    EXPECT_EQ(d->failures(), 3u);
    // The last error follows each failure, while the single log line keeps the first one, from the
    // NaN frame.
    EXPECT_EQ(d->last_error(), "runtime error three");
    const auto lines = logs.with_message("DeepFilterNet3 failed on a frame, which is silence");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Warn);
    EXPECT_EQ(lines[0].field("error"), "not a number");
}

}  // namespace
}  // namespace tsn
