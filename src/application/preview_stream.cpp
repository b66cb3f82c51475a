/*
 * Moves decoded stereo audio into a live ring for playback. LiveStreamWriter applies gain and the
 * closing fade, passes blocks through the resampler if there is one, and hands the result to
 * LiveFeed, which writes to the ring and announces the first audio. The writer owns the running
 * counts and lends them to the feed on each push. flush comes last, once the input has ended.
 */
#include "application/preview_stream.hpp"

#include <algorithm>
#include <cmath>

namespace tsn::app {

void ReplySlot::answer(PreviewStartReply reply) {
    std::optional<ReplySender<PreviewStartReply>> sender;
    {
        std::lock_guard lock(mutex_);
        // The sender is taken out under the lock and used outside it, so a second answer finds
        // nothing and is dropped.
        sender.swap(sender_);
    }
    if (sender) sender->send(std::move(reply));
}

LiveRing make_live_ring(std::size_t samples) {
    auto [producer, consumer] = dsp::make_spsc_ring<float>(samples);
    return {std::move(producer), std::move(consumer)};
}

std::size_t live_ring_samples(std::uint32_t rate, double max_seconds) {
    // One spare second is added: 48,000 Hz and 10 seconds give 528,000 frames, or 1,056,000
    // samples.
    const double frames = std::ceil(static_cast<double>(rate) * (max_seconds + 1.0));
    return 2 * static_cast<std::size_t>(std::max(1.0, frames));
}

std::size_t LiveFeed::push_frames(std::span<const float> samples, std::uint64_t& written,
                                  std::optional<std::uint64_t> target, bool& first) {
    std::uint64_t allowed = samples.size() / 2;
    // With 900 frames written and a target of 1,000, a block of 256 is cut to 100; past the target
    // nothing passes.
    if (target) allowed = std::min<std::uint64_t>(allowed, written >= *target ? 0 : *target - written);
    if (allowed == 0) return 0;
    if (!first) {
        first = true;
        live_->set(LivePhase::Playing);
        if (auto action = std::move(first_audio_)) {
            // A moved-from function has an unspecified state, so it is cleared explicitly before
            // the action runs.
            first_audio_ = nullptr;
            action();
        }
    }
    // Rounded down to an even count so that a stereo frame is not split between pushes.
    const std::size_t room = producer_.slots() & ~std::size_t{1};
    const std::size_t accepted =
        producer_.push_from(samples.data(), std::min<std::size_t>(room, static_cast<std::size_t>(2 * allowed)));
    written += allowed;
    return accepted;
}

LiveStreamWriter::LiveStreamWriter(LiveFeed& feed, std::uint64_t frame_limit, std::uint64_t fade_frames, float gain,
                                   std::unique_ptr<dsp::Resampler> resampler)
    : feed_(feed), limit_(frame_limit), fade_(fade_frames), gain_(gain), resampler_(std::move(resampler)) {}

void LiveStreamWriter::push(std::span<const float> stereo) {
    const std::size_t n = std::min(stereo.size() / 2, kBlockFrames);
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t at = fed_ + j;
        float factor = 0.0f;
        if (at < limit_) {
            const std::uint64_t left = limit_ - at;
            // With a limit of 1,000 and a fade of 100, frame 950 gets 0.5 and frame 1,000 onwards
            // is silent. A fade of 0 never reaches the division.
            factor = left < fade_ ? static_cast<float>(left) / static_cast<float>(fade_) : 1.0f;
        }
        buffer_[2 * j] = stereo[2 * j] * gain_ * factor;
        buffer_[2 * j + 1] = stereo[2 * j + 1] * gain_ * factor;
    }
    fed_ += n;
    hand_on(buffer_.data(), n);
}

void LiveStreamWriter::hand_on(const float* stereo, std::size_t frames) {
    if (!resampler_) {
        feed_.push_frames(std::span<const float>(stereo, 2 * frames), written_, target_, first_);
        return;
    }
    resampler_->feed(stereo, frames, [&](const float* out, std::size_t made) {
        feed_.push_frames(std::span<const float>(out, 2 * made), written_, target_, first_);
    });
}

void LiveStreamWriter::flush(std::uint32_t stream_rate, std::uint32_t output_rate) {
    const std::uint64_t delay = resampler_ ? resampler_->output_delay() : 0;
    // 44,100 frames fed at 44,100 Hz for a 48,000 Hz output give 48,000 frames plus the
    // resampler's delay.
    target_ = delay + static_cast<std::uint64_t>(std::llround(static_cast<double>(fed_) * output_rate /
                                                              static_cast<double>(std::max<std::uint32_t>(stream_rate, 1))));
    const std::uint64_t most = 4 + delay / 256;
    const std::vector<float> zeros(512, 0.0f);
    // Silence pushes out the tail the resampler still holds, and the target trims the excess. The
    // block limit, 8 for a delay of 1,024, ends the loop even if the target is not reached.
    for (std::uint64_t i = 0; i < most && written_ < *target_; ++i) hand_on(zeros.data(), 256);
}

}  // namespace tsn::app
