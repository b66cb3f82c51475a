#pragma once
// 48000 Hz mono to 16000 Hz for the voice detector: a 163-tap Kaiser-windowed (β = 8) sinc
// low-pass at 7500 Hz, one output for every third input (the first input gives the first output).
//
//   Decimator d;
//   std::size_t n = d.process(frame48k, out16k, capacity);   // 480 in → 160 out
//
// No allocation; not-finite input counts as 0.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tsn::dsp {

class Decimator {
public:
    static constexpr std::size_t kTaps = 163;

    // The filter taps, scaled to sum to 1.
    static const std::array<float, kTaps>& taps();

    Decimator() { taps(); }  // builds the shared taps off the real-time path

    // Answers the 16000 Hz samples written (at most `capacity`). The countdown runs on while the
    // output is full, so the decimation phase never slips.
    std::size_t process(const float* input, std::size_t count, float* output, std::size_t capacity);
    std::size_t process(std::span<const float> input, std::span<float> output) {
        return process(input.data(), input.size(), output.data(), output.size());
    }

private:
    std::array<float, 2 * kTaps> history_{};  // each sample at i and i + 163
    std::uint64_t position_ = 0;
    std::uint64_t countdown_ = 0;
};

}  // namespace tsn::dsp
