#pragma once
// The denoiser of the "maximum" mode: the DPDFNet model ("dpdfnet2_48khz_hr") run by the
// inference engine, framed by a 960-point STFT with a hop of 480 and a Vorbis window.
//
//   auto denoiser = create_model_denoiser(0, 0.0f);     // or the error that stopped the model
//   (*denoiser)->process(in, out);                     // consecutive 480-sample frames
//
// The model gets the raw complex spectrum of the windowed frame ([1, 1, 481, 2]) and a recurrent
// state vector, and answers the enhanced spectrum and the next state; the feature normalisation
// lives in that state, which starts from two lists in the model's metadata. The output of a call
// is the synthesis of the hop that entered one call earlier (10 ms more delay).
//
// The model is read, checked and optimised once per process and shared; a failed build is kept
// and answered again, never retried. A failed inference gives one silent spectrum and restarts
// the recurrent state; a result that is not 962 finite floats gives a silent spectrum.

#include "application/dsp/inference.hpp"
#include "application/dsp/model_worker.hpp"
#include "records/codec.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tsn::dsp {

inline constexpr std::size_t kDpdfnetFft = 960;
inline constexpr std::size_t kDpdfnetHop = 480;
inline constexpr std::size_t kDpdfnetBins = kDpdfnetFft / 2 + 1;
inline constexpr const char* kDpdfnetWrongModel = "the model is not the one this code expects";
inline constexpr std::string_view kMetadataPrefix = "onnx.metadata_props.";

struct DpdfnetModel {
    std::shared_ptr<const inference::Plan> plan;
    std::vector<float> initial_state;  // "erb_norm_init", "spec_norm_init", then zeros
};

// The model file compiled into the program; empty in this build, which has no model file.
std::span<const std::uint8_t> dpdfnet_model_bytes();

// Metadata entries by key (read as the property "onnx.metadata_props." + key).
records::Result<std::string> metadata_text(const inference::Model& model, std::string_view key);
records::Result<std::uint64_t> metadata_count(const inference::Model& model, std::string_view key);
records::Result<std::vector<float>> metadata_floats(const inference::Model& model, std::string_view key);

// Reads, checks and optimises the model; the first failure's text.
records::Result<std::shared_ptr<const DpdfnetModel>> read_dpdfnet_config(inference::InferenceEngine& engine,
                                                                          std::span<const std::uint8_t> bytes);

// The process's model (built on first use from the compiled-in bytes), or the error that stopped it.
const records::Result<std::shared_ptr<const DpdfnetModel>>& init_dpdfnet_model();

// A fresh recurrent-state tensor holding the model's initial state.
inference::Tensor dpdfnet_initial_state(const DpdfnetModel& model);

class DpdfnetDenoiser final : public ModelDenoiser {
public:
    static records::Result<std::unique_ptr<DpdfnetDenoiser>> create(std::shared_ptr<const DpdfnetModel> model);
    ~DpdfnetDenoiser() override;

    void process(std::span<const float, kModelFrameSize> input, std::span<float, kModelFrameSize> output) override;

    const std::array<float, kDpdfnetFft>& window() const { return window_; }

private:
    struct Transforms;
    DpdfnetDenoiser() = default;

    std::shared_ptr<const DpdfnetModel> model_;
    std::unique_ptr<inference::RunState> run_state_;
    inference::Tensor state_;
    std::array<float, kDpdfnetFft> window_{};
    std::array<float, kDpdfnetFft> analysis_{};
    std::array<float, kDpdfnetFft> transform_input_{};
    std::array<float, 2 * kDpdfnetBins> spectrum_{};  // real, imaginary per bin
    std::array<float, kDpdfnetFft> inverse_{};
    std::array<float, kDpdfnetHop> overlap_{};
    std::unique_ptr<Transforms> transforms_;
};

// A denoiser over the process's model. The attenuation-limit switch is always off here and
// changes nothing.
records::Result<std::unique_ptr<DpdfnetDenoiser>> create_model_denoiser(std::uint32_t limit_on, float limit_db);

}  // namespace tsn::dsp
