#include "application/dsp/ring_reader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace tsn::dsp {

namespace {

constexpr std::uint64_t kSlackFill = 288;
// A raised margin comes down a step after a minute with reserve; a dropout within five minutes of
// a lowering makes the margin the floor, which holds until ten minutes pass without a dropout.
constexpr std::uint32_t kSlackSecondsToLower = 60;
constexpr std::uint32_t kLoweredMemorySeconds = 300;
constexpr std::uint32_t kFloorMemorySeconds = 600;
constexpr std::int64_t kCutSurplus = 1441;
// The first start keeps at most this many frames over what it asks: less than a cut takes, and
// more than a burst of a bursty producer, whose backlog is what rides through its next gap.
constexpr std::uint64_t kFirstStartSurplus = kCutSurplus - 1;
constexpr std::int64_t kDriftDeadband = 121;
// In step no cycle comes late, and what a second's reads all left over the margin is delay alone
// (a higher margin's, from a mode before): most of it drained each second, down to half a
// millisecond.
constexpr std::int64_t kInStepDeadband = 25;
constexpr double kInStepGain = 120.0;  // frames over the deadband that ask the most steer
constexpr double kStepLimit = 0.002;
// The step held against a producer whose clock runs apart from the device's: learned a fortieth
// as fast as the proportional step answers, while that one steers, the fill is within kHoldReach
// of the margin (not while a backlog drains) and a second's fill moves by no more than
// kHoldSwing (a producer that delivers in bursts moves the fill's floor with its bursts, not its
// clock: learning from it ran a simulated bursty microphone dry 15 % more often).
constexpr std::int64_t kHoldReach = 480;
constexpr std::uint64_t kHoldSwing = 960;
constexpr double kHoldGain = kStepLimit / 19200.0;
constexpr double kHeldLimit = kStepLimit / 2;
constexpr double kWalkStep = 0.0002;

// Catmull-Rom between p1 and p2 at t in [0, 1).
inline float interpolate(float p0, float p1, float p2, float p3, float t) {
    return p1 + 0.5f * t * ((p2 - p0) + t * ((2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) + t * (3.0f * (p1 - p2) + p3 - p0)));
}

std::uint32_t clamp_u32(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX));
}

}  // namespace

RingReader::RingReader(std::size_t channels, std::uint64_t start_threshold, std::uint64_t base_margin)
    : start_threshold_(start_threshold),
      channels_(channels),
      base_margin_(base_margin),
      margin_(base_margin),
      margin_floor_(base_margin) {
    if (channels < 1 || channels > kMaxChannels)
        throw std::invalid_argument("ring reader channel count must be 1 to 3");
}

std::int32_t RingReader::correction_ppm() const {
    return static_cast<std::int32_t>(std::lround((step_ - 1.0) * 1e6));
}

void RingReader::reset() {
    margin_ = base_margin_;
    margin_floor_ = base_margin_;
    slack_seconds_ = 0;
    margin_lowered_ = 0;
    seconds_since_underrun_ = 0;
    grace_frames_ = kGraceFrames;
    underrun_pending_ = 0;
    drift_correction_ = false;
    held_ = 0.0;
    min_fill_ = UINT64_MAX;
    max_fill_ = 0;
    frames_this_second_ = 0;
}

void RingReader::set_least_margin(std::uint64_t frames) {
    // The start threshold moves with it, so that a restart keeps what the margin asks.
    const std::uint64_t c = channels_;
    start_threshold_ = frames >= base_margin_ ? start_threshold_ + (frames - base_margin_) * c
                                              : start_threshold_ - std::min(start_threshold_, (base_margin_ - frames) * c);
    margin_ = margin_ - base_margin_ + frames;
    margin_floor_ = margin_floor_ - base_margin_ + frames;
    base_margin_ = frames;
}

void RingReader::pop_frame(RingConsumer& ring, Frame& f) {
    f = Frame{};
    ring.pop_into(f.data(), channels_);  // floats the ring no longer has stay 0
}

void RingReader::take_source_frame(RingConsumer::Cursor& ring) {
    ++frames_consumed_;
    history_[0] = history_[1];
    history_[1] = history_[2];
    history_[2] = history_[3];
    if (cut_position_ < kCutFrames) {
        history_[3] = cut_buffer_[cut_position_++];
    } else {
        history_[3] = Frame{};
        ring.take(history_[3].data(), channels_);  // floats the ring no longer has stay 0
    }
}

void RingReader::read_at_rest(RingConsumer::Cursor& ring, float* out, std::size_t frames) {
    const std::size_t c = channels_;
    // The history and the source frames in a row, a block at a time: frame i of the block reads
    // window[i + 1 .. i + 4].
    constexpr std::size_t kBlock = 256;
    std::array<float, (kBlock + 4) * kMaxChannels> window;
    const float t = 0.0f;
    for (std::size_t done = 0; done < frames;) {
        const std::size_t n = std::min(kBlock, frames - done);
        for (std::size_t k = 0; k < 4; ++k)
            for (std::size_t ch = 0; ch < c; ++ch) window[k * c + ch] = history_[k][ch];
        ring.take(window.data() + 4 * c, n * c);
        for (std::size_t i = 0; i < n; ++i) {
            const float* w = window.data() + (i + 1) * c;
            for (std::size_t ch = 0; ch < c; ++ch) {
                out[(done + i) * c + ch] = interpolate(w[ch], w[c + ch], w[2 * c + ch], w[3 * c + ch], t);
            }
        }
        for (std::size_t k = 0; k < 4; ++k)
            for (std::size_t ch = 0; ch < c; ++ch) history_[k][ch] = window[(n + k) * c + ch];
        done += n;
    }
}

void RingReader::read(RingConsumer& ring, float* out, std::size_t samples) {
    const std::size_t c = channels_;
    const std::size_t f = samples / c;
    std::fill(out + f * c, out + samples, 0.0f);
    const bool catching_up = catch_up_ != 0;
    catch_up_ -= std::min<std::uint64_t>(catch_up_, f);
    if (std::exchange(cut_surplus_, false) && in_step_ && playing_ && cut_position_ >= kCutFrames) {
        // What this read leaves over the margin goes, the crossfade taken from the ring: what a
        // start would ask, since a producer of whole frames meets the next reads with no more.
        const std::uint64_t have = ring.available() / c;
        // Whole frames leave the reads short by up to what the producer holds of its next one:
        // a frame less their common step, wherever in its frame it is now.
        const std::uint64_t between = producer_frame_ > 0 && f > 0 ? producer_frame_ - std::gcd(producer_frame_, f) : 0;
        const std::uint64_t keep = std::max<std::uint64_t>(f + std::max(margin_, between), kCutFrames);
        if (have >= keep + kCutFrames) cut(ring, have - keep);
    }
    // The frames there now, taken in place and popped before this returns.
    RingConsumer::Cursor source = ring.cursor();
    std::uint64_t d = source.left() / c + (kCutFrames - cut_position_);

    if (!playing_) {
        if (d > 0) {
            const bool was_pending = underrun_pending_ != 0;
            underrun_pending_ = 0;
            if (was_pending && !stall_dropout_ && frames_since_underrun_ <= kMaxMargin && grace_frames_ == 0) {
                margin_ = std::min(margin_ + kMarginStep, kMaxMargin);
                if (margin_lowered_) {
                    margin_lowered_ = 0;
                    margin_floor_ = margin_;
                }
            }
        } else if (underrun_pending_) {
            frames_since_underrun_ += f;
        }
        const std::uint64_t need =
            in_step_ ? std::max<std::uint64_t>(samples - samples % c, c) + margin_ * c
                     : std::max<std::uint64_t>(start_threshold_, samples + start_threshold_ / 2) + (margin_ - base_margin_) * c;
        if (d * c < need) {
            std::fill(out, out + samples, 0.0f);
            return;
        }
        // What queued before the first start was never heard: drop what the first seconds would
        // cut. A restart after a dropout keeps its backlog.
        if (!started_ && cut_position_ >= kCutFrames) {
            const std::uint64_t keep = (need + c - 1) / c + kFirstStartSurplus;
            if (d > keep) {
                source.skip(static_cast<std::size_t>((d - keep) * c));
                d = keep;
            }
        }
        started_ = true;
        playing_ = true;
        history_ = {};
        position_ = 1.0;
        // The start leaves what the margin asks: a steer from before a dropout is stale.
        step_ = 1.0;
        held_ = 0.0;
        drift_correction_ = false;
    }

    max_fill_ = std::max(max_fill_, d);

    // At rest (no drift correction, on a whole position, no crossfade to play, enough frames for
    // the call) every frame is the interpolation at t = 0 after taking one source frame.
    const bool at_rest = !drift_correction_ && step_ == 1.0 && position_ == 1.0 && cut_position_ >= kCutFrames && d >= f;
    if (at_rest) {
        read_at_rest(source, out, f);
        d -= f;
        frames_consumed_ += f;
    }

    for (std::size_t i = 0; i < f && !at_rest; ++i) {
        while (position_ >= 1.0) {
            if (d == 0) {
                // Underrun: the ring ran dry in the middle of the call.
                frames_produced_ += i;
                std::fill(out + i * c, out + samples, 0.0f);
                playing_ = false;
                ++underruns_;
                min_fill_ = 0;
                ran_dry_ = true;
                slack_seconds_ = 0;
                seconds_since_underrun_ = 0;
                underrun_pending_ = 1;
                stall_dropout_ = catching_up;
                frames_since_underrun_ = f - i;
                ring.commit(source);
                return;
            }
            take_source_frame(source);
            position_ -= 1.0;
            --d;
        }
        const float t = static_cast<float>(position_);
        for (std::size_t ch = 0; ch < c; ++ch) {
            out[i * c + ch] = interpolate(history_[0][ch], history_[1][ch], history_[2][ch], history_[3][ch], t);
        }
        position_ += step_;
        if (!drift_correction_) {
            const double r = std::round(position_);
            if (std::fabs(position_ - r) <= kWalkStep) {
                position_ = r;
                step_ = 1.0;
            } else {
                step_ = position_ < r ? 1.0 + kWalkStep : 1.0 - kWalkStep;
            }
        }
    }

    ring.commit(source);
    frames_produced_ += f;
    grace_frames_ = grace_frames_ > f ? grace_frames_ - f : 0;
    min_fill_ = std::min(min_fill_, d);
    frames_this_second_ += f;
    if (frames_this_second_ >= kFramesPerSecond) close_second(ring);
}

void RingReader::close_second(RingConsumer& ring) {
    const std::uint64_t closed_min = min_fill_;
    const std::uint64_t closed_swing = max_fill_ > min_fill_ ? max_fill_ - min_fill_ : 0;
    last_min_fill_ = clamp_u32(min_fill_);
    last_max_fill_ = clamp_u32(max_fill_);
    min_fill_ = UINT64_MAX;
    max_fill_ = 0;
    frames_this_second_ = 0;

    if (margin_lowered_) {
        if (++seconds_since_lowered_ > kLoweredMemorySeconds) margin_lowered_ = 0;
    }
    if (seconds_since_underrun_ < kFloorMemorySeconds && ++seconds_since_underrun_ == kFloorMemorySeconds)
        margin_floor_ = base_margin_;
    // In step the least fill is what the reads are steered to while every cycle's frames come in
    // time.
    const std::uint64_t target = in_step_ ? margin_ - std::min(start_only_, base_margin_) : margin_;
    if (in_step_ ? closed_min + kMarginStep / 2 >= target : closed_min >= kSlackFill) {
        if (++slack_seconds_ >= kSlackSecondsToLower) {
            slack_seconds_ = 0;
            if (margin_ > margin_floor_) {
                margin_ -= kMarginStep;
                margin_lowered_ = 1;
                seconds_since_lowered_ = 0;
            }
        }
    } else {
        slack_seconds_ = 0;
    }

    // The fill of a second in which the ring ran dry was set by the restart, to what the margin
    // asks: its minimum of 0 asks no slower reading.
    if (std::exchange(ran_dry_, false) || !adaptive_) return;
    const std::int64_t e = static_cast<std::int64_t>(std::min<std::uint64_t>(closed_min, INT64_MAX / 2)) -
                           static_cast<std::int64_t>(target);
    if (e >= kCutSurplus && cut_position_ >= kCutFrames) {
        cut(ring, static_cast<std::uint64_t>(e));
        return;
    }
    // The proportional step holds a producer's rate only with an error: one 500 ppm fast kept the
    // fill some 250 frames over the margin. The held step takes that rate over. In step the
    // producer runs on the device's own cycles and has no rate of its own.
    if (!in_step_ && std::llabs(e) >= kDriftDeadband && std::llabs(e) <= kHoldReach && closed_swing <= kHoldSwing)
        held_ = std::clamp(held_ + static_cast<double>(e) * kHoldGain, -kHeldLimit, kHeldLimit);
    double x = in_step_ ? 0.0 : held_;
    if (const std::int64_t deadband = in_step_ ? kInStepDeadband : kDriftDeadband; std::llabs(e) >= deadband) {
        const double sign = e > 0 ? 1.0 : -1.0;
        x += (static_cast<double>(e) - static_cast<double>(deadband - 1) * sign) / (in_step_ ? kInStepGain : 480.0) *
             kStepLimit;
    }
    drift_correction_ = x != 0.0;
    if (drift_correction_) step_ = 1.0 + std::clamp(x, -kStepLimit, kStepLimit);
}

void RingReader::cut(RingConsumer& ring, std::uint64_t e) {
    const std::size_t c = channels_;
    for (auto& frame : cut_buffer_) pop_frame(ring, frame);
    const std::uint64_t skip = e > kCutFrames ? e - kCutFrames : 0;
    ring.discard(static_cast<std::size_t>(std::min<std::uint64_t>(skip * c, ring.available() / c * c)));
    Frame next;
    for (std::size_t k = 1; k <= kCutFrames; ++k) {
        pop_frame(ring, next);
        const float b = static_cast<float>(k) / 241.0f;
        for (std::size_t ch = 0; ch < c; ++ch)
            cut_buffer_[k - 1][ch] = cut_buffer_[k - 1][ch] * (1.0f - b) + next[ch] * b;
    }
    cut_position_ = 0;
    frames_cut_ += e;
    drift_correction_ = false;
}

}  // namespace tsn::dsp
