#pragma once
// Test signals and measurements shared by the signal-block tests.

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace tsn::dsp::test {

inline std::vector<float> sine(double freq, double rate, std::size_t frames, double amplitude = 1.0,
                               std::size_t channels = 1) {
    std::vector<float> v(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < channels; ++c)
            v[i * channels + c] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * i / rate));
    return v;
}

// Amplitude of the component at freq in x[first, last) (one channel of `channels`): projection
// under a Hann window, so that tones far from freq leak very little.
inline double amplitude_at(const std::vector<float>& x, double freq, double rate, std::size_t first,
                           std::size_t last, std::size_t channels = 1, std::size_t channel = 0) {
    double s = 0.0, c = 0.0, wsum = 0.0;
    const double n = static_cast<double>(last - first);
    for (std::size_t i = first; i < last; ++i) {
        const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (i - first + 0.5) / n);
        const double w = 2.0 * std::numbers::pi * freq * i / rate;
        const double v = x[i * channels + channel] * hann;
        s += v * std::sin(w);
        c += v * std::cos(w);
        wsum += hann;
    }
    return 2.0 * std::sqrt(s * s + c * c) / wsum;
}

inline double rms(const std::vector<float>& x, std::size_t first, std::size_t last) {
    double sum = 0.0;
    for (std::size_t i = first; i < last; ++i) sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(last - first));
}

inline double db(double ratio) { return 20.0 * std::log10(ratio); }

}  // namespace tsn::dsp::test
