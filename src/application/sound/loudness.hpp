#pragma once
// Integrated loudness of two-channel audio: K-weighting, 100 ms blocks, 400 ms gating windows,
// an absolute gate at -70 LUFS and a relative gate 10 LU below.

#include <cstdint>
#include <optional>
#include <span>

namespace tsn::sound {

// `samples` are interleaved left/right (an odd last value is ignored). Nothing for silence,
// audio quieter than -70 LUFS in every window, or less than one frame.
std::optional<float> measure_loudness(std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace tsn::sound
