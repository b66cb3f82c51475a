/*
 * Serves the commands that read and change the mixer configuration held in the application state.
 * Channel handlers work inside that configuration's write lock and answer with the outcome; a
 * missing channel becomes a failure reply. The master volume goes further: one clamped value is
 * put in the mixer configuration, then in the settings, then sent to the engine, and is saved to
 * disk only once the engine has taken the command.
 */
#include "application/mixer/commands.hpp"

#include "application/engine/engine_slot.hpp"
#include "application/settings/commands.hpp"
#include "application/stores/durable_store.hpp"
#include "application/engine/state.hpp"
#include "domain/mixer/mixer_config.hpp"
#include "infrastructure/log/log.hpp"
#include "lib/dispatcher.hpp"

namespace tsn::mixer {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::commands::mixer_config";

using lib::Call;
using lib::Reply;
using State = lib::State<engine::AppState>;

Reply add(State& state, std::string id, std::string name, ChannelType type) {
    MixerChannel channel = make_channel(std::move(id), std::move(name), type);
    // Must come before the write below, which moves `channel` into the configuration; the reply is
    // built from this copy.
    MixerChannelDto dto = mixer_channel_to_dto(channel);
    state->mixer_config.write([&](MixerConfig& c) { add_channel(c, std::move(channel)); });
    return lib::ok(dto);
}

// Runs `f` on the first channel with that id, under the configuration's write lock.
template <class F>
Reply on_channel(State& state, const std::string& id, F&& f) {
    // `f` has to run in here, because the pointer refers into the configuration and is only
    // protected while the lock is held. The reply of `f` becomes the result of the write; with an
    // unknown id `f` is not called.
    return state->mixer_config.write([&](MixerConfig& c) -> Reply {
        MixerChannel* channel = find_channel(c, id);
        if (!channel) return lib::fail(channel_not_found(id));
        return f(*channel);
    });
}

}  // namespace

void register_mixer_config_commands(lib::Registry& r) {
    r.add("get_mixer_config", [](Call&, State state) -> Reply {
        // Converted under the read lock, so the reply shows one consistent state of the channels.
        return lib::ok(state->mixer_config.read([](const MixerConfig& c) { return mixer_config_to_dto(c); }));
    });
    r.add("set_master_volume", [](Call& call, State state, float volume) -> Reply {
        // Clamped once, so that the configuration, settings, engine and log all get the same
        // number.
        const float v = clamp_master_volume(volume);
        state->mixer_config.write([v](MixerConfig& c) { c.master_volume = v; });
        // Kept as a named function because it is used twice: on the settings in memory here, and
        // by the save further down.
        const settings::SettingsChange change = [v](records::AppSettings& s) { s.audio.master_volume = v; };
        state->settings.write(change);
        // The engine slot stays held during the save, so the order is engine slot first, settings
        // save lock second. Code that takes the save lock first and then asks for the slot could
        // deadlock with this.
        return engine::with_engine(*state, [&](engine::AudioEngineHandle* engine) -> Reply {
            if (auto err = engine::send_on(engine, engine::EngineCommand::SetMasterVolume{v}))
                return lib::fail("Failed to set master volume: " + *err);
            std::lock_guard save(settings::settings_save_lock());
            if (auto err = settings::save_current_settings_locked(call.app(), *state, change)) {
                // Stores that are not ready still fail the command, but are not logged as an
                // error.
                if (*err != stores::kStoresNotReady) TSN_ERROR(kTarget, "Failed to save master volume: {}", *err);
                return lib::fail(*err);
            }
            TSN_INFO(kTarget, "Master volume saved: {}", v);
            return lib::ok();
        });
    });
    r.add("add_microphone_channel", [](Call&, State state, std::string id, std::string name) -> Reply {
        return add(state, std::move(id), std::move(name), ChannelType::Microphone);
    });
    r.add("add_audio_file_channel", [](Call&, State state, std::string id, std::string name) -> Reply {
        return add(state, std::move(id), std::move(name), ChannelType::AudioFile);
    });
    r.add("remove_channel", [](Call&, State state, std::string id) -> Reply {
        return state->mixer_config.write([&](MixerConfig& c) -> Reply {
            if (auto err = remove_channel(c, id)) return lib::fail(*err);
            return lib::ok();
        });
    });
    r.add("set_channel_volume", [](Call&, State state, std::string id, float volume) -> Reply {
        return on_channel(state, id, [&](MixerChannel& channel) {
            channel.volume = clamp_channel_volume(volume);
            return lib::ok();
        });
    });
    r.add("toggle_channel_mute", [](Call&, State state, std::string id) -> Reply {
        // Reading and flipping happen under one write lock, so two toggles at once cannot both
        // start from the same old value. The reply is the new state: a channel that was not muted
        // answers true.
        return on_channel(state, id, [](MixerChannel& channel) {
            channel.muted = !channel.muted;
            return lib::ok(channel.muted);
        });
    });
}

}  // namespace tsn::mixer
