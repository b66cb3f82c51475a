/*
 * Turns the newest mono samples into 14 level bytes. SoundsSpectrum::analyze copies what the feed
 * gained since its read position, pushes it into the analyser's circular history and asks for band
 * levels, which window the whole history, transform it and sum bin powers between edges fixed at
 * construction. analyze answers only once set_enabled has switched it on.
 */
#include "application/dsp/spectrum.hpp"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>

namespace tsn::dsp {

namespace {

// Rounds half away from zero; negative and NaN give 0.
std::size_t round_to_bin(float v) {
    if (!(v > 0.0f)) return 0;
    return static_cast<std::size_t>(std::round(v));
}

}  // namespace

// Spaces the edges evenly in log frequency, then spreads crowded low ones. At 48000 Hz and size
// 2048 a bin is 23.4375 Hz, so the first two raw edges are 3 and 4; the gap of 3 lifts the second
// to 6.
std::array<std::size_t, kSpectrumBands + 1> spectrum_band_edges(float sample_rate, std::size_t size) {
    const std::size_t half = size / 2;
    const float bin = sample_rate / static_cast<float>(size);
    std::array<std::size_t, kSpectrumBands + 1> e{};
    std::array<std::size_t, kSpectrumBands + 1> raw{};
    for (std::size_t k = 0; k <= kSpectrumBands; ++k) {
        const float f = static_cast<float>(60.0 * std::pow(16000.0 / 60.0, static_cast<double>(k) / 14.0));
        raw[k] = round_to_bin(f / bin);
    }
    e[0] = raw[0] == 0 ? 1 : std::min(raw[0], half);
    // 42 is 14 bands of 3 bins: the wide gap is used only if all of them fit up to half.
    const std::size_t gap = half >= e[0] + 42 ? 3 : 1;
    for (std::size_t k = 1; k <= kSpectrumBands; ++k)
        e[k] = raw[k] == 0 ? e[k - 1] + gap : std::max(std::min(raw[k], half), e[k - 1] + gap);
    // Pulls edges back to leave one bin for each band above: at 8000 Hz the 16 kHz edge is held to
    // half, 1024, and the one before it to 1023.
    for (std::size_t k = 0; k < kSpectrumBands; ++k) {
        const std::size_t room = kSpectrumBands - k;
        e[k] = std::min(e[k], half > room ? half - room : 0);
    }
    e[kSpectrumBands] = std::min(e[kSpectrumBands], half);
    return e;
}

struct SpectrumAnalyzer::Plan {
    kiss_fftr_cfg cfg = nullptr;
    std::vector<kiss_fft_cpx> output;
    ~Plan() { kiss_fftr_free(cfg); }
};

SpectrumAnalyzer::SpectrumAnalyzer(float sample_rate)
    : history_(kSpectrumSize, 0.0f),
      window_(kSpectrumSize),
      input_(kSpectrumSize),
      plan_(std::make_unique<Plan>()),
      edges_(spectrum_band_edges(sample_rate, kSpectrumSize)) {
    float sum_sq = 0.0f;
    for (std::size_t i = 0; i < kSpectrumSize; ++i) {
        window_[i] = (1.0f - std::cos(static_cast<float>(i) * 6.2831855f * 0x1p-11f)) * 0.5f;
        sum_sq += window_[i] * window_[i];
    }
    // A full-scale sine has mean square 0.5 and half its energy in the positive bins, hence 0.25:
    // a band holding it all reads about 0 dB.
    normaliser_ = 0.25f * static_cast<float>(kSpectrumSize) * sum_sq;
    plan_->cfg = kiss_fftr_alloc(static_cast<int>(kSpectrumSize), 0, nullptr, nullptr);
    plan_->output.resize(kSpectrumSize / 2 + 1);
}

SpectrumAnalyzer::~SpectrumAnalyzer() = default;

void SpectrumAnalyzer::push(std::span<const float> samples) {
    for (float s : samples) {
        // index_ is both the next write place and the oldest sample; a NaN stored here would
        // spread to the whole transform.
        history_[index_] = std::isfinite(s) ? s : 0.0f;
        index_ = (index_ + 1) % kSpectrumSize;
    }
}

void SpectrumAnalyzer::clear() {
    std::fill(history_.begin(), history_.end(), 0.0f);
    index_ = 0;
}

SpectrumBytes SpectrumAnalyzer::band_levels() {
    SpectrumBytes bytes{};
    if (!plan_->cfg) return bytes;  // no transform: 14 zeros
    for (std::size_t i = 0; i < kSpectrumSize; ++i)
        input_[i] = history_[(index_ + i) % kSpectrumSize] * window_[i];
    kiss_fftr(plan_->cfg, input_.data(), plan_->output.data());
    for (std::size_t k = 0; k < kSpectrumBands; ++k) {
        float power = 0.0f;
        for (std::size_t b = edges_[k]; b < edges_[k + 1]; ++b) {
            const kiss_fft_cpx c = plan_->output[b];
            power += c.r * c.r + c.i * c.i;
        }
        float ratio = power / normaliser_;
        // std::max would return a NaN first argument, so it is replaced beforehand. The floor,
        // about -379 dB, is clamped to -60 and gives byte 0.
        if (std::isnan(ratio)) ratio = 0x1p-126f;
        const float level = 10.0f * std::log10(std::max(ratio, 0x1p-126f));
        if (!std::isfinite(level)) continue;
        const float clamped = std::clamp(level, -60.0f, 0.0f);
        const float v = std::round((clamped + 60.0f) / 60.0f * 255.0f);
        bytes[k] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
    }
    return bytes;
}

void SoundsSpectrum::set_enabled(SpectrumFeed& feed, bool on) {
    feed.enabled.store(on, std::memory_order_relaxed);
    enabled_ = on;
    if (on) {
        if (!analyzer_) analyzer_ = std::make_unique<SpectrumAnalyzer>(sample_rate_);
        copy_.assign(kSpectrumSize, 0.0f);
        read_position_ = feed.written.load(std::memory_order_acquire);
    } else {
        for (auto& s : feed.samples) s.store(0.0f, std::memory_order_relaxed);
        if (analyzer_) analyzer_->clear();
    }
}

void SoundsSpectrum::restart(const SpectrumFeed& feed) {
    if (analyzer_) analyzer_->clear();
    read_position_ = feed.written.load(std::memory_order_acquire);
}

std::optional<SpectrumBytes> SoundsSpectrum::analyze(const SpectrumFeed& feed) {
    if (!enabled_ || !analyzer_) return std::nullopt;
    const std::uint64_t written = feed.written.load(std::memory_order_acquire);
    // After a gain of 4000 samples only the last 2048 are copied. With nothing new, the unchanged
    // history is analysed again.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(written - read_position_, kSpectrumSize));
    for (std::size_t i = 0; i < n; ++i)
        copy_[i] = feed.samples[(written - n + i) % SpectrumFeed::kCapacity].load(std::memory_order_relaxed);
    read_position_ = written;
    analyzer_->push(std::span<const float>(copy_.data(), n));
    return analyzer_->band_levels();
}

}  // namespace tsn::dsp
