/*
 * Builds the application state and the small services it owns: the output device names and the
 * preview cancellation. Creation fills empty options with defaults and starts the engine before
 * the preloader. The sender accessors copy a sender out while the slot is locked, so callers send
 * after the lock is released.
 */
#include "application/engine/state.hpp"

#include "application/noise/noise_watch.hpp"

#include "audio_host/host/com.hpp"
#include "audio_host/host/wasapi/device.hpp"

namespace tsn::engine {

namespace {

class HostOutputDeviceNames final : public OutputDeviceNames {
public:
    std::vector<std::string> output_device_names() override {
        std::vector<std::string> names;
        // COM is set up per thread, and either method may be called from a different one, so each
        // asks for it first.
        audio_host::ensure_com();
        auto list = audio_host::enumerate_devices();
        if (!list.ok()) return names;
        while (auto device = list->next()) {
            if (!audio_host::supports_output(*device)) continue;
            // A device whose name can't be read is left out, so positions in the result need not
            // match the enumeration.
            if (auto name = audio_host::device_name_string(*device); name.ok()) names.push_back(std::move(*name));
        }
        return names;
    }

    std::optional<std::string> default_output_device_name() override {
        audio_host::ensure_com();
        auto device = audio_host::default_output_device();
        if (!device) return std::nullopt;
        auto name = audio_host::device_name_string(*device);
        if (!name.ok()) return std::nullopt;
        return std::move(*name);
    }
};

}  // namespace

std::shared_ptr<OutputDeviceNames> host_output_device_names() { return std::make_shared<HostOutputDeviceNames>(); }

std::uint64_t PreviewCancel::cancel_pending() { return begin().generation; }

// Generation and token change under one lock, so the pair returned belongs together. Going from
// generation 4 to 5 cancels the token of 4; with separate calls, another preview could begin in
// between and the caller would get its token.
PreviewCancel::Begun PreviewCancel::begin() {
    std::lock_guard lock(mutex_);
    ++generation_;
    // Cancel before replacing: afterwards the old token can no longer be reached from here, and
    // the preview watching it would run on.
    token_.cancel();
    token_ = CancellationToken();
    return {generation_, token_};
}

CancellationToken PreviewCancel::current() const {
    std::lock_guard lock(mutex_);
    return token_;
}

std::uint64_t PreviewCancel::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

AppState::MixerConfig AppState::default_mixer_config() {
    MixerConfig config;
    config.channels.clear();
    config.sample_rate = 44100;
    config.buffer_size = 1024;
    config.master_volume = 1.0f;
    return config;
}

std::shared_ptr<AppState> AppState::create(AppStateOptions options) {
    // The constructor is private, so `std::make_shared` can't reach it.
    std::shared_ptr<AppState> state(new AppState());
    state->sound_cache = options.sound_cache ? std::move(options.sound_cache) : std::make_shared<sound::SoundCache>();
    state->mixer_config.set(default_mixer_config());
    state->settings.set(AppSettings{});
    state->mixing.set(false);
    // Must precede the spawn, which moves the engine options away.
    if (!options.engine.noise_watch) options.engine.noise_watch = noise::engine_noise_watch();
    state->audio_engine.fill(AudioEngineHandle::spawn(std::move(options.engine)));
    state->playback_generation.store(0);
    // Shares the cache chosen above, so that has to be set first.
    state->preloader.emplace(sound::SoundPreloader::start(state->sound_cache));
    state->output_devices = options.output_devices ? std::move(options.output_devices) : host_output_device_names();
    state->waveforms = options.waveforms ? std::move(options.waveforms) : std::make_shared<sound::WaveformCache>();
    return state;
}

// Members go in reverse order of declaration: the preloader before this object's hold on the sound
// cache, and the preview engine before the audio engine.
AppState::~AppState() = default;

EngineSender AppState::engine_sender() const {
    return audio_engine.with([](const std::optional<AudioEngineHandle>& engine) {
        return engine ? engine->sender() : EngineSender{};
    });
}

std::optional<PreviewSender> AppState::preview_sender() const {
    return preview_engine.with([](const std::optional<PreviewEngine>& preview) -> std::optional<PreviewSender> {
        if (!preview) return std::nullopt;
        return preview->sender();
    });
}

}  // namespace tsn::engine
