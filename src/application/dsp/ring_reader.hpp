#pragma once
// Reading side of a stream ring that feeds a device (the mic ring in the output callback, the
// monitoring ring in the monitoring callback).
//
// The reader keeps a safety margin of buffered frames, starts only once enough is buffered (the
// first start drops an older backlog nobody heard), plays silence and learns a larger margin after
// underruns, gives it back after a quiet minute, follows slow clock drift by reading a few
// hundred parts per million faster or slower (Catmull-Rom interpolation), learning the rate that
// keeps the fill within its dead band of the margin, and cuts a large surplus with a 240-frame
// crossfade. It keeps the figures the engine logs about the ring.
//
//   auto reader = RingReader::for_mic_ring();
//   reader.read(consumer, out, n);   // always fills all n samples
//
// One reader per callback thread. `read` never allocates, locks or waits.

#include "application/dsp/spsc_ring.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace tsn::dsp {

class RingReader {
public:
    static constexpr std::size_t kMaxChannels = 3;
    static constexpr std::size_t kCutFrames = 240;
    static constexpr std::uint64_t kBaseMargin = 480;
    static constexpr std::uint64_t kMaxMargin = 1920;
    static constexpr std::uint64_t kMarginStep = 240;
    static constexpr std::uint64_t kGraceFrames = 240000;
    static constexpr std::uint64_t kFramesPerSecond = 48000;

    // channels 1..3 (throws std::invalid_argument otherwise); start threshold in samples; the
    // least margin in frames.
    RingReader(std::size_t channels, std::uint64_t start_threshold, std::uint64_t base_margin = kBaseMargin);

    // Mono, for an output device that takes `period` frames (at 48 kHz) a cycle: starts at 960
    // samples buffered and keeps at least 480 for the usual 10 ms. Shorter periods come from a
    // server that runs capture and render in step, cycle by cycle: the ring then starts at two
    // periods and keeps half of one.
    static RingReader for_mic_ring(std::uint64_t period = kBaseMargin) {
        if (period == 0 || period >= kBaseMargin) return RingReader(1, 2 * kBaseMargin, kBaseMargin);
        return RingReader(1, 2 * period, std::max<std::uint64_t>(period / 2, 32));
    }
    // Three floats per frame, start threshold 2880 samples.
    static RingReader for_monitoring_ring() { return RingReader(3, 2880); }

    // Fills out[0..samples) (samples a multiple of the channel count; a trailing partial frame is
    // written as zeros).
    void read(RingConsumer& ring, float* out, std::size_t samples);

    // Forgets the learned margin and the drift state (on a reset-counter change). Keeps playing,
    // position, step, history, cut buffer and totals.
    void reset();

    // Moves the least margin to `frames` and the start threshold with it, keeping what was learned
    // above it: a producer that sends later than its device delivers (a model on its worker) needs
    // more than the device's period.
    void set_least_margin(std::uint64_t frames);
    std::uint64_t least_margin() const { return base_margin_; }

    // In step: the producer hands over each cycle's frames before the read of that cycle, on the
    // same thread (a server that runs capture and render in one cycle). The start then asks only
    // the read and the margin, and a second whose least fill kept to the margin has reserve.
    void set_in_step(bool in_step) { in_step_ = in_step; }
    bool in_step() const { return in_step_; }
    // Of the least margin, the frames only a start asks for (a producer that sends whole frames
    // meets its first reads with what it sent at once): in step the least fill of a second, which
    // holds every cycle's shortfall, is steered to the rest.
    void set_start_only(std::uint64_t frames) { start_only_ = frames; }
    // In step: the next read cuts what it would leave over the margin, with the crossfade (the
    // producer just gave up a lag, as a filter change does, and would take seconds to drain it).
    void cut_surplus() { cut_surplus_ = in_step_; }
    // In step: the producer sends whole frames of this size (0: every frame as it comes). A cut
    // then leaves what the reads take until its next frame, wherever in its frame it is: frames
    // that don't divide the reads leave some reads with less than they take, or nothing new.
    void set_producer_frame(std::uint64_t frames) { producer_frame_ = frames; }

    // The reading callback came `frames` (48 kHz) later than its period asks. Held off longer than
    // the most margin, it was stalled with the producer (a server that ran neither stream for a
    // while): a dropout in the reads that catch up teaches no margin, which could not ride such a
    // stall and would add its delay to the rest of the call.
    void held_off(std::uint64_t frames) {
        if (frames > kMaxMargin) catch_up_ = 2 * kMaxMargin;
    }

    // Margin, drift correction and cuts allowed (on by default).
    void set_adaptive(bool adaptive) { adaptive_ = adaptive; }

    std::size_t channels() const { return channels_; }
    bool playing() const { return playing_; }
    std::uint64_t margin() const { return margin_; }
    std::uint64_t margin_floor() const { return margin_floor_; }
    double step() const { return step_; }
    bool drift_correction_active() const { return drift_correction_; }
    // (step − 1) in parts per million.
    std::int32_t correction_ppm() const;
    std::uint64_t frames_cut() const { return frames_cut_; }
    std::uint64_t frames_produced() const { return frames_produced_; }
    std::uint64_t frames_consumed() const { return frames_consumed_; }
    std::uint32_t last_minimum_fill() const { return last_min_fill_; }
    std::uint32_t last_maximum_fill() const { return last_max_fill_; }
    std::uint32_t underruns() const { return underruns_; }

private:
    using Frame = std::array<float, kMaxChannels>;

    void take_source_frame(RingConsumer::Cursor& ring);
    void read_at_rest(RingConsumer::Cursor& ring, float* out, std::size_t frames);
    void pop_frame(RingConsumer& ring, Frame& f);
    void close_second(RingConsumer& ring);
    void cut(RingConsumer& ring, std::uint64_t e);

    std::uint64_t underrun_pending_ = 0;
    std::uint64_t catch_up_ = 0;  // frames still read in the catch-up after a stall
    bool stall_dropout_ = false;  // the pending dropout came in such a catch-up
    std::uint64_t frames_since_underrun_ = 0;
    std::uint32_t margin_lowered_ = 0;
    std::uint32_t seconds_since_lowered_ = 0;
    std::uint32_t seconds_since_underrun_ = 0;
    std::uint64_t start_threshold_;
    std::size_t channels_;
    std::array<Frame, 4> history_{};
    double position_ = 1.0;
    double step_ = 1.0;
    double held_ = 0.0;  // the step learned against the producer's clock, less 1
    std::uint64_t base_margin_;
    std::uint64_t margin_;
    std::uint64_t margin_floor_;
    std::uint64_t grace_frames_ = kGraceFrames;
    std::uint64_t min_fill_ = UINT64_MAX;
    std::uint64_t max_fill_ = 0;
    std::uint64_t frames_this_second_ = 0;
    std::array<Frame, kCutFrames> cut_buffer_{};
    std::uint64_t cut_position_ = kCutFrames;
    std::uint64_t frames_cut_ = 0;
    std::uint64_t frames_produced_ = 0;
    std::uint64_t frames_consumed_ = 0;
    std::uint32_t last_min_fill_ = 0;
    std::uint32_t last_max_fill_ = 0;
    std::uint32_t underruns_ = 0;
    std::uint32_t slack_seconds_ = 0;
    bool playing_ = false;
    bool started_ = false;  // played since it was made
    bool ran_dry_ = false;  // in the second now open
    bool drift_correction_ = false;
    bool adaptive_ = true;
    bool in_step_ = false;
    std::uint64_t start_only_ = 0;
    std::uint64_t producer_frame_ = 0;
    bool cut_surplus_ = false;
};

}  // namespace tsn::dsp
