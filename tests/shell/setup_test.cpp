/*
 * Tests two parts of the application's start: turning engine events into front-end events, and the
 * setup that registers the shared states and reads the installation files. The first test forwards
 * events by hand to a recording emitter and checks names, payloads and order. The second prepares
 * a data folder, runs the setup once and inspects the states, flags and files it leaves. The setup
 * starts workers that are never stopped, so main hands the test result to the application's own
 * way of ending the process.
 */
#include "lib/event_forwarder.hpp"
#include "lib/setup.hpp"

#include "application/stores/durable_store.hpp"
#include "application/shortcuts/commands.hpp"
#include "application/engine/state.hpp"
#include "application/sync/commands.hpp"
#include "application/web_import/downloads.hpp"
#include "application/web_import/resolver.hpp"
#include "infrastructure/log/flags.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Keeps events in the order they were emitted. The lock is there because the setup's workers may
// emit from other threads; the forwarder test reads the list without it, after its calls have
// returned.
struct RecordingEmitter final : tsn::lib::Emitter {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> events;
    void emit(std::string_view e, std::string payload) override {
        std::lock_guard lock(mu);
        events.emplace_back(std::string(e), std::move(payload));
    }
};

TEST(EventForwarder, OneFrontEndEventPerEngineEventInOrder) {
    RecordingEmitter out;
    std::vector<std::string> order;
    auto hook = [&](const tsn::records::NoiseFallbackNotice& n) {
        order.push_back("benchmark dropped");
        EXPECT_EQ(n.mode, tsn::records::NoiseSuppression::Advanced);
    };
    using E = tsn::engine::EngineEvent;
    tsn::records::AudioLevels levels;
    // Equal levels are not merged: three in, three out.
    for (int i = 0; i < 3; ++i) tsn::lib::forward_engine_event(E::Levels{levels}, out, hook);
    tsn::lib::forward_engine_event(E::SoundFinished{"a1", 7}, out, hook);
    tsn::records::NoiseFallbackNotice notice;
    notice.mode = tsn::records::NoiseSuppression::Advanced;
    tsn::lib::forward_engine_event(E::NoiseFallback{notice}, out, [&](const auto& n) {
        hook(n);
        // Three levels and one finished sound make four; the fallback event itself must not be out
        // yet while the hook runs.
        EXPECT_EQ(out.events.size(), 4u);  // the benchmark goes before the event
    });
    ASSERT_EQ(out.events.size(), 5u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out.events[i].first, "audio-levels");
    // The payload is compared as text, so the key order counts: generation before id.
    EXPECT_EQ(out.events[3], (std::pair<std::string, std::string>{"sound-finished", R"({"generation":7,"id":"a1"})"}));
    EXPECT_EQ(out.events[4].first, "audio-noise-fallback");
    // Levels and the finished sound were given the same hook, so a single entry shows that only
    // the fallback calls it.
    EXPECT_EQ(order.size(), 1u);
}

TEST(SetupApp, RegistersStatesAndReadsTheInstallationFiles) {
    const fs::path root = fs::temp_directory_path() / ("tsn-setup-" + std::to_string(getpid()));
    fs::remove_all(root);
    const fs::path data = root / "data" / "com.tessarindo.app";
    fs::create_directories(data / "temp" / "web");
    // The folders must be redirected and filled before the setup runs, because it reads them
    // during the call.
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    // Without DISPLAY there is no default X server, so the setup has to succeed without one.
    unsetenv("DISPLAY");
    std::ofstream(data / "debug.json") << R"({"debug_mode": true})";
    std::ofstream(data / "install.json") << R"({"error_reports": false, "welcome_version": 1})";
    const fs::path stale = data / "temp" / "web" / "preview-abc.mp3";
    std::ofstream(stale) << "x";
    // Dated two hours back to pass for a leftover of an earlier run. It must be gone as soon as
    // the setup returns.
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));

    // As in the application, the workers the setup starts (the sync scheduler, the tools task) run
    // until the process ends, so what they reach is never torn down.
    auto& states = *new tsn::lib::ManagedStates;
    auto& emitter = *new RecordingEmitter;
    auto& runtime = *new tsn::lib::Runtime(tsn::lib::Runtime::Options{2, 4});
    bool menu = false;
    tsn::lib::SetupHooks hooks;
    // An empty optional reports that the menu was set without an error.
    hooks.set_menu = [&]() -> std::optional<std::string> {
        menu = true;
        return std::nullopt;
    };
    ASSERT_FALSE(tsn::lib::setup_app(tsn::lib::AppHandle(states, emitter, runtime), hooks));
    EXPECT_TRUE(menu);
    EXPECT_TRUE(states.get<tsn::engine::AppState>());
    EXPECT_TRUE(states.get<tsn::stores::StoreRegistry>());
    auto shortcuts = states.get<tsn::shortcuts::ShortcutRegistry>();
    ASSERT_TRUE(shortcuts);
    EXPECT_TRUE(shortcuts->get_global_hotkeys_enabled());
    EXPECT_TRUE(states.get<tsn::web_import::DownloadRegistry>());
    EXPECT_TRUE(states.get<tsn::web_import::StreamResolver>());
    EXPECT_TRUE(states.get<tsn::sync::SyncHandle>());  // sync started
    EXPECT_TRUE(tsn::log::DEBUG_MODE_ENABLED);
    EXPECT_FALSE(tsn::log::ERROR_REPORTS_ENABLED);
    ASSERT_TRUE(tsn::log::INSTALL_ID.get());
    // The prepared install.json holds no install id, so the setup had to make one.
    EXPECT_EQ(tsn::log::INSTALL_ID.get()->size(), 36u);
    EXPECT_TRUE(states.get<tsn::engine::AppState>()->preview_engine.has_value());
    EXPECT_FALSE(fs::exists(stale));

    // The onboarding state was worked out once: the welcome was seen.
    std::ifstream f(data / "install.json");
    const auto install = tsn::json::Value::parse(f);
    // The file had welcome_version 1 and no onboarding version, which works out to 1.
    EXPECT_EQ(install["onboarding_version"], 1);
    fs::remove_all(root);
}

}  // namespace

// The setup's workers outlive the tests, as in the application: the process ends the same way.
// (This main is linked instead of GoogleTest's.)
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The result is 0 when all tests passed; it must go through end_process so that a failure
    // reaches the exit code.
    tsn::lib::end_process(RUN_ALL_TESTS());
}
