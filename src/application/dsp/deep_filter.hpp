#pragma once
// The denoiser of the "advanced" mode: the DeepFilterNet3 model run by our own runtime
// (deep_filter_net.hpp), one channel at 48000 Hz, one 480-sample frame per call.
//
//   auto denoiser = create_deep_filter_denoiser(-15.0f, 30.0f, 20.0f);   // or the runtime's error
//   (*denoiser)->process(in, out);
//
// A frame that fails (a runtime error, or a result that is not finite) comes out as silence;
// only the first failure of a denoiser is logged. A build without the model's weights refuses to
// load it (kNoDeepFilterRuntime), so the mode falls back.

#include "application/dsp/model_worker.hpp"
#include "records/codec.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tsn::dsp {

struct DeepFilterParams {
    std::size_t channels = 1;
    bool post_filter = false;
    float post_filter_beta = 0.02f;
    float attenuation_limit_db = 100.0f;
    float min_threshold_db = -15.0f;
    float erb_max_threshold_db = 30.0f;
    float filter_max_threshold_db = 20.0f;
    int mask_reduction = 2;  // across channels
};

// One instance of the runtime over its built-in model; its recurrent and look-ahead state
// carries over from frame to frame.
class DeepFilterInstance {
public:
    virtual ~DeepFilterInstance() = default;
    // One frame per channel, noisy in, enhanced out: the signal-to-noise estimate or the error.
    virtual records::Result<float> process(std::span<const float> noisy, std::span<float> enhanced) = 0;
};

class DeepFilterRuntime {
public:
    virtual ~DeepFilterRuntime() = default;
    // Loads the built-in DeepFilterNet3 model and makes an instance with the parameters.
    virtual records::Result<std::unique_ptr<DeepFilterInstance>> create(const DeepFilterParams& params) = 0;
};

inline constexpr const char* kNoDeepFilterRuntime = "no DeepFilterNet runtime is built into this program";

// The runtime of this build: over the built-in weights, or refusing with kNoDeepFilterRuntime
// when the build has none.
DeepFilterRuntime& deep_filter_runtime();

class DeepFilterDenoiser final : public ModelDenoiser {
public:
    explicit DeepFilterDenoiser(std::unique_ptr<DeepFilterInstance> runtime) : runtime_(std::move(runtime)) {}

    void process(std::span<const float, kModelFrameSize> input, std::span<float, kModelFrameSize> output) override;

    std::uint64_t failures() const { return failures_; }
    const std::optional<std::string>& last_error() const { return last_error_; }

private:
    std::unique_ptr<DeepFilterInstance> runtime_;
    std::optional<std::string> last_error_;
    std::uint64_t failures_ = 0;
};

// The three thresholds in dB; the runtime's error as text.
records::Result<std::unique_ptr<DeepFilterDenoiser>> create_deep_filter_denoiser(
    DeepFilterRuntime& runtime, float min_threshold_db, float erb_max_threshold_db, float filter_max_threshold_db);
records::Result<std::unique_ptr<DeepFilterDenoiser>> create_deep_filter_denoiser(
    float min_threshold_db, float erb_max_threshold_db, float filter_max_threshold_db);

}  // namespace tsn::dsp
