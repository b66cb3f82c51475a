/*
 * Computes one loudness figure for a stereo signal. Each frame passes through two filters per
 * channel, and its squared output is summed into 100 ms blocks; four neighbouring blocks form a
 * window. Windows are then gated twice, first by a fixed level and then by one derived from the
 * survivors, and the rest are averaged as energy, not as decibels.
 */
#include "application/sound/loudness.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

namespace tsn::sound {
namespace {

// Second-order filter with coefficients already divided by a0. It remembers the last two inputs
// and outputs, so each channel and stage needs its own instance, fed in order.
struct Biquad {
    double b0, b1, b2, a1, a2;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    double run(double x) {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// High shelf of about +4 dB above about 1.68 kHz.
Biquad pre_filter(double fs) {
    const double k = std::tan(5284.078578647628 / fs);
    const double gh = 1.5848647011308556, gm = 1.2587209302325617, q = 0.7071752369554196;
    const double a0 = 1 + k / q + k * k;
    return Biquad{(gh + gm * k / q + k * k) / a0, 2 * (k * k - gh) / a0, (gh - gm * k / q + k * k) / a0,
                  2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
}

// High-pass at about 38 Hz.
Biquad high_pass(double fs) {
    const double k = std::tan(119.8061151453059 / fs);
    const double q = 0.5003270373238773;
    const double a0 = 1 + k / q + k * k;
    return Biquad{1, -2, 1, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
}

// Digital silence gives log10(0), minus infinity, which fails the -70 gate without a special case.
double loudness_of(double mean_square) { return 10 * std::log10(mean_square) - 0.691; }

}  // namespace

std::optional<float> measure_loudness(std::span<const float> samples, std::uint32_t sample_rate) {
    const double fs = sample_rate;
    const std::size_t frames = samples.size() / 2;
    if (frames == 0) return std::nullopt;
    std::size_t block = static_cast<std::size_t>(0.1 * fs);
    if (block == 0) block = 1;

    Biquad pre[2] = {pre_filter(fs), pre_filter(fs)};
    Biquad hp[2] = {high_pass(fs), high_pass(fs)};

    std::vector<double> blocks;
    blocks.reserve(frames / block);
    double block_sum = 0, total_sum = 0;
    std::size_t in_block = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        const double l = hp[0].run(pre[0].run(samples[2 * f]));
        const double r = hp[1].run(pre[1].run(samples[2 * f + 1]));
        const double sq = l * l + r * r;
        block_sum += sq;
        total_sum += sq;
        if (++in_block == block) {
            blocks.push_back(block_sum / static_cast<double>(block));
            block_sum = 0;
            in_block = 0;
        }
    }

    std::vector<double> windows;
    // Under 400 ms the whole signal is the one window. Otherwise at least four blocks exist, so
    // size() - 3 cannot wrap; ten blocks give seven overlapping windows. A partial last block is
    // left out.
    if (frames < 4 * block) {
        windows.push_back(total_sum / static_cast<double>(frames));
    } else {
        windows.reserve(blocks.size() - 3);
        for (std::size_t i = 0; i + 3 < blocks.size(); ++i)
            windows.push_back((blocks[i] + blocks[i + 1] + blocks[i + 2] + blocks[i + 3]) / 4);
    }

    double sum = 0;
    std::size_t kept = 0;
    for (double z : windows)
        if (loudness_of(z) > -70) {
            sum += z;
            ++kept;
        }
    if (kept == 0) return std::nullopt;

    const double relative = loudness_of(sum / static_cast<double>(kept)) - 10;
    double gated_sum = 0;
    std::size_t gated = 0;
    for (double z : windows) {
        const double lz = loudness_of(z);
        // At least one window passes: the loudest is no quieter than the mean, which lies 10 above
        // the threshold. The division below therefore has a non-zero count.
        if (lz > -70 && lz > relative) {
            gated_sum += z;
            ++gated;
        }
    }
    return static_cast<float>(loudness_of(gated_sum / static_cast<double>(gated)));
}

}  // namespace tsn::sound
