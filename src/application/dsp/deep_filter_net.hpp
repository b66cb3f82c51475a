#pragma once
// Our streaming DeepFilterNet3: the encoder, the ERB decoder and the deep-filter decoder run one
// 480-sample frame at a time from the weights of the model's three OpenVINO IR graphs, with the
// STFT, the features, the stage choice by the SNR estimate, the ERB gains and the deep filter
// around them. The output is 3 frames (1440 samples) behind the input.
//
//   auto model = load_deep_filter_model(*built_in_deep_filter_files());  // parsed and packed once
//   auto net = DeepFilterNet3::create(*model, params);                  // all buffers made here
//   float lsnr = (*net)->process(in, out);                              // no allocation, lock or wait
//
// The weights are looked up by the Const layers' names in the .xml, which also gives their
// shapes and byte offsets in the .bin; a file that does not hold the expected tensors is refused.

#include "application/dsp/deep_filter.hpp"
#include "application/dsp/kernels.hpp"
#include "records/codec.hpp"

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tsn::dsp {

inline constexpr int kDfnFft = 960;
inline constexpr int kDfnHop = 480;
inline constexpr int kDfnBins = kDfnFft / 2 + 1;
inline constexpr int kDfnErbBands = 32;
inline constexpr int kDfnDfBins = 96;
inline constexpr int kDfnOrder = 5;
inline constexpr int kDfnChannels = 64;
inline constexpr int kDfnEmb = 512;
inline constexpr int kDfnHidden = 256;
inline constexpr int kDfnDelayFrames = 3;

// The six files of the model as bytes.
struct DeepFilterFiles {
    std::span<const std::uint8_t> enc_xml, enc_bin, erb_dec_xml, erb_dec_bin, df_dec_xml, df_dec_bin;
};

// The files built into this program, or none when it was built without them.
std::optional<DeepFilterFiles> built_in_deep_filter_files();

// The weights read from the files and packed for the kernels; shared by every instance.
struct DeepFilterModel;
records::Result<std::shared_ptr<const DeepFilterModel>> load_deep_filter_model(const DeepFilterFiles& files);

// What one step produced, for inspection. Maps are channels-last: [frequency][64].
struct DeepFilterTaps {
    std::array<float, kDfnErbBands> feat_erb{};
    std::array<float, 2 * kDfnDfBins> feat_spec{};  // real parts of bins 0..95, then imaginary
    std::array<float, 32 * kDfnChannels> e0{};
    std::array<float, 16 * kDfnChannels> e1{};
    std::array<float, 8 * kDfnChannels> e2{};
    std::array<float, 8 * kDfnChannels> e3{};
    std::array<float, kDfnEmb> emb{};
    std::array<float, kDfnDfBins * kDfnChannels> c0{};
    float lsnr = 0.0f;
    std::array<float, kDfnErbBands> m{};                // when the ERB decoder ran
    std::array<float, kDfnDfBins * 10> coefs{};         // [bin][2 * tap + (re, im)], when the deep filter ran
    float alpha = 0.0f;                                 // the deep-filter decoder's second output
    std::array<std::complex<float>, kDfnBins> spectrum{};  // the enhanced spectrum of frame n - 2
};

// The stage of one step.
enum class DeepFilterStage : std::uint8_t { Zero = 0, PassThrough = 1, ErbOnly = 2, ErbAndDeepFilter = 3 };

class DeepFilterNet3 final : public DeepFilterInstance {
public:
    // `isa` picks the kernels (the best this processor runs by default).
    static records::Result<std::unique_ptr<DeepFilterNet3>> create(std::shared_ptr<const DeepFilterModel> model,
                                                                   const DeepFilterParams& params,
                                                                   std::optional<kernels::Isa> isa = std::nullopt);
    ~DeepFilterNet3() override;

    // One 480-sample frame of one channel; answers the SNR estimate in dB.
    records::Result<float> process(std::span<const float> noisy, std::span<float> enhanced) override;

    // What the last step computed; `stage` is none when the step was skipped as silence.
    const DeepFilterTaps& taps() const;
    std::optional<DeepFilterStage> stage() const;
    kernels::Isa isa() const;

private:
    struct State;
    explicit DeepFilterNet3(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

// The runtime over the built-in files (it refuses with kNoDeepFilterRuntime when there are none).
DeepFilterRuntime& built_in_deep_filter_runtime();

}  // namespace tsn::dsp
