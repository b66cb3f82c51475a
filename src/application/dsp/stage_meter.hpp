#pragma once
// What the stream callbacks measure, left in shared records for the engine thread.
//
//   StageMeter   running statistics of the signal at one point of the chain (mean square,
//                first-difference ratio, peak, not-finite and over-full-scale counts), published
//                into a StageSlot once its window is full
//   StreamStats  per-stream timing, ring reader, limiter and echo figures, the ten stage slots,
//                the last voice probabilities and the noise model's status handle
//   SharedLevels the latest RMS levels and ducking amount for "audio-levels"
//
// Callbacks write with single atomic stores, adds and maxima: no locks, no allocation. The
// engine thread reads (`StreamStats::snapshot` takes the maxima and the echo fresh flag).
// Only the descriptions and the model status slot sit behind mutexes; callbacks never touch them.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tsn::dsp {

class RingReader;
struct ModelStatus;  // the noise model's status record, defined with the noise filter

enum class Stage : std::uint8_t {
    MicDevice,
    AfterDenoiser,
    AfterGate,
    MicSent,
    MicReadByMixer,
    Sounds,
    OutputBus,
    OutputDevice,
    MonitoringBus,
    MonitoringDevice,
};
inline constexpr std::size_t kStageCount = 10;
inline constexpr std::array<std::string_view, kStageCount> kStageNames = {
    "mic device",  "after the denoiser", "after the gate", "mic sent",       "mic read by the mixer",
    "sounds",      "output bus",         "output device",  "monitoring bus", "monitoring device",
};

// One published window of a stage. `sequence` moves (atomically, last) after the other fields.
struct StageSlot {
    struct Reading {
        std::uint32_t sequence = 0;
        float mean_square = 0.0f;
        float difference_ratio = 0.0f;
        float peak = 0.0f;
        std::uint32_t count = 0;
        std::uint32_t not_finite = 0;
        std::uint32_t over_full_scale = 0;
    };

    std::atomic<std::uint32_t> sequence{0};
    std::atomic<float> mean_square{0.0f};
    std::atomic<float> difference_ratio{0.0f};
    std::atomic<float> peak{0.0f};
    std::atomic<std::uint32_t> count{0};
    std::atomic<std::uint32_t> not_finite{0};
    std::atomic<std::uint32_t> over_full_scale{0};

    Reading read() const;
};

class StageMeter {
public:
    // lag: interleaved channels measured (1 or 2); window: samples per publication (at least 1).
    StageMeter(std::size_t lag, std::uint32_t window);

    // The lag and window the streams use at each stage. device_rate and device_channels matter
    // for "mic device", "output device" and "monitoring device" only.
    static StageMeter for_stage(Stage stage, std::uint32_t device_rate = 48000, std::size_t device_channels = 2);

    void push(float x) {
        add(sums_, x, lag_);
        ++count_;
    }
    void push(std::span<const float> samples);

    // Publishes into the slot and restarts the window when it is full; answers whether it did.
    bool publish_if_due(StageSlot& slot) {
        if (count_ < window_) return false;
        publish(slot);
        return true;
    }
    // Publishes now (count 0 gives mean square NaN, as 0 / 0).
    void publish(StageSlot& slot);

    std::size_t lag() const { return lag_; }
    std::uint32_t window() const { return window_; }
    std::uint32_t count() const { return count_; }
    std::uint32_t not_finite() const { return sums_.not_finite; }
    std::uint32_t over_full_scale() const { return sums_.over_full_scale; }
    float peak() const { return sums_.peak; }
    double sum_of_squares() const { return sums_.sum_sq; }

private:
    // The running sums of a window; push(span) keeps a copy in locals over the block.
    struct Sums {
        double sum_sq = 0.0;
        double sum_diff_sq = 0.0;
        float peak = 0.0f;
        std::array<float, 2> history{};
        std::size_t position = 0;
        std::uint32_t not_finite = 0;
        std::uint32_t over_full_scale = 0;
    };
    static void add(Sums& s, float x, std::size_t lag) {
        if (!std::isfinite(x)) {
            ++s.not_finite;
            x = 0.0f;
        } else if (std::fabs(x) > 1.0f) {
            ++s.over_full_scale;
        }
        const float d = x - s.history[s.position];
        s.history[s.position] = x;
        s.position = s.position + 1 == lag ? 0 : s.position + 1;
        s.sum_sq += static_cast<double>(x) * static_cast<double>(x);
        s.sum_diff_sq += static_cast<double>(d) * static_cast<double>(d);
        s.peak = std::max(s.peak, std::fabs(x));
    }

    std::size_t lag_;
    Sums sums_;
    std::uint32_t window_;
    std::uint32_t count_ = 0;
};

// Atomic maximum.
inline void atomic_max(std::atomic<std::uint32_t>& cell, std::uint32_t value) {
    auto seen = cell.load(std::memory_order_relaxed);
    while (seen < value && !cell.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

struct StreamFigures {
    std::uint64_t callbacks = 0;
    std::uint32_t rate = 0;
    std::uint32_t delay = 0;
    std::uint32_t frames = 0;
    std::uint32_t staged = 0;
    std::uint32_t latency_us = 0;
    std::uint32_t longest_gap_us = 0;
    std::uint32_t longest_callback_us = 0;
};

struct ReaderFigures {
    std::uint64_t frames_cut = 0;
    std::uint64_t frames_produced = 0;
    std::uint64_t frames_consumed = 0;
    std::uint64_t ring_overflow = 0;
    std::uint32_t minimum_fill = 0;
    std::uint32_t maximum_fill = 0;
    std::uint32_t margin = 0;
    std::int32_t correction_ppm = 0;
    std::uint32_t underruns = 0;
    bool in_step = false;  // each read took its own cycle's frames (RingReader::set_in_step)
};

struct LimiterFigures {
    std::uint64_t limited_frames = 0;
    std::uint64_t clamped_samples = 0;
    std::uint32_t deepest_reduction = 0;  // hundredths of a decibel
};

struct EchoFigures {
    std::optional<float> erle_db;               // when available
    std::optional<std::int32_t> delay_estimate;  // when not negative
    std::uint64_t dropped_reference_frames = 0;
    std::uint32_t failed = 0;
};

struct StatsSnapshot {
    std::optional<EchoFigures> echo;  // only when the capture callback wrote echo figures since
    StreamFigures input, output, monitoring;
    ReaderFigures output_reader, monitoring_reader;
    LimiterFigures output_limiter, monitoring_limiter;
};

// One stream's section.
struct StreamSection {
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<std::uint32_t> rate{0};
    std::atomic<std::uint32_t> delay{0};
    std::atomic<std::uint32_t> frames{0};
    std::atomic<std::uint32_t> staged{0};
    std::atomic<std::uint32_t> latency_us{0};
    std::atomic<std::uint32_t> longest_gap_us{0};
    std::atomic<std::uint32_t> longest_callback_us{0};

    // Set-up and engine thread only (waits for the mutex).
    void set_description(std::string text);
    std::string description() const;

    StreamFigures take();

private:
    mutable std::mutex description_mutex_;
    std::string description_;
};

struct ReaderSection {
    std::atomic<std::uint64_t> frames_cut{0};
    std::atomic<std::uint64_t> frames_produced{0};
    std::atomic<std::uint64_t> frames_consumed{0};
    std::atomic<std::uint64_t> ring_overflow{0};  // atomic add by the ring's producer
    std::atomic<std::uint32_t> minimum_fill{0};
    std::atomic<std::uint32_t> maximum_fill{0};
    std::atomic<std::uint32_t> margin{0};
    std::atomic<std::int32_t> correction_ppm{0};
    std::atomic<std::uint32_t> underruns{0};
    std::atomic<bool> in_step{false};

    // Stores the reader's figures (by the reader's callback).
    void publish(const RingReader& reader);
    ReaderFigures read() const;
};

struct LimiterSection {
    std::atomic<std::uint64_t> limited_frames{0};
    std::atomic<std::uint64_t> clamped_samples{0};
    std::atomic<std::uint32_t> deepest_reduction{0};

    // Adds a limiter report: its limited frames and lowest gain.
    void add_report(std::uint64_t frames, float lowest_gain);
    LimiterFigures take();
};

// −20 × log10(gain) × 100, as a saturated count of hundredths of a decibel (0 for NaN or gain ≥ 1).
std::uint32_t reduction_hundredths_db(float gain);

struct EchoSection {
    static constexpr std::int32_t kNoErle = std::numeric_limits<std::int32_t>::min();

    std::atomic<std::uint64_t> dropped_reference_frames{0};
    std::atomic<std::uint32_t> fresh{0};
    std::atomic<std::int32_t> erle_centi_db{kNoErle};
    std::atomic<std::int32_t> delay_estimate{-1};
    std::atomic<std::uint32_t> failed{0};
};

class StreamStats {
public:
    StreamSection input, output, monitoring;
    ReaderSection output_reader, monitoring_reader;
    LimiterSection output_limiter, monitoring_limiter;
    EchoSection echo;
    std::array<StageSlot, kStageCount> stages;
    std::atomic<float> standard_voice_probability{std::numeric_limits<float>::quiet_NaN()};
    std::atomic<float> silero_voice_probability{std::numeric_limits<float>::quiet_NaN()};

    StageSlot& stage(Stage s) { return stages[static_cast<std::size_t>(s)]; }
    const StageSlot& stage(Stage s) const { return stages[static_cast<std::size_t>(s)]; }

    // A plain copy; takes (reads and zeroes) the longest gaps and callbacks, the deepest
    // reductions and the echo fresh flag.
    StatsSnapshot snapshot();

    // Model status slot (waits for its mutex): mode 255 means none.
    void set_model_status(std::uint8_t mode, std::shared_ptr<ModelStatus> status);
    std::pair<std::shared_ptr<ModelStatus>, std::uint8_t> model_status() const;

private:
    mutable std::mutex model_mutex_;
    std::uint8_t model_mode_ = 255;
    std::shared_ptr<ModelStatus> model_status_;
};

// The levels for "audio-levels": plain stores by the callbacks, all NaN at creation.
struct SharedLevels {
    std::atomic<float> input_rms{std::numeric_limits<float>::quiet_NaN()};
    std::atomic<float> output_rms{std::numeric_limits<float>::quiet_NaN()};
    std::atomic<float> monitoring_rms{std::numeric_limits<float>::quiet_NaN()};
    std::atomic<float> sounds_rms{std::numeric_limits<float>::quiet_NaN()};
    std::atomic<float> ducking_db{std::numeric_limits<float>::quiet_NaN()};
};

}  // namespace tsn::dsp
