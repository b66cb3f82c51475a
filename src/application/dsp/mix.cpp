/*
 * Adds sounds into a stereo block, limits the peaks of a block and cuts sounds to a range; the
 * three share no state. mix_sound interpolates one sound, applies its volume and fades, and keeps
 * its place in the caller's variables, so the next block carries on from there. Limiter::process
 * delays the samples while the gain is worked out from the undelayed ones, through a queue of
 * minima, a smoothing step and a moving average, so the gain is already down when a peak leaves
 * the delay. passes_unchanged picks a shorter path when no gain is needed.
 */
#include "application/dsp/mix.hpp"

#include "application/dsp/filters.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tsn::dsp {

bool Limiter::passes_unchanged(const float* buf, std::size_t frames) const {
    // At rest: no gain below 1 anywhere in the hold, the smoothing or the average window.
    if (smoothed_gain_ != 1.0f || average_sum_ != static_cast<double>(kDelayFrames)) return false;
    // Gains in the queue rise strictly from front to back and none exceeds 1, so two or more
    // entries mean the front one is below 1.
    if (length_ > 1 || (length_ == 1 && queue_[front_].gain != 1.0f)) return false;
    for (float g : average_)
        if (g != 1.0f) return false;
    // And no frame of the block asks for one (a frame whose peak is not a number asks for none).
    bool quiet = true;
    for (std::size_t i = 0; i < 2 * frames; ++i) quiet &= !(std::fabs(buf[i]) > kThreshold);
    return quiet;
}

void Limiter::process(float* buf, std::size_t floats) {
    const std::size_t frames = floats / 2;
    if (frames != 0 && passes_unchanged(buf, frames)) {
        // What the loop below does with a gain of 1 throughout: the delay, and the state it leaves.
        for (std::size_t i = 0; i < frames; ++i) {
            std::swap(delay_[delay_position_], buf[2 * i]);
            std::swap(delay_[delay_position_ + 1], buf[2 * i + 1]);
            delay_position_ = (delay_position_ + 2) % delay_.size();
        }
        // In the loop, each frame with gain 1 removes the entry before it and takes its slot, so
        // only the last frame's entry would remain. A later loud frame finds the same queue
        // whichever path ran.
        queue_[front_] = {frame_counter_ + frames - 1, 1.0f};
        length_ = 1;
        frame_counter_ += frames;
        average_position_ = (average_position_ + frames) % kDelayFrames;
        applied_gain_ = 1.0f;
        return;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        float& left = buf[2 * i];
        float& right = buf[2 * i + 1];

        float peak = 0.0f;
        if (!std::isnan(left)) peak = std::max(peak, std::fabs(left));
        if (!std::isnan(right)) peak = std::max(peak, std::fabs(right));
        // A peak of 1.782 asks for a gain of 0.5, which brings it down to 0.891.
        const float wanted = peak > kThreshold ? kThreshold / peak : 1.0f;

        // Minimum queue over the hold window: gains increase from front to back.
        while (length_ > 0 && queue_[(front_ + length_ - 1) % kQueueSize].gain >= wanted) --length_;
        queue_[(front_ + length_) % kQueueSize] = {frame_counter_, wanted};
        ++length_;
        // Each step adds one entry with a new frame number, so at most one can expire and a single
        // test is enough. An entry from frame 100 counts through 627 and leaves at 628. The entry
        // just added cannot expire, so the queue is not empty below.
        if (queue_[front_].frame + hold_ <= frame_counter_) {
            front_ = (front_ + 1) % kQueueSize;
            --length_;
        }
        ++frame_counter_;
        const float lowest = queue_[front_].gain;

        // The gain drops at once, and the average below turns the drop into a 48-frame ramp. A
        // sample entering at frame f leaves the delay at f + 48, when all 48 averaged gains are
        // later than f and still held at or below what it asked for.
        if (smoothed_gain_ > lowest) {
            smoothed_gain_ = lowest;
        } else {
            const float next = smoothed_gain_ + (lowest - smoothed_gain_) / kRecoveryFrames;
            // Each step covers a fraction of the gap and would hardly ever arrive. The snap brings
            // the gain to exactly 1, which passes_unchanged tests for; from 0.5 that takes about
            // 66000 frames.
            smoothed_gain_ = lowest - next < 0.0005f ? lowest : next;
        }

        // The window's sum runs in double, where sums of gains down to 2^-23 are exact; it is
        // summed afresh once a window, so a gain below that cannot leave an error behind.
        average_sum_ += static_cast<double>(smoothed_gain_) - static_cast<double>(average_[average_position_]);
        average_[average_position_] = smoothed_gain_;
        average_position_ = average_position_ + 1 == kDelayFrames ? 0 : average_position_ + 1;
        if (average_position_ == 0) {
            average_sum_ = 0.0;
            for (float g : average_) average_sum_ += g;
        }
        const float applied = static_cast<float>(average_sum_ / static_cast<double>(kDelayFrames));
        applied_gain_ = applied;

        const float old_left = delay_[delay_position_];
        const float old_right = delay_[delay_position_ + 1];
        delay_[delay_position_] = left;
        delay_[delay_position_ + 1] = right;
        delay_position_ = (delay_position_ + 2) % delay_.size();
        left = old_left * applied;
        right = old_right * applied;

        if (applied < 1.0f) {
            ++limited_frames_;
            if (!std::isnan(applied)) lowest_gain_ = std::min(lowest_gain_, applied);
        }
    }
}

// The figures are plain fields, so this must not run at the same time as process.
Limiter::Report Limiter::take_report() {
    Report r{limited_frames_, lowest_gain_};
    limited_frames_ = 0;
    lowest_gain_ = 1.0f;
    return r;
}

bool mix_sound(std::span<const float> samples, const SoundRange& range, double& position, float& current_volume,
               float target_volume, float speed, StopState& stop, std::span<float> bus) {
    const std::uint64_t readable = std::min<std::uint64_t>(samples.size() / 2, range.end_frame);
    // Capped at half the range so the two fades do not overlap: 100 frames give 50 each. The
    // length is in source frames, so at speed 2 a 240-frame fade lasts 120 output frames.
    const std::uint64_t fade =
        range.end_frame > range.start_frame ? std::min<std::uint64_t>((range.end_frame - range.start_frame) / 2, 240) : 0;
    const float fade_len = static_cast<float>(fade);
    const std::size_t frames = bus.size() / 2;
    const float* s = samples.data();

    for (std::size_t i = 0; i < frames; ++i) {
        if (stop.stopping && stop.countdown == 0) return true;
        const std::uint64_t p = position > 0.0 ? static_cast<std::uint64_t>(position) : 0;
        if (p >= readable) break;

        float left = s[2 * p], right = s[2 * p + 1];
        // Position 10.25 gives 0.75 of frame 10 plus 0.25 of frame 11. The last readable frame has
        // no successor to read and plays as it is.
        if (p + 1 < readable) {
            const float frac = static_cast<float>(position - static_cast<double>(p));
            left += frac * (s[2 * p + 2] - left);
            right += frac * (s[2 * p + 3] - right);
        }

        current_volume = ramp_gain(current_volume, target_volume);
        float gain = current_volume;
        if (stop.stopping) {
            // Runs from 480/480 down to 1/480, one step per output frame whatever the speed.
            // Scaling the ramped volume starts the fade from the current loudness, without a jump.
            gain = static_cast<float>(stop.countdown) / static_cast<float>(StopState::kStopFadeFrames) * current_volume;
            if (stop.countdown > 0) --stop.countdown;
        }

        float envelope = 1.0f;
        // Comparing first keeps the unsigned subtraction from wrapping. With end_frame 1000, frame
        // 999 gives 0 and frame 759 gives 240, a full-length fade's last frame at full gain.
        const float before_end =
            p + 1 < range.end_frame ? static_cast<float>(range.end_frame - 1 - p) : 0.0f;  // negative counts as 0
        if (range.fade_in && fade > 0) {
            const float since_start = p > range.start_frame ? static_cast<float>(p - range.start_frame) : 0.0f;
            envelope = std::min(since_start / fade_len, 1.0f);
            if (range.fade_out) envelope = std::min(envelope, before_end / fade_len);
        } else if (!range.fade_in && range.fade_out && fade > 0) {
            envelope = std::min(1.0f, before_end / fade_len);
        }

        bus[2 * i] += left * gain * envelope;
        bus[2 * i + 1] += right * gain * envelope;
        position += static_cast<double>(speed);
    }
    // Catches a stop fade that ran out on the block's last frame, which the test at the top of the
    // loop would see only in the next block.
    if (stop.stopping && stop.countdown == 0) return true;
    // The sign is tested first because casting a negative double to an unsigned type is undefined.
    return position >= 0.0 && static_cast<std::uint64_t>(position) >= readable;
}

bool mix_sound(PlayingSound& sound, std::span<float> bus) {
    static const std::vector<float> kNoSamples;
    // A null pointer counts as an empty sound: nothing is added, and it finishes at once from
    // position 0.
    const std::vector<float>& samples = sound.samples ? *sound.samples : kNoSamples;
    sound.finished = mix_sound(samples, sound.range, sound.position, sound.current_volume, sound.target_volume,
                               sound.speed, sound.stop, bus);
    return sound.finished;
}

std::vector<float> trim_with_fades(std::vector<float> samples, std::uint32_t rate, std::optional<double> start_seconds,
                                   std::optional<double> end_seconds) {
    const std::uint64_t frames = samples.size() / 2;
    const double r = static_cast<double>(rate);

    std::uint64_t first = 0, last = frames;
    bool fade_in = false, fade_out = false;
    // A time that is not finite is treated as not given. At 48000, 0.01 s becomes frame 480; a
    // start past the end becomes frames and falls under the empty range below.
    if (start_seconds && std::isfinite(*start_seconds)) {
        const double v = std::round(*start_seconds * r);
        if (v > 0.0) {
            first = v >= static_cast<double>(frames) ? frames : static_cast<std::uint64_t>(v);
            fade_in = true;
        }
    }
    if (end_seconds && std::isfinite(*end_seconds)) {
        const double v = std::round(*end_seconds * r);
        if (v < static_cast<double>(frames)) {
            last = v > 0.0 ? static_cast<std::uint64_t>(v) : 0;
            fade_out = true;
        }
    }
    // An empty or reversed range keeps the whole sound, unfaded.
    if (first >= last) {
        first = 0;
        last = frames;
        fade_in = fade_out = false;
    }
    if (first == 0 && last == frames) return samples;

    // At 48000 this is 240 frames. A range of one frame gives 0 and returns below, before the
    // division by fade_len.
    const std::uint64_t fade = std::min<std::uint64_t>(std::max<std::uint64_t>(rate / 200, 1), (last - first) / 2);
    std::vector<float> out(samples.begin() + static_cast<std::ptrdiff_t>(2 * first),
                           samples.begin() + static_cast<std::ptrdiff_t>(2 * last));
    if (fade == 0) return out;
    const float fade_len = static_cast<float>(fade);
    for (std::uint64_t k = 0; k < last - first; ++k) {
        float gain = 1.0f;
        if (fade_in) gain = std::min(static_cast<float>(k) / fade_len, 1.0f);
        // With both fades on frames 1000..2999 at 48000, k = 0 gets gain 0, k = 240 gets 1 and k =
        // 1999 gets 0 again.
        if (fade_out) gain = std::min(gain, std::max(static_cast<float>(last - 1 - (first + k)) / fade_len, 0.0f));
        out[2 * k] *= gain;
        out[2 * k + 1] *= gain;
    }
    return out;
}

}  // namespace tsn::dsp
