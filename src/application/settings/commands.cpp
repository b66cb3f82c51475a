/*
 * Answers the front end's settings calls and keeps the in-memory settings in step with the
 * "app_settings" record in the store. A setter changes memory first, saves through
 * save_current_settings_locked under settings_save_lock(), and asks for a sync once the save has
 * worked; the preview and microphone setters also tell the audio engine before they save. The flag
 * settings_adopted says whether memory already accounts for the stored record. While it is false,
 * a save first merges that record, if it can be read, into memory, so that a setter called before
 * "load_settings" keeps the user's stored choices.
 */
#include "application/settings/commands.hpp"

#include "application/stores/durable_store.hpp"
#include "application/engine/state.hpp"
#include "application/sync/requests.hpp"
#include "infrastructure/log/log.hpp"
#include "lib/dispatcher.hpp"
#include "records/settings.hpp"

namespace tsn::settings {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::commands::settings";
using records::AppSettingsDto;

// Option<String> as the log lines show it: None, or Some("text").
std::string describe(const std::optional<std::string>& v) {
    if (!v) return "None";
    std::string quoted;
    json::append_string(quoted, *v);
    return "Some(" + quoted + ")";
}

AppSettingsDto front_end_copy_of(engine::AppState& state) {
    return state.settings.read([](const records::AppSettings& s) { return records::front_end_copy(s); });
}

void save_master_forgotten(stores::DurableStore& store) {
    if (auto err = stores::save_store(store, "unapplied_master_forgotten", true))
        TSN_WARN_F(kTarget, (log::Fields{{"error", *err}}), "Failed to save that the master volume was dealt with");
}

// True when the key holds any value, and when the store cannot be read.
bool read_master_forgotten(const stores::DurableStore& store) {
    // The answer has two levels: the outer one is empty when the store could not be read, the
    // inner one when the key is absent. Counting an unreadable store as true leaves the user's
    // volume alone.
    auto v = stores::read_store_key(store, "unapplied_master_forgotten");
    return !v || v->has_value();
}

using State = lib::State<engine::AppState>;

// Values of `changed` that differ from `defaults`, laid over `base` (objects member by member).
void overlay_changes(json::Value& base, const json::Value& changed, const json::Value& defaults) {
    // Example: with defaults {a: 0, b: 0}, changed {a: 5, b: 0} and base {a: 1, b: 2}, a becomes 5
    // and b stays 2. A value equal to its default counts as unchanged, which is why a setter's own
    // change has to be applied again after the merge.
    if (!changed.is_object()) return;
    for (auto it = changed.begin(); it != changed.end(); ++it) {
        const auto d = defaults.is_object() ? defaults.find(it.key()) : defaults.end();
        const bool has_default = defaults.is_object() && d != defaults.end();
        // Going down a level needs an object on all three sides; otherwise a value that differs
        // from its default replaces the one in base whole.
        if (it->is_object() && has_default && d->is_object() && base.is_object() && base.contains(it.key()) &&
            base[it.key()].is_object()) {
            overlay_changes(base[it.key()], *it, *d);
        } else if (!has_default || *d != *it) {
            base[it.key()] = *it;
        }
    }
}

// Before the first save of a process that has not read the store: the record stored there, with
// what this process changed since start-up, instead of the defaults over it.
void adopt_stored_settings(const stores::DurableStore& store, engine::AppState& state) {
    auto stored = stores::read_store_key(store, "app_settings");
    if (!stored) return;  // unreadable: the save goes ahead as before
    if (stored->has_value()) {
        json::Value merged = **stored;
        // A record that cannot be parsed is not merged: memory and settings_adopted stay as they
        // are, and the caller saves what memory holds.
        if (!merged.is_object() || !records::app_settings_from_value(merged)) return;
        overlay_changes(merged, records::app_settings_to_value(state.settings.get()),
                        records::app_settings_to_value(records::AppSettings{}));
        auto next = records::app_settings_from_value(merged);
        if (!next) return;
        TSN_INFO(kTarget, "Saving over the stored settings, which were not loaded yet");
        state.settings.set(*next);
    }
    // Also reached when the key is absent, since there is then nothing to take up.
    state.settings_adopted.store(true);
}

lib::Reply load_settings(lib::Call& call, engine::AppState& state) {
    // The lock spans the read, the possible rewrite and the update of memory. Without it a setter
    // could save after the read, and state.settings.set would then put the older value back in
    // memory.
    std::lock_guard save(settings_save_lock());
    auto store = stores::open_store(call.app(), kSettingsStore);
    if (!store) return lib::fail(store.error());
    auto stored = stores::read_store_key(**store, "app_settings");
    if (!stored) {
        TSN_ERROR_F(kTarget, (log::Fields{{"error", stored.error()}}),
                    "The settings could not be read, using the ones in memory");
    }
    // An absent record needs no merge later. An unreadable one leaves the flag alone, so the next
    // save tries to read it again.
    if (stored && !stored->has_value()) state.settings_adopted.store(true);
    if (!stored || !stored->has_value()) {
        TSN_INFO(kTarget, "No saved settings found, returning defaults");
        // With no settings stored there is no old volume to reset. Writing the marker now keeps a
        // volume saved later from being set to 1.0 by the next load.
        auto forgotten = stores::read_store_key(**store, "unapplied_master_forgotten");
        if (forgotten && !forgotten->has_value()) save_master_forgotten(**store);
        return lib::ok(front_end_copy_of(state));
    }
    TSN_INFO(kTarget, "Found saved settings: {}", json::write_compact(**stored));
    auto loaded = records::app_settings_from_value(**stored);
    if (!loaded) {
        TSN_ERROR(kTarget, "Failed to parse settings: {}", loaded.error());
        return lib::fail(loaded.error());
    }
    // Without the marker a stored master volume of, say, 0.4 becomes 1.0. The record is saved
    // before the marker, so if that save fails the marker is still absent and the next load does
    // the reset again.
    if (!read_master_forgotten(**store)) {
        loaded->audio.master_volume = 1.0f;
        if (auto err = stores::save_store(**store, "app_settings", records::app_settings_to_value(*loaded)))
            return lib::fail(*err);
        save_master_forgotten(**store);
        sync::request_sync_soon();
    }
    TSN_INFO(kTarget, "Loaded settings - input: {}, output: {}", describe(loaded->audio.input_device_id),
             describe(loaded->audio.output_device_id));
    state.settings.set(*loaded);
    state.settings_adopted.store(true);
    const float master = loaded->audio.master_volume;
    // The mixer configuration has a master volume of its own, which has to follow the loaded one.
    state.mixer_config.write([master](records::MixerConfig& m) { m.master_volume = master; });
    return lib::ok(*loaded);
}

// Sets one device field, then saves and asks for a sync.
lib::Reply set_device(lib::Call& call, engine::AppState& state, std::optional<std::string> id, const char* name,
                      std::optional<std::string> records::AudioSettingsDto::*field) {
    TSN_INFO(kTarget, "Setting {} device to: {}", name, describe(id));
    std::lock_guard save(settings_save_lock());
    // Kept as a function because it may run twice: here on memory, and again during the save if
    // the stored record is merged in between. It captures by reference, so it must not outlive
    // this call.
    const SettingsChange change = [&](records::AppSettings& s) { s.audio.*field = id; };
    state.settings.write(change);
    if (auto err = save_current_settings_locked(call.app(), state, change)) return lib::fail(*err);
    sync::request_sync_soon();
    return lib::ok();
}

}  // namespace

// A std::mutex is not recursive: code that already holds it must not lock it again, which is why
// save_current_settings_locked leaves the locking to its caller.
std::mutex& settings_save_lock() {
    static std::mutex mu;
    return mu;
}

std::optional<std::string> save_current_settings_locked(const lib::AppHandle& app, engine::AppState& state,
                                                        const SettingsChange& change) {
    auto store = stores::open_store(app, kSettingsStore);
    if (!store) return store.error();
    if (!state.settings_adopted.load()) {
        adopt_stored_settings(**store, state);
        // Example: the stored device is "mic-a" and a setter chose None before any load. If None
        // is the default, the merge brings "mic-a" back, and applying the change again restores
        // None.
        if (change) state.settings.write(change);
    }
    const AppSettingsDto copy = front_end_copy_of(state);
    if (auto err = stores::save_store(**store, "app_settings", records::app_settings_to_value(copy))) {
        TSN_ERROR(kTarget, "Failed to save settings: {}", *err);
        return err;
    }
    return std::nullopt;
}

void register_settings_commands(lib::Registry& r) {
    using lib::Call;
    using lib::Reply;
    r.add("get_settings", [](Call&, State state) -> Reply { return lib::ok(front_end_copy_of(*state)); });
    r.add("save_settings", [](Call& call, State state, AppSettingsDto settings) -> Reply {
        std::lock_guard save(settings_save_lock());
        state->settings.set(settings);
        // The call brings a whole record, so there is nothing to merge. With the flag set, a later
        // setter saves on top of this record even if the write below fails.
        state->settings_adopted.store(true);
        auto store = stores::open_store(call.app(), kSettingsStore);
        if (!store) return lib::fail(store.error());
        if (auto err = stores::save_store(**store, "app_settings", records::app_settings_to_value(settings)))
            return lib::fail(*err);
        sync::request_sync_soon();
        TSN_INFO(kTarget, "Settings saved");
        return lib::ok();
    });
    r.add("load_settings", [](Call& call, State state) -> Reply { return load_settings(call, *state); });
    r.add("set_input_device", [](Call& call, State state, std::optional<std::string> id) -> Reply {
        auto reply = set_device(call, *state, id, "input", &records::AudioSettingsDto::input_device_id);
        if (reply.ok) TSN_INFO(kTarget, "Input device saved: {}", describe(id));
        return reply;
    });
    r.add("set_output_device", [](Call& call, State state, std::optional<std::string> id) -> Reply {
        auto reply = set_device(call, *state, id, "output", &records::AudioSettingsDto::output_device_id);
        if (reply.ok) TSN_INFO(kTarget, "Output device saved: {}", describe(id));
        return reply;
    });
    r.add("set_preview_device", [](Call& call, State state, std::optional<std::string> id) -> Reply {
        TSN_INFO(kTarget, "Setting preview device to: {}", describe(id));
        const SettingsChange change = [&](records::AppSettings& s) { s.audio.preview_device_id = id; };
        state->settings.write(change);
        // None and an empty id both reach the engine as "default", while the settings keep the id
        // as it was given.
        const std::string device = id && !id->empty() ? *id : "default";
        if (auto err = state->engine_sender().send(engine::EngineCommand::SetMonitoringDevice{device}))
            return lib::fail("Failed to set the monitoring device: " + *err);
        {
            std::lock_guard save(settings_save_lock());
            if (auto err = save_current_settings_locked(call.app(), *state, change)) return lib::fail(*err);
        }
        sync::request_sync_soon();
        TSN_INFO(kTarget, "Preview device saved: {}", describe(id));
        return lib::ok();
    });
    r.add("set_mic_monitoring", [](Call& call, State state, bool enabled) -> Reply {
        TSN_INFO(kTarget, "Setting mic monitoring to: {}", enabled);
        const SettingsChange change = [enabled](records::AppSettings& s) { s.audio.mic_monitoring = enabled; };
        state->settings.write(change);
        // The engine slot stays taken until the choice is saved, so the engine and the store
        // end with the same value when two calls overlap.
        return state->audio_engine.with([&](std::optional<engine::AudioEngineHandle>& engine) -> Reply {
            // An empty engine slot is turned into the same kind of error as a failed send, so both
            // end the call before anything is saved.
            engine::SendError err = engine ? engine->send(engine::EngineCommand::SetMicMonitoring{enabled})
                                        : engine::SendError(std::string("Failed to send command: ") +
                                                         engine::kDisconnectedChannel);
            if (err) return lib::fail("Failed to set mic monitoring: " + *err);
            // Lock order: the engine slot first, then the save lock. Code that waited for the slot
            // while holding the save lock could deadlock with this command.
            std::lock_guard save(settings_save_lock());
            if (auto save_err = save_current_settings_locked(call.app(), *state, change)) return lib::fail(*save_err);
            TSN_INFO(kTarget, "Mic monitoring saved: {}", enabled);
            return lib::ok();
        });
    });
}

}  // namespace tsn::settings
