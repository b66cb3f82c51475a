/*
 * Builds a small application for one test and lets the test drive it by command name. The
 * constructor points the process at a temporary home, creates the state and the stores, and
 * registers the commands. After that `call` sends an invocation through the dispatcher and blocks
 * until its responder has answered. The inherited helpers go through `call` for answers and
 * through `data` for what reached the disk, while the engine helpers change `state` directly to
 * set up conditions that no command is asked for.
 */
#pragma once
// The commands of this area on a dispatcher of their own, over a fresh application state, with
// the application data folder (and so every store) in a private temporary folder.

#include "application/images/commands.hpp"
#include "application/mixer/commands.hpp"
#include "application/mixing/commands.hpp"
#include "application/noise/commands.hpp"
#include "application/settings/commands.hpp"
#include "application/soundboard/commands.hpp"
#include "application/sound/commands.hpp"
#include "application/stores/durable_store.hpp"
#include "application/engine/state.hpp"
#include "commands/call_helpers.hpp"
#include "dispatch/harness.hpp"
#include "lib/dispatcher.hpp"
#include "sound/fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace commands_test {

namespace fs = std::filesystem;
using tsn::json::Value;

using RecordingEmitter = tsn::test::RecordingEmitter;

// Members are destroyed in reverse order, so the dispatcher goes before the runtime, emitter and
// states its handle was made from, and the folder goes last.
struct CommandFixture : CallHelpers<CommandFixture> {
    tsn::sound::testing::TempDir home;
    fs::path data;  // the application data folder
    tsn::lib::ManagedStates states;
    RecordingEmitter emitter;
    tsn::lib::Runtime runtime{tsn::lib::Runtime::Options{4, 8}};
    tsn::lib::Dispatcher dispatcher{tsn::lib::AppHandle(states, emitter, runtime)};
    std::shared_ptr<tsn::engine::AppState> state;

    // XDG_DATA_HOME belongs to the process: with two fixtures alive, the later one's folder is in
    // force. Without `stores` no store registry is managed, which shows that a command does not
    // need one.
    explicit CommandFixture(tsn::engine::AppStateOptions options = {}, bool stores = true) {
        ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
        data = home.path() / "com.tessarindo.app";
        fs::create_directories(data);
        state = tsn::engine::AppState::create(std::move(options));
        states.manage(state);
        if (stores) states.manage(std::make_shared<tsn::stores::StoreRegistry>(data));
        auto& r = dispatcher.registry();
        tsn::settings::register_settings_commands(r);
        tsn::mixer::register_mixer_config_commands(r);
        tsn::mixing::register_mixing_commands(r);
        tsn::noise::register_noise_commands(r);
        tsn::sound::register_sound_commands(r);
        tsn::soundboard::register_soundboard_commands(r);
        tsn::images::register_image_commands(r);
    }
    ~CommandFixture() {
        // The engine and preview threads go before the folder.
        state->preview_engine.with([](auto& p) { p.reset(); });
        state->audio_engine.with([](auto& e) { e.reset(); });
    }

    // The promise is shared with the responder, so an answer that comes after the 30 seconds still
    // finds it alive.
    tsn::lib::Reply call(const std::string& name, const std::string& args = "{}") {
        auto done = std::make_shared<std::promise<tsn::lib::Reply>>();
        auto answer = done->get_future();
        tsn::lib::Invocation inv;
        inv.command = name;
        inv.arguments = Value::parse(args);
        inv.responder = tsn::lib::Responder([done](tsn::lib::Reply r) { done->set_value(std::move(r)); });
        dispatcher.dispatch(std::move(inv));
        if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return tsn::lib::fail("test: no answer in time");
        return answer.get();
    }
    Value stored_audio() const { return stored("settings.json", "app_settings")["audio"]; }

    void write_file(const std::string& file, const std::string& text) const { std::ofstream(data / file) << text; }

    // Ends the engine thread: every send fails from now on.
    void end_engine() {
        state->audio_engine.with([](std::optional<tsn::engine::AudioEngineHandle>& e) { e->shutdown(); });
    }
    void add_preview_engine() {
        // The fixture owns the emitter, so this pointer deletes nothing; the destructor ends the
        // preview engine while the emitter still exists.
        auto shared = std::shared_ptr<tsn::lib::Emitter>(&emitter, [](tsn::lib::Emitter*) {});
        state->preview_engine.fill(tsn::engine::PreviewEngine::spawn(shared));
    }
    tsn::engine::PreviewVolumes& preview_volumes() {
        // The reference outlives the `with` call: it needs add_preview_engine first and holds only
        // while that engine stays in place.
        return *state->preview_engine.with(
            [](std::optional<tsn::engine::PreviewEngine>& p) { return &p->volumes(); });
    }
};

inline constexpr const char* kClosed = "Failed to send command: sending on a disconnected channel";

}  // namespace commands_test
