#pragma once
// The preview engine: one thread that auditions a sound file, or a web sound while it downloads,
// on the preview (monitoring) device, one preview at a time.
//
//   auto preview = PreviewEngine::spawn(emitter);
//   preview.send(PreviewCommand::PlayFile{path, "default", pad_id, 1.0f, {}, {}});
//
// Events: "preview-started" and "preview-stopped" (the pad id as a JSON string), "preview-level"
// (a number 0..1) on every turn while a preview has started, at least every 33 ms.

#include "application/audio_engine.hpp"
#include "application/engine_channel.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace tsn::lib {
class Emitter;
}

namespace tsn::app {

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

struct PlayStreamRequest;  // preview_stream.hpp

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

struct PreviewOptions {
    std::shared_ptr<EngineClock> clock;  // the steady clock when empty
};

class PreviewEngine {
public:
    // Starts the preview thread; `emitter` must outlive it. Fatal when the thread cannot start.
    static PreviewEngine spawn(std::shared_ptr<lib::Emitter> emitter, PreviewOptions options = {});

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
        std::atomic<float> level{0.0f};
    };

private:
    PreviewEngine() = default;
    PreviewSender sender_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<PreviewVolumes> volumes_;
    std::thread thread_;
};

}  // namespace tsn::app
