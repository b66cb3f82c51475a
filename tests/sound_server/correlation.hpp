#pragma once
// Signal helpers of the sound-server tests: raw float files, mono mixes and where a reference
// signal turns up in a recording (normalised cross-correlation).

#include "sound/fixtures.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

namespace sound_server_test {

inline std::vector<float> read_raw(const std::filesystem::path& path) {
    const auto bytes = tsn::sound::testing::read_bytes(path);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

inline std::vector<double> mono(const std::vector<float>& interleaved, std::size_t channels) {
    std::vector<double> out(interleaved.size() / channels);
    for (std::size_t i = 0; i < out.size(); ++i) {
        double sum = 0;
        for (std::size_t c = 0; c < channels; ++c) sum += interleaved[i * channels + c];
        out[i] = sum / static_cast<double>(channels);
    }
    return out;
}

// Takes out the server's 440 Hz microphone tone (a narrow notch).
inline std::vector<double> without_tone(std::vector<double> x) {
    const double w0 = 2 * M_PI * 440.0 / 48000.0, alpha = std::sin(w0) / (2 * 30.0), a0 = 1 + alpha;
    const double b0 = 1 / a0, b1 = -2 * std::cos(w0) / a0, b2 = 1 / a0, a1 = b1, a2 = (1 - alpha) / a0;
    double s1 = 0, s2 = 0;
    for (double& v : x) {
        const double y = b0 * v + s1;
        s1 = b1 * v - a1 * y + s2;
        s2 = b2 * v - a2 * y;
        v = y;
    }
    return x;
}

// The runs of exact zeros in x[from, to), in frames: the longest, the one that ends at `to`, and
// how many last `counted` frames (5 ms at 48 kHz) or more. Beside a poor match it tells a
// dropout from a changed signal.
struct Silence {
    std::size_t longest = 0;
    std::size_t trailing = 0;
    std::size_t count = 0;
};
template <class T>
Silence silence_in(const std::vector<T>& x, std::size_t from = 0, std::size_t to = SIZE_MAX, std::size_t counted = 240) {
    to = std::min(to, x.size());
    Silence s;
    std::size_t run = 0;
    for (std::size_t i = from; i < to; ++i) {
        if (x[i] == T{0}) {
            ++run;
            s.longest = std::max(s.longest, run);
            if (run == counted) ++s.count;
        } else {
            run = 0;
        }
    }
    s.trailing = run;
    return s;
}

// In-place radix-2 transform; `inverse` leaves the result unscaled.
inline void fft(std::vector<std::complex<double>>& a, bool inverse) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = 2 * M_PI / static_cast<double>(len) * (inverse ? 1 : -1);
        const std::complex<double> w(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> wk(1);
            for (std::size_t k = 0; k < len / 2; ++k, wk *= w) {
                const auto u = a[i + k], v = a[i + k + len / 2] * wk;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// The best normalised cross-correlation of `reference` anywhere in `signal`.
inline double best_correlation(const std::vector<double>& signal, const std::vector<double>& reference) {
    std::size_t n = 1;
    while (n < signal.size() + reference.size()) n <<= 1;
    std::vector<std::complex<double>> s(n), r(n);
    std::copy(signal.begin(), signal.end(), s.begin());
    std::copy(reference.begin(), reference.end(), r.begin());
    fft(s, false);
    fft(r, false);
    for (std::size_t i = 0; i < n; ++i) s[i] *= std::conj(r[i]);
    fft(s, true);
    double ref_energy = 0;
    for (double x : reference) ref_energy += x * x;
    std::vector<double> prefix(signal.size() + 1, 0.0);
    for (std::size_t i = 0; i < signal.size(); ++i) prefix[i + 1] = prefix[i] + signal[i] * signal[i];
    double best = 0;
    for (std::size_t lag = 0; lag + reference.size() <= signal.size(); ++lag) {
        const double energy = prefix[lag + reference.size()] - prefix[lag];
        if (energy > 1e-9) best = std::max(best, s[lag].real() / static_cast<double>(n) / std::sqrt(energy * ref_energy));
    }
    return best;
}

// How well the pieces of `reference` (`piece` samples each; quiet ones left out) turn up in
// `signal`: the median of their best correlations, and the median of their time-reversed
// copies' as the control. A dropout in the recording spoils only the pieces it falls in.
struct PieceMatch {
    double match = 0;
    double control = 0;
    // Speech is heard when it matches this much better than played backwards: reversed speech
    // is speech-like and scores about 0.3 against any speech.
    bool above_control() const { return match > control + 0.2; }
};
// Each piece looked for only in `where(at)`: the part of the signal where the piece from frame
// `at` of the reference should be.
template <class Where>
PieceMatch piece_match(const std::vector<double>& reference, std::size_t piece, Where where) {
    double total = 0;
    for (double x : reference) total += x * x;
    const double mean_piece_energy = total / static_cast<double>(std::max<std::size_t>(1, reference.size() / piece));
    std::vector<double> matches, controls;
    for (std::size_t at = 0; at + piece <= reference.size(); at += piece) {
        std::vector<double> part(reference.begin() + static_cast<std::ptrdiff_t>(at),
                                 reference.begin() + static_cast<std::ptrdiff_t>(at + piece));
        double energy = 0;
        for (double x : part) energy += x * x;
        if (energy < 0.25 * mean_piece_energy) continue;
        decltype(auto) signal = where(at);
        matches.push_back(best_correlation(signal, part));
        controls.push_back(best_correlation(signal, std::vector<double>(part.rbegin(), part.rend())));
    }
    auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    return {median(matches), median(controls)};
}

inline PieceMatch piece_match(const std::vector<double>& signal, const std::vector<double>& reference, std::size_t piece) {
    return piece_match(reference, piece, [&](std::size_t) -> const std::vector<double>& { return signal; });
}

}  // namespace sound_server_test
