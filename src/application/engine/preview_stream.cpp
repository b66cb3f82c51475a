/*
 * Carries a web sound in two halves: a capped byte buffer that the download fills and a reader
 * drains, and a feed that puts stereo blocks into a sample ring. Bytes enter through append; the
 * reader waits for them under the same mutex and sees the recorded outcome only after the bytes
 * before it. On the audio side, push applies gain and end fade, then sends the block through the
 * optional resampler into the ring. The first frames to get that far switch the live state to
 * Playing. Call flush after the last push, since it computes the final length from the frames
 * pushed so far.
 */
#include "application/engine/preview_stream.hpp"

#include <algorithm>
#include <cmath>

namespace tsn::engine {

// Swapping the sender out under the lock means one caller at most gets it, so a second answer does
// nothing. The send itself runs after the lock is released.
void ReplySlot::answer(PreviewStartReply reply) {
    std::optional<ReplySender<PreviewStartReply>> sender;
    {
        std::lock_guard lock(mutex_);
        sender.swap(sender_);
    }
    if (sender) sender->send(std::move(reply));
}

LiveRing make_live_ring(std::size_t samples) {
    auto [producer, consumer] = dsp::make_spsc_ring<float>(samples);
    return {std::move(producer), std::move(consumer)};
}

// Room for one second more than max_seconds, in samples, two per frame: 48000 Hz and 10 s give
// 528000 frames, so 1056000 samples. The result is never below one frame.
std::size_t live_ring_samples(std::uint32_t rate, double max_seconds) {
    const double frames = std::ceil(static_cast<double>(rate) * (max_seconds + 1.0));
    return 2 * static_cast<std::size_t>(std::max(1.0, frames));
}

std::size_t LiveFeed::push_frames(std::span<const float> samples, std::uint64_t& written,
                                  std::optional<std::uint64_t> target, bool& first) {
    std::uint64_t allowed = samples.size() / 2;
    if (target) allowed = std::min<std::uint64_t>(allowed, written >= *target ? 0 : *target - written);
    if (allowed == 0) return 0;
    // `first` turns true once audio has been handed on. The action is moved out and cleared before
    // it is called, so it runs once at most, and it runs before these samples enter the ring.
    if (!first) {
        first = true;
        live_->set(LivePhase::Playing);
        if (auto action = std::move(first_audio_)) {
            first_audio_ = nullptr;
            action();
        }
    }
    // Rounded down to an even count so that a full ring never splits a frame and swaps left and
    // right.
    const std::size_t room = producer_.slots() & ~std::size_t{1};
    const std::size_t accepted =
        producer_.push_from(samples.data(), std::min<std::size_t>(room, static_cast<std::size_t>(2 * allowed)));
    // Counts the frames offered, not those the ring accepted, so progress towards the target
    // continues while the ring is full.
    written += allowed;
    return accepted;
}

LiveStreamWriter::LiveStreamWriter(LiveFeed& feed, std::uint64_t frame_limit, std::uint64_t fade_frames, float gain,
                                   std::unique_ptr<dsp::Resampler> resampler)
    : feed_(feed), limit_(frame_limit), fade_(fade_frames), gain_(gain), resampler_(std::move(resampler)) {}

// Takes at most kBlockFrames frames and ignores the rest of a longer span. With a limit of 1000
// and a fade of 100, frame 900 still has factor 1, frame 950 has 0.5, frame 999 has 0.01, and
// frames from 1000 on are passed on as silence. A fade of 0 never reaches the division, because
// `left` is at least 1.
void LiveStreamWriter::push(std::span<const float> stereo) {
    const std::size_t n = std::min(stereo.size() / 2, kBlockFrames);
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t at = fed_ + j;
        float factor = 0.0f;
        if (at < limit_) {
            const std::uint64_t left = limit_ - at;
            factor = left < fade_ ? static_cast<float>(left) / static_cast<float>(fade_) : 1.0f;
        }
        buffer_[2 * j] = stereo[2 * j] * gain_ * factor;
        buffer_[2 * j + 1] = stereo[2 * j + 1] * gain_ * factor;
    }
    fed_ += n;
    hand_on(buffer_.data(), n);
}

void LiveStreamWriter::hand_on(const float* stereo, std::size_t frames) {
    feed_live_input(resampler_.get(), std::span<const float>(stereo, 2 * frames), feed_, written_, target_, first_);
}

std::size_t feed_live_input(dsp::Resampler* resampler, std::span<const float> stereo, LiveFeed& feed,
                            std::uint64_t& written, std::optional<std::uint64_t> target, bool& first) {
    if (!resampler) return feed.push_frames(stereo, written, target, first);
    // The resampler may call back several times or not at all, so the result covers only the last
    // piece, or is 0.
    std::size_t last = 0;
    resampler->feed(stereo.data(), stereo.size() / 2, [&](const float* out, std::size_t made) {
        last = feed.push_frames(std::span<const float>(out, 2 * made), written, target, first);
    });
    return last;
}

// ---- the stream buffer ----

namespace {
using SteadyClock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kReadWait{50};
}  // namespace

// last_data_ is read from now_, so now_ must be initialised first. The stall time thus runs from
// creation until the first append.
PreviewStreamBuffer::PreviewStreamBuffer(std::uint64_t cap, Clock now)
    : cap_(cap), now_(now ? std::move(now) : Clock([] { return SteadyClock::now(); })), last_data_(now_()) {}

PreviewStreamBuffer::Parts PreviewStreamBuffer::create(std::uint64_t byte_cap, std::chrono::milliseconds stall_timeout,
                                                       CancellationToken cancel, Clock now) {
    std::shared_ptr<PreviewStreamBuffer> buffer(new PreviewStreamBuffer(byte_cap, std::move(now)));
    auto reader = std::make_shared<PreviewStreamReader>(buffer, std::move(cancel), stall_timeout);
    return Parts{PreviewStreamGuard(std::move(buffer)), std::move(reader)};
}

PreviewStreamAppend PreviewStreamBuffer::append(std::span<const std::uint8_t> bytes) {
    PreviewStreamAppend answer = PreviewStreamAppend::Taken;
    {
        std::lock_guard lock(mutex_);
        if (reader_gone_) return PreviewStreamAppend::ReaderGone;
        if (outcome_) return PreviewStreamAppend::Ended;
        const std::uint64_t room = cap_ - std::min<std::uint64_t>(cap_, received_.size());
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), room));
        received_.insert(received_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        last_data_ = now_();
        // With a cap of 10 and 8 bytes held, 3 more bytes keep 2 and answer Ended; exactly 2 more
        // answer Taken, and the next append gets Ended.
        if (take < bytes.size()) {
            outcome_ = PreviewStreamOutcome::finished();
            answer = PreviewStreamAppend::Ended;
        } else if (received_.size() == cap_) {
            outcome_ = PreviewStreamOutcome::finished();
        }
    }
    wake_.notify_all();
    return answer;
}

void PreviewStreamBuffer::finish(PreviewStreamOutcome outcome) {
    {
        std::lock_guard lock(mutex_);
        // The first outcome stays, so the guard's failure on destruction counts only if nothing
        // ended the stream earlier.
        if (!outcome_) outcome_ = std::move(outcome);
    }
    wake_.notify_all();
}

PreviewStreamGuard::~PreviewStreamGuard() {
    if (buffer_) buffer_->finish(PreviewStreamOutcome::failed("The preview stream ended"));
}

PreviewStreamReader::~PreviewStreamReader() {
    std::lock_guard lock(buffer_->mutex_);
    buffer_->reader_gone_ = true;
}

// The order of the checks matters: cancellation wins over waiting bytes, and those bytes are
// delivered before the outcome or a stall is reported. Zero bytes without an error means the end,
// or an empty `into`.
PreviewStreamReader::Read PreviewStreamReader::read_bytes(std::span<std::uint8_t> into) {
    if (into.empty()) return {};
    PreviewStreamBuffer& b = *buffer_;
    std::unique_lock lock(b.mutex_);
    for (;;) {
        if (cancel_.is_cancelled()) return {0, std::string("cancelled"), false};
        if (position_ < b.received_.size()) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), b.received_.size() - position_));
            std::copy_n(b.received_.begin() + static_cast<std::ptrdiff_t>(position_), n, into.begin());
            position_ += n;
            return {n, std::nullopt, false};
        }
        if (b.outcome_) return {0, b.outcome_->failure, false};
        if (b.now_() - b.last_data_ >= stall_) return {0, std::string("The preview stream stalled"), true};
        // append and finish wake this early; the time limit lets cancellation and a stall be
        // noticed when no bytes arrive.
        b.wake_.wait_for(lock, kReadWait);
    }
}

sound::Result<std::size_t> PreviewStreamReader::read(std::span<std::uint8_t> into) {
    auto got = read_bytes(into);
    if (got.error) return sound::Result<std::size_t>::failure(std::move(*got.error));
    return got.bytes;
}

// Moves only the reader's own position, without waiting. A position past the received bytes is
// accepted, and the next read waits there for data or the outcome.
sound::Result<std::uint64_t> PreviewStreamReader::seek(SeekFrom from, std::int64_t offset) {
    using R = sound::Result<std::uint64_t>;
    switch (from) {
        case SeekFrom::End: return R::failure("The length of the stream is unknown");
        case SeekFrom::Start:
            if (offset < 0) return R::failure("Seek before the start of the stream");
            position_ = static_cast<std::uint64_t>(offset);
            break;
        case SeekFrom::Current: {
            // Refused when the exact sum is negative or beyond 64 bits.
            std::uint64_t moved = 0;
            if (__builtin_add_overflow(position_, offset, &moved)) return R::failure("Seek before the start of the stream");
            position_ = moved;
            break;
        }
    }
    return position_;
}

void LiveStreamWriter::flush(std::uint32_t stream_rate, std::uint32_t output_rate) {
    const std::uint64_t delay = resampler_ ? resampler_->output_delay() : 0;
    // The target is the resampler's delay plus the fed length at the output rate: 44100 frames
    // from 44100 to 48000 Hz with a delay of 100 give 48100. push_frames cuts the padding off
    // there.
    target_ = delay + static_cast<std::uint64_t>(std::llround(static_cast<double>(fed_) * output_rate /
                                                              static_cast<double>(std::max<std::uint32_t>(stream_rate, 1))));
    // Bounds the silence that pushes the delayed tail out: a delay of 600 allows 6 blocks of 256
    // frames. The zeros go through hand_on, not push, so fed_ stays unchanged.
    const std::uint64_t most = 4 + delay / 256;
    const std::vector<float> zeros(512, 0.0f);
    for (std::uint64_t i = 0; i < most && written_ < *target_; ++i) hand_on(zeros.data(), 256);
}

}  // namespace tsn::engine
