#pragma once
// The standard denoiser: RNNoise 0.1, one 480-sample frame at a time in 16-bit scale (full scale
// 32768), answering the frame's voice probability (0 to 1).
//
//   auto denoiser = StandardDenoiser::create();     // none when it cannot be built
//   float p = denoiser->process(out, in);           // out may be in
//
// Creating one is slow (not on a real-time thread); processing never allocates or waits.

#include "application/dsp/rnnoise.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

namespace tsn::dsp {

class StandardDenoiser {
public:
    static constexpr std::size_t kFrame = 480;

    static std::optional<StandardDenoiser> create();

    StandardDenoiser(StandardDenoiser&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    StandardDenoiser& operator=(StandardDenoiser&& other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~StandardDenoiser();

    float process(std::span<float, kFrame> out, std::span<const float, kFrame> in) {
        return rnnoise1::rnnoise_process_frame(state_, out.data(), in.data());
    }

private:
    explicit StandardDenoiser(rnnoise1::DenoiseState* state) : state_(state) {}
    rnnoise1::DenoiseState* state_;
};

}  // namespace tsn::dsp
