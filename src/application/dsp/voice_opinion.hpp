#pragma once
// A second opinion on whether the microphone carries speech: the Silero network over the
// microphone decimated from 48000 Hz to 16000 Hz. Every 512 decimated samples (32 ms) it gives a
// new probability; between steps the last one stands (0 before the first).
//
//   SileroVad vad = SileroVad::from_embedded();
//   float p = vad.voice_probability(frame48k);   // the noise filter passes 480 samples
//
// No allocation after construction; not-finite input counts as 0.

#include "application/dsp/decimate.hpp"
#include "application/dsp/silero.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace tsn::dsp {

class SileroVad {
public:
    // The detector over the weights compiled into the program.
    static SileroVad from_embedded();
    explicit SileroVad(SileroModel model) : model_(std::move(model)) {}

    // Decimates the frame, steps once per filled window and answers the last probability.
    float voice_probability(std::span<const float> frame);
    // One network step over 512 samples at 16000 Hz.
    float step(std::span<const float, SileroModel::kWindow> window) { return model_.step(window); }

    float last_probability() const { return last_probability_; }

private:
    SileroModel model_;
    std::array<float, SileroModel::kWindow> window_{};
    Decimator decimator_;
    std::uint64_t window_fill_ = 0;
    std::array<float, 160> decimated_{};
    float last_probability_ = 0.0f;
};

}  // namespace tsn::dsp
