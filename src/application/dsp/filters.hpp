#pragma once
// Small building blocks shared by the signal blocks: biquads, one-pole smoothing and gain ramps.
// All of them are plain values: no allocation, safe on real-time threads.

#include <cmath>

namespace tsn::dsp {

inline constexpr double kMixRate = 48000.0;

// Biquad in transposed direct form II with a0 normalised to 1:
//   y = b0·x + s1;  s1 ← b1·x − a1·y + s2;  s2 ← b2·x − a2·y
struct Biquad {
    float a1 = 0.0f, a2 = 0.0f;
    float s1 = 0.0f, s2 = 0.0f;
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f;

    static constexpr Biquad make(float b0, float b1, float b2, float a1, float a2) {
        Biquad q;
        q.b0 = b0;
        q.b1 = b1;
        q.b2 = b2;
        q.a1 = a1;
        q.a2 = a2;
        return q;
    }

    float process(float x) {
        const float y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        return y;
    }

    void clear() { s1 = s2 = 0.0f; }

    // |H(e^{jω})| of the coefficients, in double precision.
    double magnitude(double omega) const;
};

inline double Biquad::magnitude(double omega) const {
    const double c1 = std::cos(omega), s1v = std::sin(omega);
    const double c2 = std::cos(2.0 * omega), s2v = std::sin(2.0 * omega);
    const double nr = b0 + b1 * c1 + b2 * c2, ni = -(b1 * s1v + b2 * s2v);
    const double dr = 1.0 + a1 * c1 + a2 * c2, di = -(a1 * s1v + a2 * s2v);
    return std::sqrt((nr * nr + ni * ni) / (dr * dr + di * di));
}

// Step k of a one-pole smoother with time constant `seconds` at 48000 Hz:
// value ← value + (target − value) × k.
inline float smoothing_coefficient(double seconds) {
    return static_cast<float>(1.0 - std::exp(-1.0 / (seconds * kMixRate)));
}

// One per-sample step of a user gain towards its target: 1/240 of the difference, snapping to the
// target once within 0.0005. Answers the new gain.
inline float ramp_gain(float current, float target) {
    if (std::fabs(target - current) < 0.0005f) return target;
    return current + (target - current) / 240.0f;
}

}  // namespace tsn::dsp
