/*
 * Lowers the sample rate by three with a windowed-sinc filter whose taps are computed once and
 * shared. process keeps the latest inputs in a doubled ring, so each output is one straight dot
 * product, and carries ring position and phase over between calls.
 */
#include "application/dsp/decimate.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tsn::dsp {

namespace {

// Modified Bessel function of the first kind, order 0 (power series).
double bessel_i0(double x) {
    // Each term is the last one times q / k², so no factorial is computed. For x = 2, q is 1 and
    // the terms run 1, 1, 0.25, 0.028.
    double sum = 1.0, term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k < 200; ++k) {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

std::array<float, Decimator::kTaps> make_taps() {
    // twice_fc is 2 * 7500 / 48000 = 0.3125.
    constexpr double beta = 8.0, twice_fc = 0.3125;
    constexpr int centre = 81;
    std::array<double, Decimator::kTaps> h{};
    double sum = 0.0;
    for (int k = 0; k < static_cast<int>(Decimator::kTaps); ++k) {
        const double r = static_cast<double>(k - centre) / centre;
        const double w = bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / bessel_i0(beta);
        const double x = twice_fc * (k - centre);
        const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        h[k] = w * twice_fc * sinc;
        sum += h[k];
    }
    std::array<float, Decimator::kTaps> out{};
    // Dividing by the sum gives a constant input a gain of 1.
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = static_cast<float>(h[k] / sum);
    return out;
}

}  // namespace

const std::array<float, Decimator::kTaps>& Decimator::taps() {
    static const std::array<float, kTaps> t = make_taps();
    return t;
}

std::size_t Decimator::process(const float* input, std::size_t count, float* output, std::size_t capacity) {
    const float* h = taps().data();
    std::size_t written = 0;
    for (std::size_t i = 0; i < count; ++i) {
        float x = input[i];
        // One not-finite sample would otherwise spoil the sums for as long as it stays in the
        // history.
        if (!std::isfinite(x)) x = 0.0f;
        history_[position_] = x;
        // The second copy keeps the latest 163 samples contiguous. After a write to slot 5,
        // position_ is 6 and the run is slots 6 to 168, where 168 holds the newest.
        history_[position_ + kTaps] = x;
        position_ = position_ + 1 == kTaps ? 0 : position_ + 1;
        if (countdown_ > 0) {
            --countdown_;
            continue;
        }
        if (written < capacity) {
            const float* run = history_.data() + position_;  // the 163 latest, oldest first
            float acc = 0.0f;
#pragma omp simd reduction(+ : acc)
            for (std::size_t k = 0; k < kTaps; ++k) acc += h[k] * run[k];
            output[written++] = acc;
        }
        countdown_ = 2;
    }
    return written;
}

}  // namespace tsn::dsp
