/*
 * Creates and destroys the RNNoise state a denoiser owns; a moved-from denoiser holds null and so
 * destroys nothing.
 */
#include "application/dsp/standard_denoiser.hpp"

namespace tsn::dsp {

std::optional<StandardDenoiser> StandardDenoiser::create() {
    auto* state = rnnoise1::rnnoise_create();
    if (!state) return std::nullopt;
    return StandardDenoiser(state);
}

StandardDenoiser::~StandardDenoiser() {
    if (state_) rnnoise1::rnnoise_destroy(state_);
}

}  // namespace tsn::dsp
