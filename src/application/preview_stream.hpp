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

#include "application/dsp/resampler.hpp"
#include "application/dsp/spsc_ring.hpp"
#include "application/engine_channel.hpp"
#include "application/sound_decoder.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tsn::app {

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

}  // namespace tsn::app
