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

#include "application/engine_channel.hpp"
#include "records/devices.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace tsn::dsp {
class StreamStats;
struct SpectrumFeed;
}  // namespace tsn::dsp

namespace tsn::app {

// ---- clock ----

using EngineInstant = std::chrono::steady_clock::time_point;
using EngineDuration = std::chrono::steady_clock::duration;

// Where the engine threads take "now" from.
class EngineClock {
public:
    virtual ~EngineClock() = default;
    virtual EngineInstant now() const = 0;
};

// The monotonic system clock.
std::shared_ptr<EngineClock> steady_engine_clock();
// The audio backend's performance counter: with the simulated backend its manual clock, so the
// engine's timing follows the simulation's ticks.
std::shared_ptr<EngineClock> audio_backend_clock();

// A clock that moves only when told to.
class ManualClock final : public EngineClock {
public:
    explicit ManualClock(EngineInstant start = EngineInstant(std::chrono::seconds(1000))) : now_(start.time_since_epoch().count()) {}
    EngineInstant now() const override { return EngineInstant(EngineDuration(now_.load())); }
    void advance(EngineDuration d) { now_.fetch_add(d.count()); }

private:
    std::atomic<EngineDuration::rep> now_;
};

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

    using Variant = std::variant<Start, Stop, PlaySound, SetSoundVolume, StopSound, StopAllSounds, SetMicVolume,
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

class StreamFactory;

struct EngineOptions {
    std::shared_ptr<EngineClock> clock;       // the steady clock when empty
    std::shared_ptr<StreamFactory> streams;   // the audio device host when empty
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

}  // namespace tsn::app
