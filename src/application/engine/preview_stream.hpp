#pragma once
// A web sound previewed while it downloads: the state the web preview, the preview thread, the
// "preview-stream" decoding thread and the output callback share, the one answer the web preview
// gets, and the live ring with its writing end (LiveFeed, LiveStreamWriter) and reading end
// (LiveInput).
//
//   auto live = std::make_shared<LiveStreamState>();
//   auto ring = make_live_ring(2 * frames);
//   LiveFeed feed(std::move(ring.producer), live);   // the stream thread writes through it
//   LiveInput input(std::move(ring.consumer), live); // the output callback reads through it
//
// The ring has one writer and one reader and neither waits on the other.
//
// The downloaded bytes of a live preview pass through a PreviewStreamBuffer: the download owns
// its PreviewStreamGuard and appends what arrives; the stream thread's decoder reads through the
// PreviewStreamReader (a LiveByteSource), which waits while it has caught up with the download.
//
//   auto live = std::make_shared<LiveStreamState>();
//   auto [guard, reader] = PreviewStreamBuffer::create(kPreviewStreamByteCap, kPreviewStreamStall,
//                                                      live->cancel);
//   request->source = reader;                  // PlayStreamRequest::source
//   // download task: stop on Ended or ReaderGone
//   while (auto block = next_block())
//       if (guard.buffer().append(*block) != PreviewStreamAppend::Taken) break;
//   guard.buffer().finish(ok ? PreviewStreamOutcome::finished() : PreviewStreamOutcome::failed(text));
//   // dropping the guard without a finish ends the stream with "The preview stream ended"
//
// What the reader answers after every received byte: the end of the stream once finished (or the
// byte cap reached); the failure's text once failed; "The preview stream stalled" (timed out)
// after no append for the stall timeout; "cancelled" as soon as the cancellation token fires,
// even with bytes left.

#include "application/dsp/resampler.hpp"
#include "application/dsp/spsc_ring.hpp"
#include "application/engine/engine_channel.hpp"
#include "application/sound/sound_decoder.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tsn::engine {

enum class LivePhase : std::uint8_t { Waiting = 0, Playing = 1, Decoded = 2, Failed = 3 };

struct LiveStreamState {
    std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
    CancellationToken cancel;
    std::atomic<std::uint32_t> underruns{0};
    std::atomic<std::uint8_t> phase{0};

    LivePhase current() const { return static_cast<LivePhase>(phase.load(std::memory_order_acquire)); }
    void set(LivePhase p) { phase.store(static_cast<std::uint8_t>(p), std::memory_order_release); }
};

// The downloading bytes of a live preview, read front to back; filled by the web preview.
using LiveByteSource = sound::ByteStream;

// What the web preview gives a stream buffer.
inline constexpr std::uint64_t kPreviewStreamByteCap = 2097152;
inline constexpr std::chrono::milliseconds kPreviewStreamStall{5000};

// How a download ended: finished, or failed with a text.
struct PreviewStreamOutcome {
    std::optional<std::string> failure;
    static PreviewStreamOutcome finished() { return {}; }
    static PreviewStreamOutcome failed(std::string text) { return {std::move(text)}; }
};

enum class PreviewStreamAppend : std::uint8_t {
    Taken,       // every byte was taken
    Ended,       // the stream has ended; some or none of the bytes were taken
    ReaderGone,  // nobody reads any more
};

class PreviewStreamGuard;
class PreviewStreamReader;

// The received bytes (kept whole, never more than the cap), the outcome (set once) and the time
// of the last append, under one lock.
class PreviewStreamBuffer {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    struct Parts;

    // `now` is the steady clock when empty.
    static Parts create(std::uint64_t byte_cap, std::chrono::milliseconds stall_timeout, CancellationToken cancel,
                        Clock now = {});

    // Reaching the cap finishes the stream.
    PreviewStreamAppend append(std::span<const std::uint8_t> bytes);
    // The first outcome wins; later ones are dropped.
    void finish(PreviewStreamOutcome outcome);

private:
    friend class PreviewStreamReader;
    PreviewStreamBuffer(std::uint64_t cap, Clock now);

    const std::uint64_t cap_;
    const Clock now_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::uint8_t> received_;
    std::optional<PreviewStreamOutcome> outcome_;
    std::chrono::steady_clock::time_point last_data_;
    bool reader_gone_ = false;
};

// The download's handle: dropping it finishes the stream with "The preview stream ended".
class PreviewStreamGuard {
public:
    explicit PreviewStreamGuard(std::shared_ptr<PreviewStreamBuffer> buffer) : buffer_(std::move(buffer)) {}
    PreviewStreamGuard(PreviewStreamGuard&&) noexcept = default;
    PreviewStreamGuard& operator=(PreviewStreamGuard&&) = delete;
    PreviewStreamGuard(const PreviewStreamGuard&) = delete;
    ~PreviewStreamGuard();
    PreviewStreamBuffer& buffer() { return *buffer_; }

private:
    std::shared_ptr<PreviewStreamBuffer> buffer_;
};

// The decoder's byte source; blocks while the download is behind, at most 50 ms per wait.
class PreviewStreamReader final : public LiveByteSource {
public:
    struct Read {
        std::size_t bytes = 0;               // 0 with no error: the end of the stream
        std::optional<std::string> error;
        bool timed_out = false;              // the stall
    };
    enum class SeekFrom : std::uint8_t { Start, Current, End };

    PreviewStreamReader(std::shared_ptr<PreviewStreamBuffer> buffer, CancellationToken cancel,
                        std::chrono::milliseconds stall_timeout)
        : buffer_(std::move(buffer)), cancel_(std::move(cancel)), stall_(stall_timeout) {}
    PreviewStreamReader(const PreviewStreamReader&) = delete;
    // The download's next append answers ReaderGone.
    ~PreviewStreamReader() override;

    Read read_bytes(std::span<std::uint8_t> into);
    sound::Result<std::size_t> read(std::span<std::uint8_t> into) override;
    // Moves the read position only; the new position, or the refusal's text.
    sound::Result<std::uint64_t> seek(SeekFrom from, std::int64_t offset);

private:
    std::shared_ptr<PreviewStreamBuffer> buffer_;
    CancellationToken cancel_;
    std::chrono::milliseconds stall_;
    std::uint64_t position_ = 0;
};

struct PreviewStreamBuffer::Parts {
    PreviewStreamGuard guard;
    std::shared_ptr<PreviewStreamReader> reader;
};

struct PreviewStartReply {
    enum class Kind : std::uint8_t { Started, Cancelled, Error };
    Kind kind = Kind::Started;
    std::string error;  // for Error: the text for the user

    static PreviewStartReply started() { return {Kind::Started, {}}; }
    static PreviewStartReply cancelled() { return {Kind::Cancelled, {}}; }
    static PreviewStartReply failed(std::string text) { return {Kind::Error, std::move(text)}; }
    bool operator==(const PreviewStartReply&) const = default;
};

// Whoever answers first consumes the sender; later answers are dropped.
class ReplySlot {
public:
    explicit ReplySlot(ReplySender<PreviewStartReply> sender) : sender_(std::move(sender)) {}
    void answer(PreviewStartReply reply);

private:
    std::mutex mutex_;
    std::optional<ReplySender<PreviewStartReply>> sender_;
};

// The fields of PlayStream, in one record.
struct PlayStreamRequest {
    std::string device;
    std::optional<std::string> pad_id;
    std::shared_ptr<LiveByteSource> source;
    std::shared_ptr<LiveStreamState> live;
    std::string hint_extension = "m4a";
    std::string hint_mime = "audio/mp4";
    ReplySender<PreviewStartReply> reply;
    double max_seconds = 12.0;
    float volume = 1.0f;
};

struct LiveRing {
    dsp::SpscRingProducer<float> producer;
    dsp::SpscRingConsumer<float> consumer;
};
// A ring of `samples` floats (interleaved stereo at the output rate).
LiveRing make_live_ring(std::size_t samples);
// Samples a ring needs for m seconds plus one at `rate`: 2 × max(1, ⌈rate × (m + 1)⌉).
std::size_t live_ring_samples(std::uint32_t rate, double max_seconds);

// The writing end: no frame beyond the target reaches the ring; the first frames set the phase
// to Playing and run the first-audio action once.
class LiveFeed {
public:
    LiveFeed(dsp::SpscRingProducer<float> producer, std::shared_ptr<LiveStreamState> live)
        : producer_(std::move(producer)), live_(std::move(live)) {}

    void set_first_audio(std::function<void()> action) { first_audio_ = std::move(action); }

    // Writes whole stereo frames of `samples`; answers the samples the ring accepted. `written`
    // grows by the frames allowed, whether or not they all fitted.
    std::size_t push_frames(std::span<const float> samples, std::uint64_t& written, std::optional<std::uint64_t> target,
                            bool& first);

private:
    dsp::SpscRingProducer<float> producer_;
    std::shared_ptr<LiveStreamState> live_;
    std::function<void()> first_audio_;
};

// The stream thread's writer: gain, the fade before the frame limit, the resampler feed.
class LiveStreamWriter {
public:
    static constexpr std::size_t kBlockFrames = 1024;

    LiveStreamWriter(LiveFeed& feed, std::uint64_t frame_limit, std::uint64_t fade_frames, float gain,
                     std::unique_ptr<dsp::Resampler> resampler);

    // n ≤ 1024 interleaved stereo frames at the stream's rate.
    void push(std::span<const float> stereo);
    // Pushes the resampler's tail: zeros until the frames written reach its delay plus the fed
    // frames at the output rate, and nothing after.
    void flush(std::uint32_t stream_rate, std::uint32_t output_rate);

    std::uint64_t frames_fed() const { return fed_; }
    std::uint64_t frames_written() const { return written_; }
    bool delivered() const { return first_; }

private:
    void hand_on(const float* stereo, std::size_t frames);

    LiveFeed& feed_;
    std::vector<float> buffer_ = std::vector<float>(2 * kBlockFrames);
    std::uint64_t fed_ = 0;
    std::uint64_t limit_;
    std::uint64_t fade_;
    float gain_;
    std::unique_ptr<dsp::Resampler> resampler_;
    std::uint64_t written_ = 0;
    std::optional<std::uint64_t> target_;
    bool first_ = false;
};

// One decoded block (interleaved stereo at the stream's rate) into the live ring, through the
// resampler when there is one (frames short of a whole input chunk wait for the next call);
// answers the samples of the last push, 0 when nothing was pushed.
std::size_t feed_live_input(dsp::Resampler* resampler, std::span<const float> stereo, LiveFeed& feed,
                            std::uint64_t& written, std::optional<std::uint64_t> target, bool& first);

// The reading end, used by the output callback.
class LiveInput {
public:
    LiveInput(dsp::SpscRingConsumer<float> consumer, std::shared_ptr<LiveStreamState> live)
        : consumer_(std::move(consumer)), live_(std::move(live)) {}
    // Up to `max` samples (whole frames) into out.
    std::size_t pop(float* out, std::size_t max) { return consumer_.pop_into(out, std::min(consumer_.available(), max) & ~std::size_t{1}); }
    LiveStreamState& state() { return *live_; }

private:
    dsp::SpscRingConsumer<float> consumer_;
    std::shared_ptr<LiveStreamState> live_;
};

}  // namespace tsn::engine
