#pragma once
// The Silero voice-activity network (16 kHz variant), evaluated by our own code: an STFT
// magnitude, four convolutions, an LSTM cell and a decoder, all on 32-bit floats.
//
//   auto parsed = parse_silero_blob(silero_embedded_blob());
//   SileroModel& model = std::get<SileroModel>(parsed);
//   float p = model.step(window);          // 512 samples at 16000 Hz → probability 0..1
//
// Weight blob, little-endian: "SVAD", u32 version 1, u32 tensor count 15, then per tensor u32
// rank, rank × u32 dimensions and the f32 values, in the order of `kSileroTensors`; nothing after.
// The build makes it from the network's ONNX file and compiles it in.
//
// `step` keeps the context, hidden and cell state between calls and never allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tsn::dsp {

struct SileroTensorSpec {
    std::string_view name;
    std::array<std::uint32_t, 3> shape;
    std::uint32_t rank;
};

inline constexpr std::array<SileroTensorSpec, 15> kSileroTensors = {{
    {"stft.forward_basis_buffer", {258, 1, 256}, 3},
    {"encoder.0.reparam_conv.weight", {128, 129, 3}, 3},
    {"encoder.0.reparam_conv.bias", {128}, 1},
    {"encoder.1.reparam_conv.weight", {64, 128, 3}, 3},
    {"encoder.1.reparam_conv.bias", {64}, 1},
    {"encoder.2.reparam_conv.weight", {64, 64, 3}, 3},
    {"encoder.2.reparam_conv.bias", {64}, 1},
    {"encoder.3.reparam_conv.weight", {128, 64, 3}, 3},
    {"encoder.3.reparam_conv.bias", {128}, 1},
    {"decoder.rnn.weight_ih", {512, 128}, 2},
    {"decoder.rnn.weight_hh", {512, 128}, 2},
    {"decoder.rnn.bias_ih", {512}, 1},
    {"decoder.rnn.bias_hh", {512}, 1},
    {"decoder.decoder.2.weight", {1, 128, 1}, 3},
    {"decoder.decoder.2.bias", {1}, 1},
}};

inline constexpr std::size_t kSileroBlobSize = 1238720;

// The blob compiled into the program.
std::span<const std::uint8_t> silero_embedded_blob();

struct WeightBlobError {
    enum class Kind { BadHeader, Truncated, BadShape, NonFinite, TrailingBytes };
    Kind kind;
    std::string_view tensor;  // the tensor at fault; empty for BadHeader and TrailingBytes

    std::string message() const;
    bool operator==(const WeightBlobError&) const = default;
};

class SileroModel {
public:
    static constexpr std::size_t kWindow = 512;   // new samples per step
    static constexpr std::size_t kContext = 64;
    static constexpr std::size_t kBins = 129;
    static constexpr std::size_t kFrames = 4;     // STFT frames of 256, hop 128
    static constexpr std::size_t kHidden = 128;

    struct Conv {
        std::vector<float> weight;  // out × in × 3
        std::vector<float> bias;    // out
        std::size_t in = 0, out = 0, stride = 1;
    };

    // One network step over 512 samples at 16000 Hz (not-finite samples count as 0). A state
    // that turns not finite resets the network and answers 0.
    float step(std::span<const float, kWindow> window);

    // Clears the context, hidden and cell state.
    void reset();

private:
    friend std::variant<SileroModel, WeightBlobError> parse_silero_blob(std::span<const std::uint8_t> blob);
    SileroModel() = default;

    std::vector<float> basis_;  // 258 × 256: rows 0..128 real, 129..257 imaginary parts
    std::array<Conv, 4> conv_;
    std::vector<float> lstm_weight_;  // 512 × 256: [weight_ih row | weight_hh row]
    std::vector<float> lstm_bias_;    // 512: bias_ih + bias_hh
    std::vector<float> decoder_weight_;  // 128
    float decoder_bias_ = 0.0f;

    std::array<float, kContext> context_{};
    std::array<float, 2 * kHidden> input_hidden_{};  // LSTM input x, then the hidden state
    std::array<float, kHidden> cell_{};

    // Scratch.
    std::array<float, 640> padded_{};
    std::vector<float> layer_a_, layer_b_, columns_;
    std::array<float, 4 * kHidden> gates_{};
};

// Checks the blob and builds the network from it, or answers the first fault.
std::variant<SileroModel, WeightBlobError> parse_silero_blob(std::span<const std::uint8_t> blob);

}  // namespace tsn::dsp
