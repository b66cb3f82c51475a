#pragma once
// The audio engine: its clock, the command and event protocol, the handle that command tasks keep,
// and the engine thread's state machine.
//
//   auto engine = AudioEngineHandle::spawn();          // starts the engine thread, no streams
//   auto events = engine.take_events();                 // the forwarder thread reads these
//   engine.send(EngineCommand::SetMicVolume{0.8f});     // "Failed to send command: ..." once it ended
//
// The thread waits at most 10 ms for a command per turn, then supervises the streams, publishes
// the device status when it changed, levels at most every 33 ms, runs the feedback guard and the
// diagnostics every 100 ms and the status logs every 10 s. `AudioEngine` is that thread's state;
// tests drive it turn by turn with their own instants.

#include "application/engine/audio_streams.hpp"
#include "application/engine/engine_channel.hpp"
#include "application/engine/engine_clock.hpp"
#include "application/engine/feedback_guard.hpp"
#include "application/engine/stream_session.hpp"
#include "records/devices.hpp"
#include "records/sound_files.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace tsn::engine {

// ---- protocol ----

struct EngineCommand {
    struct Start {
        std::string input_device;
        std::string output_device;
        ReplySender<records::EngineStatus> reply;
        bool voice_gate = false;
        bool echo_cancellation = false;
        std::uint8_t noise_suppression = 1;  // 0 off .. 4 maximum
    };
    struct Stop {};
    struct PlaySound {
        std::string id;
        std::uint64_t start_frame = 0;
        std::uint64_t end_frame = 0;
        bool start_trimmed = false;
        bool end_trimmed = false;
        std::shared_ptr<const std::vector<float>> samples;  // interleaved stereo at 48000 Hz
        std::uint64_t generation = 0;
        float volume = 1.0f;
        float speed = 1.0f;
    };
    struct SetSoundVolume {
        std::string id;
        float volume = 1.0f;
    };
    struct StopSound {
        std::string id;
    };
    struct StopAllSounds {};
    // Answers the sounds playing now.
    struct ListPlaying {
        ReplySender<std::vector<records::PlayingSound>> reply;
    };
    struct SetMicVolume {
        float volume = 1.0f;
    };
    struct SetMasterVolume {
        float volume = 1.0f;
    };
    struct SetSoundboardVolume {
        float volume = 1.0f;
    };
    struct SetMonitoringVolume {
        float volume = 1.0f;
    };
    struct SetMicMuted {
        bool muted = false;
    };
    struct SetMicMonitoring {
        bool enabled = false;
    };
    struct SetMonitoringDevice {
        std::string device;  // "default": the system default output
    };
    struct SetVoiceEffects {
        float ducking_db = 0.0f;
        bool low_cut = false;
        std::uint8_t voice_enhancement = 0;  // 0 off .. 4 broadcast
    };
    struct SetSoundsSpectrum {
        bool enabled = false;
    };
    struct Shutdown {};

    using Variant = std::variant<Start, Stop, PlaySound, SetSoundVolume, StopSound, StopAllSounds, ListPlaying, SetMicVolume,
                                 SetMasterVolume, SetSoundboardVolume, SetMonitoringVolume, SetMicMuted,
                                 SetMicMonitoring, SetMonitoringDevice, SetVoiceEffects, SetSoundsSpectrum, Shutdown>;

    template <class T>
    EngineCommand(T command) : value(std::move(command)) {}  // NOLINT(implicit)
    Variant value;
};

// "sound-finished" payload.
struct SoundFinishedPayload {
    std::string id;
    std::uint64_t generation = 0;
};

struct EngineEvent {
    struct Levels {
        records::AudioLevels levels;
    };
    struct DeviceStatus {
        records::EngineStatus status;
    };
    struct SoundFinished {
        std::string id;
        std::uint64_t generation = 0;
    };
    struct FeedbackGuard {
        records::FeedbackGuardNotice notice;
    };
    struct NoiseFallback {
        records::NoiseFallbackNotice notice;
    };

    using Variant = std::variant<Levels, DeviceStatus, SoundFinished, FeedbackGuard, NoiseFallback>;

    template <class T>
    EngineEvent(T event) : value(std::move(event)) {}  // NOLINT(implicit)
    Variant value;
};

using EngineEvents = Receiver<EngineEvent>;
using SendError = std::optional<std::string>;

inline constexpr std::size_t kEngineCommandCapacity = 32;
inline constexpr std::size_t kEngineEventCapacity = 64;

// Sends an engine event, waiting at most 100 ms for room; dropped silently when the queue stays
// full or is closed.
void send_engine_event(Sender<EngineEvent>& events, EngineEvent event);

// The soundboard volume curve: x clamped to 0..2, then 2x up to 0.25, √x up to 1, x above.
float soundboard_volume_curve(float volume);

// What the noise watch found in the level history: the first stage where it shows, and its text.
struct NoiseFinding {
    dsp::Stage stage = dsp::Stage::MicDevice;
    std::string text;
};
using NoiseWatch = std::function<std::optional<NoiseFinding>(const std::deque<LevelFrame>&)>;

struct EngineOptions {
    std::shared_ptr<EngineClock> clock;      // the steady clock when empty
    std::shared_ptr<StreamFactory> streams;  // the audio device host when empty
    NoiseWatch noise_watch;                  // finds nothing when empty
};

// A copy of the command side; cheap to copy, usable after the slot lock is released.
class EngineSender {
public:
    EngineSender() = default;
    explicit EngineSender(Sender<EngineCommand> s) : sender_(std::move(s)) {}
    // Waits while 32 commands are queued. "Failed to send command: sending on a disconnected
    // channel" once the engine thread has ended.
    SendError send(EngineCommand command);

private:
    Sender<EngineCommand> sender_;
};

class AudioEngineHandle {
public:
    // Creates the queues and the shared records and starts the engine thread. Fatal when the
    // thread cannot start.
    static AudioEngineHandle spawn(EngineOptions options = {});

    AudioEngineHandle(AudioEngineHandle&&) noexcept;
    AudioEngineHandle& operator=(AudioEngineHandle&&) = delete;
    AudioEngineHandle(const AudioEngineHandle&) = delete;
    // Performs shutdown.
    ~AudioEngineHandle();

    SendError send(EngineCommand command) { return sender_.send(std::move(command)); }
    EngineSender sender() const { return sender_; }

    // The event queue's receiving end, once (empty afterwards).
    EngineEvents take_events();

    // Whether the output role is active: sounds can be heard now.
    bool is_running() const;
    records::EngineStatus status() const;
    // Whether a stream session exists.
    bool session_running() const { return running_->load(); }

    // Sends Shutdown (ignoring a failure) and waits for the thread to end.
    void shutdown();

    struct Shared {
        std::mutex status_mutex;
        records::EngineStatus status;
    };

private:
    AudioEngineHandle() = default;

    EngineSender sender_;
    std::optional<EngineEvents> events_;
    std::shared_ptr<std::atomic<bool>> running_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// ---- the engine thread's state ----

// What the engine thread shares with the handle.
struct EngineLinks {
    Sender<EngineEvent> events;
    std::shared_ptr<std::atomic<bool>> running;
    std::shared_ptr<AudioEngineHandle::Shared> status;
    std::shared_ptr<dsp::StreamStats> stats;
    std::shared_ptr<dsp::SpectrumFeed> spectrum;

    // Fresh links and the receiving end of their event queue (64).
    static std::pair<EngineLinks, EngineEvents> create();
};

class AudioEngine {
public:
    static constexpr auto kCommandWait = std::chrono::milliseconds(10);
    static constexpr auto kLevelsInterval = std::chrono::milliseconds(33);
    static constexpr auto kCheckInterval = std::chrono::milliseconds(100);
    static constexpr auto kStatusLogInterval = std::chrono::seconds(10);
    static constexpr auto kOutputMissingFlush = std::chrono::seconds(2);
    static constexpr auto kStageFreshness = std::chrono::milliseconds(350);
    static constexpr auto kNoiseWatchPause = std::chrono::seconds(600);
    static constexpr auto kRebuildCheck = std::chrono::seconds(4);

    AudioEngine(EngineLinks links, EngineOptions options, EngineInstant now);
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // Executes one command; false after Shutdown (leave the loop).
    bool execute(EngineCommand command, EngineInstant now);
    // The periodic steps of one turn, after its command (if any).
    void turn(EngineInstant now);

    EngineShared& shared() { return *shared_; }
    const std::shared_ptr<EngineShared>& shared_ptr() const { return shared_; }
    StreamSession& session() { return session_; }
    const FeedbackGuard& guard() const { return guard_; }
    bool has_session() const { return session_.config().has_value(); }
    std::uint64_t revision() const { return revision_; }

private:
    void start(EngineCommand::Start& command, EngineInstant now);
    void stop(EngineInstant now);
    void play_sound(EngineCommand::PlaySound& command);
    std::vector<records::PlayingSound> playing_sounds();
    void supervise(EngineInstant now);
    records::EngineStatus current_status() const;
    void publish_status();
    void check_missing_output(EngineInstant now);
    void flush_sounds();
    void publish_levels(EngineInstant now);
    void run_checks(EngineInstant now);
    void announce_fallback();
    LevelFrame level_frame(EngineInstant now);
    void act_on_guard(const GuardOutcome& outcome);
    void reset_guard();
    void watch_noise(EngineInstant now, bool guard_was_idle, const LevelFrame& frame);
    void status_logs();
    void drain_finished();
    std::string streams_description();
    std::string summary() const;
    void send(EngineEvent event) { send_engine_event(links_.events, std::move(event)); }

    EngineLinks links_;
    std::shared_ptr<EngineShared> shared_;
    StreamSession session_;
    FeedbackGuard guard_;
    dsp::SoundsSpectrum spectrum_;
    NoiseWatch noise_watch_;

    std::string monitoring_device_ = "default";
    float input_peak_ = 0.0f, output_peak_ = 0.0f, sounds_peak_ = 0.0f;
    EngineInstant last_levels_, last_check_, last_status_log_;
    std::optional<EngineInstant> output_missing_since_;
    bool spectrum_reset_ = false;
    bool settings_changed_ = false;
    std::uint64_t revision_ = 0;
    records::EngineStatus last_published_;

    // Diagnostics.
    std::array<std::uint32_t, dsp::kStageCount> stage_sequence_{};
    std::array<std::optional<EngineInstant>, dsp::kStageCount> stage_seen_{};
    struct FallbackReport {
        const void* status = nullptr;
        std::uint8_t mode = 255;
        std::uint8_t state = 0;
        bool operator==(const FallbackReport&) const = default;
    };
    std::optional<FallbackReport> last_fallback_;
    std::deque<LevelFrame> noise_history_;
    std::optional<EngineInstant> last_finding_;
    struct PendingRebuild {
        EngineInstant deadline;
        NoiseFinding finding;
        StreamRole role;
    };
    std::optional<PendingRebuild> pending_rebuild_;
};

// The role whose stream publishes a stage.
StreamRole stage_role(dsp::Stage stage);

}  // namespace tsn::engine
