/*
 * Converts audio between two fixed sample rates by weighing 256 input frames per output frame with
 * a windowed sinc. The taps are tabulated once at construction, and each output blends four table
 * rows into the kernel for its exact position. A caller fills the input chunk, calls process and
 * then empties the chunk itself. Between calls the last 256 input frames of each channel and the
 * position of the next output carry over, so chunks must come in stream order. That position is
 * whole frames plus an integer remainder, so no rounding error builds up.
 */
#include "application/dsp/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tsn::dsp {

namespace {

constexpr std::size_t kTaps = Resampler::kSincLength;
constexpr std::size_t kPhases = Resampler::kOversampling;
// The phase in process runs from 0 to 255 and its cubic reads phase − 1 to phase + 2, so rows for
// −1 to 257 must exist: 259.
constexpr std::size_t kRows = kPhases + 3;  // phases −1 .. kPhases + 1
constexpr std::size_t kHalf = kTaps / 2;
constexpr double kMaxRatio = 64.0;

// Blackman-Harris window at u in [0, 1], squared.
double blackman_harris_squared(double u) {
    constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
    const double w = 2.0 * std::numbers::pi * u;
    const double bh = a0 - a1 * std::cos(w) + a2 * std::cos(2.0 * w) - a3 * std::cos(3.0 * w);
    return bh * bh;
}

// Windowed sinc at τ input samples from the centre, cutoff fc of the Nyquist frequency.
double kernel_at(double tau, double fc) {
    const double half = static_cast<double>(kHalf);
    // The window is periodic and would start again past its ends. Phases −1 and 257 do reach
    // beyond ±128, and tap 255 of phase 0 lies exactly on −128.
    if (tau <= -half || tau >= half) return 0.0;
    const double x = fc * tau;
    const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    return fc * sinc * blackman_harris_squared((tau + half) / static_cast<double>(kTaps));
}

}  // namespace

Resampler::Made Resampler::create(std::uint32_t input_rate, std::uint32_t output_rate, std::size_t channels) {
    Made made;
    if (input_rate == 0 || output_rate == 0) {
        made.error = "Failed to create resampler: sample rates must be above zero";
        return made;
    }
    const double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
    if (ratio > kMaxRatio || ratio < 1.0 / kMaxRatio) {
        made.error = "Failed to create resampler: the ratio " + std::to_string(ratio) + " is out of range";
        return made;
    }
    if (input_rate == output_rate) return made;
    // The constructor is private, so std::make_unique could not call it.
    made.resampler.reset(new Resampler(input_rate, output_rate, channels == 0 ? 1 : channels));
    return made;
}

// Converting down lowers the cutoff to stay under the output's Nyquist frequency: 48000 to 16000
// gives about 0.316 of 24000 Hz, or 7.6 kHz. The cutoff and the output size are computed from
// ratio_, which must stay declared before them.
Resampler::Resampler(std::uint32_t input_rate, std::uint32_t output_rate, std::size_t channels)
    : in_rate_(input_rate),
      out_rate_(output_rate),
      channels_(channels),
      ratio_(static_cast<double>(output_rate) / static_cast<double>(input_rate)),
      cutoff_(ratio_ < 1.0 ? kCutoff * ratio_ : kCutoff),
      table_(kRows * kTaps),
      kernel_(kTaps),
      history_(channels * (kTaps + kChunkFrames)),
      input_(channels * kChunkFrames),
      output_(channels * static_cast<std::size_t>(std::floor(ratio_ * kChunkFrames + 10.0))) {
    build_table();
}

void Resampler::build_table() {
    // Row r holds the taps for phase p = r − 1: tap j weighs the input sample that lies
    // p / kPhases + (kHalf − 1) − j input samples before the output position.
    std::vector<double> raw(table_.size());
    double sum = 0.0;
    for (std::size_t r = 0; r < kRows; ++r) {
        const double p = static_cast<double>(r) - 1.0;
        for (std::size_t j = 0; j < kTaps; ++j) {
            const double tau = p / kPhases + static_cast<double>(kHalf - 1) - static_cast<double>(j);
            const double v = kernel_at(tau, cutoff_);
            raw[r * kTaps + j] = v;
            // Only phases 0 to 255 count, matching the divisor kPhases; phases −1, 256 and 257
            // repeat others shifted by one tap.
            if (r >= 1 && r <= kPhases) sum += v;
        }
    }
    // Unit gain at DC, averaged over the phases.
    const double scale = static_cast<double>(kPhases) / sum;
    for (std::size_t i = 0; i < raw.size(); ++i) table_[i] = static_cast<float>(raw[i] * scale);
}

std::size_t Resampler::output_delay() const {
    return static_cast<std::size_t>(static_cast<double>(kHalf) * ratio_);
}

std::size_t Resampler::append(const float* interleaved, std::size_t frames) {
    // Takes 0 frames once the chunk is full, until the caller clears it.
    const std::size_t take = std::min(frames, kChunkFrames - input_frames_);
    std::copy_n(interleaved, take * channels_, input_.data() + input_frames_ * channels_);
    input_frames_ += take;
    return take;
}

void Resampler::set_input_frames(std::size_t frames) { input_frames_ = std::min(frames, kChunkFrames); }

long Resampler::process(std::size_t channels) {
    if (input_frames_ < kChunkFrames || channels != channels_) return -1;

    // Outputs whose last tap lies in this chunk: positions whole + rem / out below kChunkFrames.
    const std::uint64_t out = out_rate_, in = in_rate_;
    // The ratio limit of 64 keeps next_whole_ below 64 between calls, so this unsigned subtraction
    // cannot wrap.
    const std::uint64_t left = kChunkFrames * out - static_cast<std::uint64_t>(next_whole_) * out - next_rem_;
    // Rounded up, since an output at position 0 counts too: the first chunk from 44100 to 48000
    // gives 12288000 / 44100 = 278.6, so 279 frames.
    const std::size_t count = static_cast<std::size_t>((left + in - 1) / in);
    if (count > output_capacity_frames()) return -1;

    const std::size_t stride = kTaps + kChunkFrames;
    for (std::size_t ch = 0; ch < channels_; ++ch) {
        float* h = history_.data() + ch * stride + kTaps;
        for (std::size_t i = 0; i < kChunkFrames; ++i) h[i] = input_[i * channels_ + ch];
    }

    const std::uint64_t step_whole = in / out, step_rem = in % out;
    float* kernel = kernel_.data();
    for (std::size_t k = 0; k < count; ++k) {
        // A remainder of 15900 at 48000 gives 84.8 table phases: phase 84 and u = 0.8.
        const std::uint64_t q = next_rem_ * kPhases;
        const std::size_t phase = static_cast<std::size_t>(q / out);
        const float u = static_cast<float>(static_cast<double>(q % out) / static_cast<double>(out));
        // Cubic (Lagrange) weights of the table phases phase − 1 .. phase + 2.
        const float c0 = -u * (u - 1.0f) * (u - 2.0f) / 6.0f;
        // At u = 0 the weights are 0, 1, 0, 0, so that table row is used unchanged.
        const float c1 = (u + 1.0f) * (u - 1.0f) * (u - 2.0f) / 2.0f;
        const float c2 = -(u + 1.0f) * u * (u - 2.0f) / 2.0f;
        const float c3 = (u + 1.0f) * u * (u - 1.0f) / 6.0f;
        const float* r0 = table_.data() + phase * kTaps;  // row of phase − 1
        const float* r1 = r0 + kTaps;
        const float* r2 = r1 + kTaps;
        const float* r3 = r2 + kTaps;
#pragma omp simd
        for (std::size_t j = 0; j < kTaps; ++j) kernel[j] = c0 * r0[j] + c1 * r1[j] + c2 * r2[j] + c3 * r3[j];

        // The last tap then falls on chunk frame next_whole_. At most that is frame 255, the end
        // of this channel's history.
        const std::size_t first = static_cast<std::size_t>(next_whole_) + 1;
        for (std::size_t ch = 0; ch < channels_; ++ch) {
            const float* x = history_.data() + ch * stride + first;
            float acc = 0.0f;
#pragma omp simd reduction(+ : acc)
            for (std::size_t j = 0; j < kTaps; ++j) acc += x[j] * kernel[j];
            output_[k * channels_ + ch] = acc;
        }

        next_whole_ += static_cast<std::int64_t>(step_whole);
        next_rem_ += step_rem;
        // Both terms are below out, so one carry is enough.
        if (next_rem_ >= out) {
            next_rem_ -= out;
            ++next_whole_;
        }
    }
    // Makes the position relative to the next chunk: after those 279 frames it is 256 + 15900 /
    // 48000, leaving 0 and 15900.
    next_whole_ -= static_cast<std::int64_t>(kChunkFrames);

    for (std::size_t ch = 0; ch < channels_; ++ch) {
        float* h = history_.data() + ch * stride;
        // The next call's first outputs reach back into these frames.
        std::copy_n(h + kChunkFrames, kTaps, h);
    }
    return static_cast<long>(count);
}

}  // namespace tsn::dsp
