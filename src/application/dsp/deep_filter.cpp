/*
 * Puts a DeepFilterNet3 instance behind the ModelDenoiser interface and turns a failed frame into
 * silence, so that the caller of process gets no error to handle. The factory functions hand the
 * three thresholds to a runtime and wrap the instance it makes.
 */
#include "application/dsp/deep_filter.hpp"

#include "application/dsp/deep_filter_net.hpp"

#include "infrastructure/log/log.hpp"

#include <algorithm>
#include <cmath>

namespace tsn::dsp {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::dsp::deep_filter";

}  // namespace

DeepFilterRuntime& deep_filter_runtime() { return built_in_deep_filter_runtime(); }

void DeepFilterDenoiser::process(std::span<const float, kModelFrameSize> input, std::span<float, kModelFrameSize> output) {
    auto answer = runtime_->process(input, output);
    // Gathers both kinds of failure, an error from the runtime and a not-finite output, so that
    // they share the handling below.
    std::optional<std::string> error;
    if (!answer)
        error = answer.error();
    else if (!std::all_of(output.begin(), output.end(), [](float x) { return std::isfinite(x); }))
        error = "not a number";
    if (!error) return;

    // Tested before the count goes up, so it holds for the first failure alone; later ones show in
    // failures() and last_error().
    if (failures_ == 0)
        TSN_WARN_F(kTarget, (log::Fields{{"error", *error}}), "DeepFilterNet3 failed on a frame, which is silence");
    ++failures_;
    last_error_ = std::move(error);
    // Clears the whole frame, since a failed run may have left part of a result in it.
    std::fill(output.begin(), output.end(), 0.0f);
}

records::Result<std::unique_ptr<DeepFilterDenoiser>> create_deep_filter_denoiser(
    DeepFilterRuntime& runtime, float min_threshold_db, float erb_max_threshold_db, float filter_max_threshold_db) {
    // The other parameters keep their defaults: one channel, no post filter and an attenuation
    // limit of 100 dB, which DeepFilterNet3 treats as no limit.
    DeepFilterParams params;
    params.min_threshold_db = min_threshold_db;
    params.erb_max_threshold_db = erb_max_threshold_db;
    params.filter_max_threshold_db = filter_max_threshold_db;
    auto instance = runtime.create(params);
    if (!instance) return records::Result<std::unique_ptr<DeepFilterDenoiser>>::failure(instance.error());
    return std::make_unique<DeepFilterDenoiser>(std::move(*instance));
}

records::Result<std::unique_ptr<DeepFilterDenoiser>> create_deep_filter_denoiser(
    float min_threshold_db, float erb_max_threshold_db, float filter_max_threshold_db) {
    return create_deep_filter_denoiser(deep_filter_runtime(), min_threshold_db, erb_max_threshold_db,
                                       filter_max_threshold_db);
}

}  // namespace tsn::dsp
