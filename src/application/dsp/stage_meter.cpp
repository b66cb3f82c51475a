/*
 * Gathers signal statistics and stream figures in shared atomics for another thread to read. A
 * StageMeter sums samples privately and publishes a window into a StageSlot, whose sequence number
 * moves last. The section types hold relaxed atomics that StreamStats::snapshot collects into one
 * plain copy, zeroing the maxima as it goes, so a second caller would miss what the first took.
 * Descriptions and the model status go through mutexes instead.
 */
#include "application/dsp/stage_meter.hpp"

#include "application/dsp/ring_reader.hpp"

#include <algorithm>
#include <cmath>

namespace tsn::dsp {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
}

// Loads sequence first: its acquire pairs with the release in StageMeter::publish, so the other
// fields are at least as new as the sequence returned.
StageSlot::Reading StageSlot::read() const {
    Reading r;
    r.sequence = sequence.load(std::memory_order_acquire);
    r.mean_square = mean_square.load(kRelaxed);
    r.difference_ratio = difference_ratio.load(kRelaxed);
    r.peak = peak.load(kRelaxed);
    r.count = count.load(kRelaxed);
    r.not_finite = not_finite.load(kRelaxed);
    r.over_full_scale = over_full_scale.load(kRelaxed);
    return r;
}

// The lag is held to 1 or 2 because the history has two cells; a window of at least 1 keeps
// publish_if_due from publishing an empty one.
StageMeter::StageMeter(std::size_t lag, std::uint32_t window)
    : lag_(std::clamp<std::size_t>(lag, 1, 2)), window_(std::max<std::uint32_t>(window, 1)) {}

// Device windows hold a tenth of a second over the measured channels: 44100 Hz stereo output gives
// 2 × 44100 / 10 = 8820 samples. More than two channels count as two, none as one.
StageMeter StageMeter::for_stage(Stage stage, std::uint32_t device_rate, std::size_t device_channels) {
    const std::size_t device_lag = std::clamp<std::size_t>(device_channels, 1, 2);
    switch (stage) {
        case Stage::MicDevice:
            return StageMeter(1, std::max<std::uint32_t>(device_rate / 10, 1));
        case Stage::AfterDenoiser:
        case Stage::AfterGate:
        case Stage::MicSent:
        case Stage::MicReadByMixer:
            return StageMeter(1, 4800);
        case Stage::Sounds:
        case Stage::OutputBus:
        case Stage::MonitoringBus:
            return StageMeter(2, 9600);
        case Stage::OutputDevice:
        case Stage::MonitoringDevice:
            return StageMeter(device_lag,
                              static_cast<std::uint32_t>(std::max<std::uint64_t>(
                                  static_cast<std::uint64_t>(device_lag) * device_rate / 10, 1)));
    }
    return StageMeter(1, 4800);
}

void StageMeter::push(std::span<const float> samples) {
    // Silence after silence adds nothing to the sums (a -0.0 squares to +0.0 all the same).
    const bool quiet = sums_.history[0] == 0.0f && sums_.history[1] == 0.0f &&
                       std::all_of(samples.begin(), samples.end(), [](float x) { return x == 0.0f; });
    // The position must still advance, or later samples would be compared with the other channel:
    // with lag 2, five zeros move it from 0 to 1. A NaN fails the == test, so it takes the full
    // path and is counted.
    if (quiet) {
        sums_.position = (sums_.position + samples.size()) % lag_;
    } else {
        Sums s = sums_;
        for (float x : samples) add(s, x, lag_);
        sums_ = s;
    }
    count_ += static_cast<std::uint32_t>(samples.size());
}

void StageMeter::publish(StageSlot& slot) {
    const Sums& s = sums_;
    slot.mean_square.store(static_cast<float>(s.sum_sq / count_), kRelaxed);
    // A steady level gives a ratio near 0, samples alternating between 1 and -1 give 4. A silent
    // window gives 0 instead of 0 / 0.
    slot.difference_ratio.store(static_cast<float>(s.sum_sq > 0.0 ? s.sum_diff_sq / s.sum_sq : 0.0), kRelaxed);
    slot.peak.store(s.peak, kRelaxed);
    slot.count.store(count_, kRelaxed);
    slot.not_finite.store(s.not_finite, kRelaxed);
    slot.over_full_scale.store(s.over_full_scale, kRelaxed);
    slot.sequence.fetch_add(1, std::memory_order_release);
    // History and position are kept, so the next window's first differences still span the
    // boundary on the right channel.
    sums_.sum_sq = sums_.sum_diff_sq = 0.0;
    sums_.peak = 0.0f;
    sums_.not_finite = sums_.over_full_scale = 0;
    count_ = 0;
}

void StreamSection::set_description(std::string text) {
    std::lock_guard lock(description_mutex_);
    description_ = std::move(text);
}

std::string StreamSection::description() const {
    std::lock_guard lock(description_mutex_);
    return description_;
}

StreamFigures StreamSection::take() {
    StreamFigures f;
    f.callbacks = callbacks.load(kRelaxed);
    f.rate = rate.load(kRelaxed);
    f.delay = delay.load(kRelaxed);
    f.frames = frames.load(kRelaxed);
    f.staged = staged.load(kRelaxed);
    f.latency_us = latency_us.load(kRelaxed);
    // Exchanging with 0 makes each maximum cover the time since the last take, and loses none
    // stored between a read and a separate reset.
    f.longest_gap_us = longest_gap_us.exchange(0, kRelaxed);
    f.longest_callback_us = longest_callback_us.exchange(0, kRelaxed);
    return f;
}

// Leaves ring_overflow alone, since a store here would overwrite the count added by the ring's
// producer.
void ReaderSection::publish(const RingReader& reader) {
    frames_cut.store(reader.frames_cut(), kRelaxed);
    frames_produced.store(reader.frames_produced(), kRelaxed);
    frames_consumed.store(reader.frames_consumed(), kRelaxed);
    minimum_fill.store(reader.last_minimum_fill(), kRelaxed);
    maximum_fill.store(reader.last_maximum_fill(), kRelaxed);
    margin.store(static_cast<std::uint32_t>(reader.margin()), kRelaxed);
    correction_ppm.store(reader.correction_ppm(), kRelaxed);
    underruns.store(reader.underruns(), kRelaxed);
    in_step.store(reader.in_step(), kRelaxed);
}

ReaderFigures ReaderSection::read() const {
    ReaderFigures f;
    f.frames_cut = frames_cut.load(kRelaxed);
    f.frames_produced = frames_produced.load(kRelaxed);
    f.frames_consumed = frames_consumed.load(kRelaxed);
    f.ring_overflow = ring_overflow.load(kRelaxed);
    f.minimum_fill = minimum_fill.load(kRelaxed);
    f.maximum_fill = maximum_fill.load(kRelaxed);
    f.margin = margin.load(kRelaxed);
    f.correction_ppm = correction_ppm.load(kRelaxed);
    f.underruns = underruns.load(kRelaxed);
    f.in_step = in_step.load(kRelaxed);
    return f;
}

std::uint32_t reduction_hundredths_db(float gain) {
    if (!(gain < 1.0f)) return 0;  // also NaN
    // Gain 0.5 gives 602.06, cut to 602. Gain 0 gives infinity and a negative gain NaN; the test
    // below must catch both before the cast, which is undefined for them.
    const double r = -20.0 * std::log10(static_cast<double>(gain)) * 100.0;
    if (!(r < 4294967295.0)) return UINT32_MAX;  // gain 0 or below
    return static_cast<std::uint32_t>(r);
}

void LimiterSection::add_report(std::uint64_t frames, float lowest_gain) {
    if (frames > 0) limited_frames.fetch_add(frames, kRelaxed);
    // Runs even when no frames were limited; the atomic maximum keeps a deeper value already
    // stored.
    atomic_max(deepest_reduction, reduction_hundredths_db(lowest_gain));
}

LimiterFigures LimiterSection::take() {
    LimiterFigures f;
    f.limited_frames = limited_frames.load(kRelaxed);
    f.clamped_samples = clamped_samples.load(kRelaxed);
    f.deepest_reduction = deepest_reduction.exchange(0, kRelaxed);
    return f;
}

StatsSnapshot StreamStats::snapshot() {
    StatsSnapshot s;
    // The flag is taken before the figures are read, so a write that sets it again meanwhile is
    // reported by the next snapshot.
    if (echo.fresh.exchange(0, std::memory_order_acquire) != 0) {
        EchoFigures e;
        const auto erle = echo.erle_centi_db.load(kRelaxed);
        if (erle != EchoSection::kNoErle) e.erle_db = static_cast<float>(erle) / 100.0f;
        const auto delay = echo.delay_estimate.load(kRelaxed);
        if (delay >= 0) e.delay_estimate = delay;
        e.dropped_reference_frames = echo.dropped_reference_frames.load(kRelaxed);
        e.failed = echo.failed.load(kRelaxed);
        s.echo = e;
    }
    s.input = input.take();
    s.output = output.take();
    s.monitoring = monitoring.take();
    s.output_reader = output_reader.read();
    s.monitoring_reader = monitoring_reader.read();
    s.output_limiter = output_limiter.take();
    s.monitoring_limiter = monitoring_limiter.take();
    return s;
}

void StreamStats::set_model_status(std::uint8_t mode, std::shared_ptr<ModelStatus> status) {
    // Declared outside the lock's scope, so if this is the last owner the old status is destroyed
    // after the mutex is released.
    std::shared_ptr<ModelStatus> previous;
    {
        std::lock_guard lock(model_mutex_);
        model_mode_ = mode;
        previous = std::exchange(model_status_, std::move(status));
    }
}

// Copies both under one lock, so mode and status come from the same set_model_status call, and the
// returned pointer keeps the status alive.
std::pair<std::shared_ptr<ModelStatus>, std::uint8_t> StreamStats::model_status() const {
    std::lock_guard lock(model_mutex_);
    return {model_status_, model_mode_};
}

}  // namespace tsn::dsp
