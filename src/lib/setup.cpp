#include "lib/setup.hpp"

#include "application/onboarding/commands.hpp"
#include "application/virtual_cable/commands.hpp"
#include "application/web_import/commands.hpp"
#include "application/devices/device_watcher.hpp"
#include "application/stores/durable_store.hpp"
#include "application/noise/noise_benchmark.hpp"
#include "application/shortcuts/commands.hpp"
#include "application/engine/state.hpp"
#include "application/sync/commands.hpp"
#include "application/web_import/temp.hpp"
#include "application/tools/ytdlp_install.hpp"
#include "infrastructure/log/flags.hpp"
#include "infrastructure/log/front_end_log.hpp"
#include "infrastructure/log/log.hpp"
#include "infrastructure/log/logger.hpp"
#include "infrastructure/paths/paths.hpp"
#include "lib/event_forwarder.hpp"
#include "platform/shortcuts/shortcut.hpp"
#include "platform/store/key_value_store.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tsn::lib {
namespace {

[[noreturn]] void fatal_thread(const char* what) {
    std::fprintf(stderr, "failed to spawn the %s thread\n", what);
    std::abort();
}

// The emitter lives as long as the application; workers share it without owning it.
std::shared_ptr<Emitter> shared_emitter(Emitter& emitter) { return std::shared_ptr<Emitter>(&emitter, [](Emitter*) {}); }

}  // namespace

std::optional<std::string> setup_app(AppHandle app, const SetupHooks& hooks) {
    ManagedStates& states = app.states();

    // 1. The application state: creating it starts the engine and the preloader.
    auto state = engine::AppState::create();
    states.manage(state);

    // 2. The stores, on the application data folder.
    const auto data_dir = paths::app_data_dir();
    if (!data_dir) return std::string(platform::kNoAppDataFolder);
    // The library, the settings and the session are the user's own.
    if (auto error = paths::make_private_folder(*data_dir))
        TSN_WARN_F("tessarindo_lib::setup", (log::Fields{{"path", data_dir->string()}, {"error", *error}}),
                   "The application data folder could not be made private");
    states.manage(std::make_shared<stores::StoreRegistry>(*data_dir));

    // 3. Global shortcuts: the desktop portal on Wayland, else the X display.
    // On Wayland the route is found while the window opens; the log says which once known.
    std::shared_ptr<platform::shortcuts::Facility> facility = platform::shortcuts::make_desktop_facility(
        [](const std::string& route) {
            TSN_INFO("tessarindo_lib::application::shortcut_commands", "[Shortcuts] Global shortcuts: {}", route);
        },
        shortcuts::installation_token());
    states.manage(std::make_shared<shortcuts::ShortcutRegistry>(std::move(facility),
                                                                shortcuts::emit_through(app.emitter())));

    // 4-5. The download registry and the stream resolver.
    web_import::manage_web_import_states(states);

    // 6-8. Debug mode, the error-report choice and the install id.
    if (auto debug = onboarding::stored_debug_mode()) log::DEBUG_MODE_ENABLED = *debug;
    const auto choices =
        onboarding::get_privacy_choices([&states] { return onboarding::library_has_content(states); });
    log::ERROR_REPORTS_ENABLED = choices.error_reports.value_or(false);
    if (auto id = onboarding::get_install_id()) log::INSTALL_ID.set(*id);

    // 9. Cloud sync; the application runs without it when it does not start.
    if (auto err = sync::setup_sync_runtime(app))
        TSN_ERROR_F("tessarindo_lib", (log::Fields{{"error", *err}}), "Failed to start sync");

    // 10. Log records reach the front end from now on.
    Emitter& emitter = app.emitter();
    // (Already running when a process sets up a second time, as tests do.)
    log::spawn_app_log_thread(
        [&emitter](std::string_view event, std::string payload) { emitter.emit(event, std::move(payload)); });

    // 11. The menu.
    if (hooks.set_menu)
        if (auto err = hooks.set_menu()) return err;

    // 12. The preview engine.
    state->preview_engine.fill(engine::PreviewEngine::spawn(shared_emitter(emitter)));

    // 13. Engine events to the front end.
    auto events = state->audio_engine.with([](std::optional<engine::AudioEngineHandle>& engine) {
        return engine ? engine->take_events() : engine::EngineEvents{};
    });
    try {
        std::thread([events = std::move(events), &emitter, app]() mutable {
            engine_event_forwarder_thread(std::move(events), emitter, [app](const records::NoiseFallbackNotice& n) {
                if (auto benchmarks = noise::noise_benchmarks(app)) benchmarks->update(n.mode);
            });
        }).detach();
    } catch (const std::system_error&) {
        fatal_thread("engine-event forwarder");
    }

    // 14. The device watcher.
    if (!devices::start_device_watcher(app)) fatal_thread("device watcher");
    // An installed cable that the sound server is missing is loaded again, off the start-up path.
    try {
        std::thread([] { virtual_cable::restore_installed_cable(); }).detach();
    } catch (const std::system_error&) {
    }

    // 15. Stale files of the import temp folders.
    if (auto dir = paths::app_data_dir()) web_import::clean_import_temp_folders(*dir);

    // 16. The start-up tools task, not awaited.
    tools::start_startup_tools_task(app);

    return std::nullopt;
}

void end_process(int status) {
    log::flush_logs(std::chrono::seconds(2));
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace tsn::lib
