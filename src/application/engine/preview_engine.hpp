#pragma once
// The preview engine: one thread that auditions a sound file, or a web sound while it downloads,
// on the preview (monitoring) device, one preview at a time.
//
//   auto preview = PreviewEngine::spawn(emitter);
//   preview.send(PreviewCommand::PlayFile{path, "default", pad_id, 1.0f, {}, {}});
//
// Events: "preview-started" and "preview-stopped" (the pad id as a JSON string), "preview-level"
// (a number 0..1) on every turn while a preview has started, at least every 33 ms.

#include "application/engine/audio_engine.hpp"
#include "application/dsp/mix.hpp"
#include "application/engine/engine_channel.hpp"
#include "application/engine/preview_stream.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace tsn::lib {
class Emitter;
}

namespace tsn::engine {

// The three gains of a preview, each a plain atomic cell, 1.0 at creation. The preview plays at
// their product, read again for every block.
struct PreviewVolumes {
    std::atomic<float> preview_volume{1.0f};
    std::atomic<float> soundboard_gain{1.0f};
    std::atomic<float> monitoring_volume{1.0f};

    // Writers skip a not-a-number value.
    void set_preview_volume(float v);             // clamped to 0..2
    void set_soundboard_volume(float volume);     // through soundboard_volume_curve
    void set_monitoring_volume(float v);          // clamped to 0..2
    float product() const {
        return preview_volume.load(std::memory_order_relaxed) * soundboard_gain.load(std::memory_order_relaxed) *
               monitoring_volume.load(std::memory_order_relaxed);
    }
};

struct PreviewCommand {
    struct PlayFile {
        std::string path;
        std::string device;
        std::string pad_id;
        float volume = 1.0f;
        std::optional<double> trim_start;
        std::optional<double> trim_end;
    };
    struct PlayStream {
        std::shared_ptr<PlayStreamRequest> request;
    };
    struct Stop {};
    struct Shutdown {};

    using Variant = std::variant<PlayFile, PlayStream, Stop, Shutdown>;
    template <class T>
    PreviewCommand(T command) : value(std::move(command)) {}  // NOLINT(implicit)
    Variant value;
};

inline constexpr std::size_t kPreviewCommandCapacity = 16;

class PreviewSender {
public:
    PreviewSender() = default;
    explicit PreviewSender(Sender<PreviewCommand> s) : sender_(std::move(s)) {}
    // Waits while 16 commands are queued; fails with the queue's text once the thread ended.
    SendError send(PreviewCommand command);

private:
    Sender<PreviewCommand> sender_;
};

class PreviewEngine {
public:
    // Starts the preview thread; `emitter` must outlive it. Fatal when the thread cannot start.
    static PreviewEngine spawn(std::shared_ptr<lib::Emitter> emitter);

    PreviewEngine(PreviewEngine&&) noexcept;
    PreviewEngine& operator=(PreviewEngine&&) = delete;
    PreviewEngine(const PreviewEngine&) = delete;
    // Sends Shutdown (a failure ignored) and waits for the thread.
    ~PreviewEngine();

    SendError send(PreviewCommand command) { return sender_.send(std::move(command)); }
    PreviewSender sender() const { return sender_; }

    std::optional<std::string> current_pad() const;
    float level() const;
    PreviewVolumes& volumes() const { return *volumes_; }

    struct Shared {
        std::mutex pad_mutex;
        std::optional<std::string> current_pad;
        std::shared_ptr<std::atomic<float>> level = std::make_shared<std::atomic<float>>(0.0f);
    };

private:
    PreviewEngine() = default;
    PreviewSender sender_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<PreviewVolumes> volumes_;
    std::thread thread_;
};

// ---- playback sources of a preview ----

// What the preview mixer pulls, one sample at a time on the output stream's thread.
class PreviewSourceNode {
public:
    virtual ~PreviewSourceNode() = default;
    // The next sample; false once the source has ended.
    virtual bool next(float& sample) = 0;
};

// Stereo at the device rate (a prepared buffer or a live input) to the device's channels, with
// the ramped preview gain and a look-ahead limiter, in chunks of up to 256 frames; 48 silent
// frames after the input ends let the limiter's delay empty.
class PreviewSource final : public PreviewSourceNode {
public:
    static constexpr std::size_t kChunkFrames = 256;
    static constexpr std::uint32_t kTailFrames = 48;

    PreviewSource(std::vector<float> stereo, std::uint16_t channels, std::uint32_t rate,
                  std::shared_ptr<PreviewVolumes> volumes);
    PreviewSource(LiveInput live, std::uint16_t channels, std::uint32_t rate, std::shared_ptr<PreviewVolumes> volumes);

    bool next(float& sample) override;
    std::uint32_t sample_rate() const { return rate_; }
    std::uint16_t channels() const { return channels_; }
    // Buffer input: (frames + 48) / rate seconds; none for a live input.
    std::optional<double> total_duration() const;

private:
    PreviewSource(std::vector<float> stereo, std::optional<LiveInput> live, std::uint16_t channels, std::uint32_t rate,
                  std::shared_ptr<PreviewVolumes> volumes);
    bool refill();
    std::size_t take_frames();

    std::vector<float> buffer_;
    std::optional<LiveInput> live_;
    std::size_t position_ = 0;
    bool tail_ = false;
    std::uint32_t tail_left_ = 0;
    dsp::Limiter limiter_;
    std::vector<float> chunk_ = std::vector<float>(2 * kChunkFrames);
    std::vector<float> output_;
    std::size_t out_pos_ = 0, out_len_ = 0;
    std::shared_ptr<PreviewVolumes> volumes_;
    std::uint32_t rate_;
    float gain_;
    std::uint16_t channels_;
};

// Passes samples through and stores the RMS of the first two channels of every 4800 measured
// samples in the shared level cell.
class LevelTrackingSource final : public PreviewSourceNode {
public:
    static constexpr std::uint64_t kWindow = 4800;
    LevelTrackingSource(std::unique_ptr<PreviewSourceNode> inner, std::shared_ptr<std::atomic<float>> level,
                        std::uint16_t channels)
        : inner_(std::move(inner)), level_(std::move(level)), channels_(std::max<std::uint16_t>(channels, 1)) {}
    bool next(float& sample) override;

private:
    std::unique_ptr<PreviewSourceNode> inner_;
    std::shared_ptr<std::atomic<float>> level_;
    std::uint16_t channels_;
    std::uint16_t channel_ = 0;
    float sum_ = 0.0f;
    std::uint64_t count_ = 0;
};

// The first candidate's buffer: the power of two nearest to rate / 20 (the smaller on a tie),
// 1 below 40 Hz.
std::uint32_t preview_buffer_frames(std::uint32_t rate);

// Multiplies the k-th of the last n = min(frames, 480) frames by (n − k) / (n + 1).
void fade_out_end(std::vector<float>& stereo);

class PreviewOutput;

// The preview's output on `device` ("" or "default": the default render endpoint; a name that
// no endpoint has falls back to it), running; none after logging why.
std::unique_ptr<PreviewOutput> open_preview_output(const std::string& device);

class PreviewOutput {
public:
    ~PreviewOutput();
    std::uint16_t channels() const;
    std::uint32_t sample_rate() const;
    // Plays after what is queued.
    void append(std::unique_ptr<PreviewSourceNode> source);
    // Every appended source has ended.
    bool empty() const;
    // Silences at once; nothing more plays.
    void stop();

    struct Inner;
    explicit PreviewOutput(std::unique_ptr<Inner> inner);

private:
    std::unique_ptr<Inner> inner_;
};

}  // namespace tsn::engine
