#pragma once
// The sounds spectrum: 14 logarithmic bands from 60 Hz to 16 kHz of the latest 2048 samples of
// the mono sounds bus, each a byte 0..255 for −60..0 dB.
//
//   SpectrumFeed     ring of 8192 samples written by the output callback while enabled (lock-free:
//                    samples first, then the written count with release order)
//   SoundsSpectrum   the engine thread's reader: copies the new samples out of the feed at each
//                    level report and analyses them
//   SpectrumAnalyzer Hann window and a 2048-point real FFT over the history, summed into bands
//
// Only SpectrumFeed::write runs in an audio callback; the analysis runs on the engine thread and
// allocates only when the analyser is built.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tsn::dsp {

inline constexpr std::size_t kSpectrumBands = 14;
inline constexpr std::size_t kSpectrumSize = 2048;
using SpectrumBytes = std::array<std::uint8_t, kSpectrumBands>;

struct SpectrumFeed {
    static constexpr std::size_t kCapacity = 8192;

    std::array<std::atomic<float>, kCapacity> samples{};
    std::atomic<std::uint64_t> written{0};
    std::atomic<bool> enabled{false};

    // Output callback: appends samples (nothing while disabled).
    void write(std::span<const float> mono) {
        if (!enabled.load(std::memory_order_relaxed)) return;
        auto w = written.load(std::memory_order_relaxed);
        for (float s : mono) samples[(w++) % kCapacity].store(s, std::memory_order_relaxed);
        written.store(w, std::memory_order_release);
    }
    void write(float s) { write(std::span<const float>(&s, 1)); }
};

// The 15 FFT bin edges of the 14 bands for a sample rate and transform size (size at least 2).
std::array<std::size_t, kSpectrumBands + 1> spectrum_band_edges(float sample_rate, std::size_t size);

class SpectrumAnalyzer {
public:
    explicit SpectrumAnalyzer(float sample_rate);
    ~SpectrumAnalyzer();
    SpectrumAnalyzer(const SpectrumAnalyzer&) = delete;
    SpectrumAnalyzer& operator=(const SpectrumAnalyzer&) = delete;

    // Appends samples to the history (not-finite ones as 0).
    void push(std::span<const float> samples);
    // Zeros the history and sets its index to 0.
    void clear();

    SpectrumBytes band_levels();

    const std::array<std::size_t, kSpectrumBands + 1>& edges() const { return edges_; }
    float normaliser() const { return normaliser_; }

private:
    struct Plan;
    std::vector<float> history_;
    std::size_t index_ = 0;
    std::vector<float> window_;
    std::vector<float> input_;
    std::unique_ptr<Plan> plan_;
    std::array<std::size_t, kSpectrumBands + 1> edges_;
    float normaliser_;
};

class SoundsSpectrum {
public:
    explicit SoundsSpectrum(float sample_rate = 48000.0f) : sample_rate_(sample_rate) {}

    // On: builds the analyser on first use, zeros the copy buffer and skips everything already in
    // the feed. Off: zeros the feed ring and the analyser's history. Sets the feed's flag either way.
    void set_enabled(SpectrumFeed& feed, bool on);
    bool enabled() const { return enabled_; }

    // Starts over after a silence or a stream change: clears the history, skips what is in the feed.
    void restart(const SpectrumFeed& feed);

    // The bands of the samples written since the last call (at most the newest 2048 count), or
    // none while off.
    std::optional<SpectrumBytes> analyze(const SpectrumFeed& feed);

private:
    std::vector<float> copy_;
    std::unique_ptr<SpectrumAnalyzer> analyzer_;
    std::uint64_t read_position_ = 0;
    float sample_rate_;
    bool enabled_ = false;
};

}  // namespace tsn::dsp
