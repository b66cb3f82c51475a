#pragma once
// The one application state of the back end, created by the setup step and registered as its
// first managed state. Every field is a shared service with its own lock, so a handler locks
// only what it uses; no field is replaced while the process runs.
//
//   auto state = AppState::create();                 // starts the engine and "sound-preloader"
//   auto mic = state->settings.read([](const AppSettings& s) { return s.audio.mic_volume; });
//   state->settings.write([](AppSettings& s) { s.audio.mic_volume = 0.5f; });
//   auto engine = state->engine_sender();             // copy taken under the slot's mutex
//   engine.send(EngineCommand::SetMicVolume{0.5f});  // sent with no lock held
//
// Never hold a lock of the state while sending to a queue that may be full.

#include "application/engine/audio_engine.hpp"
#include "application/engine/engine_channel.hpp"
#include "application/engine/preview_engine.hpp"
#include "application/sound/sound_cache.hpp"
#include "application/sound/sound_preloader.hpp"
#include "application/sound/waveform.hpp"
#include "records/devices.hpp"
#include "records/settings.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace tsn::engine {

// A value behind a read-write lock.
template <class T>
class RwLocked {
public:
    explicit RwLocked(T value = T{}) : value_(std::move(value)) {}

    T get() const {
        std::shared_lock lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::unique_lock lock(mutex_);
        value_ = std::move(value);
    }
    template <class F>
    auto read(F&& f) const {
        std::shared_lock lock(mutex_);
        return f(static_cast<const T&>(value_));
    }
    template <class F>
    auto write(F&& f) {
        std::unique_lock lock(mutex_);
        return f(value_);
    }

private:
    mutable std::shared_mutex mutex_;
    T value_;
};

// An optional service behind a mutex.
template <class T>
class Slot {
public:
    Slot() = default;
    explicit Slot(T value) : value_(std::move(value)) {}

    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return f(value_);
    }
    template <class F>
    auto with(F&& f) const {
        std::lock_guard lock(mutex_);
        return f(static_cast<const std::optional<T>&>(value_));
    }
    bool has_value() const {
        std::lock_guard lock(mutex_);
        return value_.has_value();
    }
    // Fills an empty slot; false (and `value` dropped) when it already holds one.
    bool fill(T value) {
        std::lock_guard lock(mutex_);
        if (value_) return false;
        value_.emplace(std::move(value));
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
};

// The render endpoints' names, as the preview-device check asks for them.
class OutputDeviceNames {
public:
    virtual ~OutputDeviceNames() = default;
    // Every active render endpoint's name in enumeration order; empty when enumeration fails.
    virtual std::vector<std::string> output_device_names() = 0;
    virtual std::optional<std::string> default_output_device_name() = 0;
};

// Over the audio device host.
std::shared_ptr<OutputDeviceNames> host_output_device_names();

// The pending preview's cancellation: a token and how many times it was cancelled.
class PreviewCancel {
public:
    // Cancels the current token and installs a fresh one; answers the new generation.
    std::uint64_t cancel_pending();
    // The token current now, which a preview being prepared watches.
    CancellationToken current() const;
    std::uint64_t generation() const;
    // cancel_pending and current in one step: what a preview being prepared starts with.
    struct Begun {
        std::uint64_t generation;
        CancellationToken token;
    };
    Begun begin();

private:
    mutable std::mutex mutex_;
    CancellationToken token_;
    std::uint64_t generation_ = 0;
};

struct AppStateOptions {
    EngineOptions engine;
    std::shared_ptr<sound::SoundCache> sound_cache;         // a fresh cache of 2^25 samples when empty
    std::shared_ptr<OutputDeviceNames> output_devices;     // the audio device host when empty
    std::shared_ptr<sound::WaveformCache> waveforms;       // a fresh cache when empty
};

class AppState {
public:
    using AppSettings = records::AppSettings;
    using MixerConfig = records::MixerConfig;

    // Builds every field in order; starts the audio engine thread, then "sound-preloader".
    static std::shared_ptr<AppState> create(AppStateOptions options = {});

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // Mixer configuration at creation: no channels, 44100 Hz, 1024 frames, master 1.0.
    static MixerConfig default_mixer_config();

    RwLocked<MixerConfig> mixer_config;
    RwLocked<AppSettings> settings;
    // Set once the settings in memory were taken from (or given to) the store; until then they are
    // the defaults with this process's changes.
    std::atomic<bool> settings_adopted{false};
    RwLocked<bool> mixing{false};
    Slot<AudioEngineHandle> audio_engine;
    Slot<PreviewEngine> preview_engine;
    std::atomic<std::uint64_t> playback_generation{0};
    std::shared_ptr<sound::SoundCache> sound_cache;
    std::optional<sound::SoundPreloader> preloader;
    std::shared_ptr<OutputDeviceNames> output_devices;
    PreviewCancel preview_cancel;
    std::shared_ptr<sound::WaveformCache> waveforms;

    // The engine's command side, copied under the slot's mutex; a sender that always fails when
    // the slot is empty.
    EngineSender engine_sender() const;
    // The preview engine's command side, or none while the setup step has not filled the slot.
    std::optional<PreviewSender> preview_sender() const;

    ~AppState();

private:
    AppState() = default;
};

}  // namespace tsn::engine
