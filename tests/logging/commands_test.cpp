/*
 * Drives the log commands through the dispatch harness and checks both the JSON replies and the
 * events that reach the logger. One logger is installed for the whole process with a capturing
 * sink and the real front-end sink, so the captured events and the ring of recent logs are shared
 * state. The fixture clears the captured events before each test but not the ring, so ring checks
 * look at its newest entries or filter by target.
 */
#include "capture_sink.hpp"
#include "dispatch/harness.hpp"
#include "infrastructure/crash/crash_reports.hpp"
#include "infrastructure/log/front_end_log.hpp"
#include "lib/log_commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace tsn::log;
using tsn::log::testing::Captured;
using tsn::log::testing::CaptureSink;
namespace fs = std::filesystem;
namespace json = tsn::json;

namespace {

std::mutex g_mu;
std::vector<Captured> g_seen;

// The process-wide logger of these tests: a capture, then the real front-end sink.
class LoggerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::vector<std::unique_ptr<Sink>> sinks;
        sinks.push_back(std::make_unique<CaptureSink>(g_seen, g_mu));
        sinks.push_back(std::make_unique<FrontEndSink>(recent_logs(), app_log()));
        ASSERT_TRUE(install(std::make_unique<Logger>(Filter::defaults(), std::move(sinks))));
    }
};
// Registered while statics are initialised, before the tests run. GoogleTest takes ownership of
// the environment, so nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new LoggerEnvironment);

class LogCommands : public ::testing::Test {
protected:
    void SetUp() override {
        tsn::lib::register_log_commands(h.registry());
        // Cleared after registration, so events logged while registering are not counted either.
        std::lock_guard lock(g_mu);
        g_seen.clear();
    }
    std::vector<Captured> seen() {
        std::lock_guard lock(g_mu);
        return g_seen;
    }
    tsn::test::DispatchHarness h;
};

TEST_F(LogCommands, LevelsAreChosenByExactName) {
    const std::pair<const char*, Level> cases[] = {
        {"error", Level::Error}, {"warn", Level::Warn},    {"debug", Level::Debug}, {"trace", Level::Trace},
        {"info", Level::Info},   {"WARN", Level::Info},    {"warning", Level::Info}, {"log", Level::Info},
        {"", Level::Info},
    };
    for (const auto& [level, expected] : cases) {
        // Braces, a percent sign and a line break show that the message is passed on as plain
        // text, not used as a format.
        const json::Value args = {{"level", level}, {"message", "{} %s\nnext"}};
        const auto reply = h.call("log_from_webview", args.dump());
        ASSERT_TRUE(reply.ok) << reply.json;
        EXPECT_EQ(reply.json, "null");
        const auto got = seen();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().level, expected) << '"' << level << '"';
        EXPECT_EQ(got.back().target, "webview");
        EXPECT_EQ(got.back().message, "{} %s\nnext");
    }
    // None of them reach the ring.
    for (const auto& e : recent_logs_snapshot()) EXPECT_NE(e.target, "webview");
}

TEST_F(LogCommands, ABatchIsLoggedInOrderOrNotAtAll) {
    ASSERT_TRUE(h.call("log_batch_from_webview",
                       R"({"entries":[{"level":"warn","message":"x"},{"level":"info","message":"y","extra":1}]})")
                    .ok);
    auto got = seen();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].level, Level::Warn);
    EXPECT_EQ(got[0].message, "x");
    EXPECT_EQ(got[1].level, Level::Info);

    EXPECT_TRUE(h.call("log_batch_from_webview", R"({"entries":[]})").ok);
    // The first entry is valid, yet it must not be logged, because the second lacks its message
    // and the arguments are checked as a whole. The count at the end stays at two.
    EXPECT_EQ(h.error_of("log_batch_from_webview", R"({"entries":[{"level":"warn","message":"x"},{"level":"warn"}]})"),
              "invalid args `entries` for command `log_batch_from_webview`: missing field `message`");
    EXPECT_EQ(h.error_of("log_batch_from_webview", R"({"entries":{"level":"warn","message":"x"}})"),
              "invalid args `entries` for command `log_batch_from_webview`: invalid type: map, expected a sequence");
    EXPECT_EQ(seen().size(), 2u);
}

TEST_F(LogCommands, RecentLogsAnswerTheRingOldestFirst) {
    TSN_INFO("tessarindo_lib::application::sound_commands", "Sound removed");
    TSN_DEBUG_F("tessarindo_lib::application::sound_commands", (Fields{{"removed", 3}}), "Cleaned up");
    // If this passed the filter it would become the newest entry and shift the two that are read
    // from the end below.
    TSN_DEBUG("platform::desktop", "below the framework's level");
    const auto reply = h.call("get_recent_logs");
    ASSERT_TRUE(reply.ok);
    const auto entries = json::Value::parse(reply.json);
    ASSERT_GE(entries.size(), 2u);
    const auto& last = entries[entries.size() - 1];
    const auto& before = entries[entries.size() - 2];
    EXPECT_EQ(before["message"], "Sound removed");
    EXPECT_FALSE(before.contains("fields"));
    EXPECT_EQ(last["fields"], json::Value::parse(R"({"removed":3})"));
    EXPECT_EQ(last["source"], "backend");
    EXPECT_EQ(last["level"], "debug");
}

TEST_F(LogCommands, OpenLogDirCreatesTheFolderAndHandsItToTheOpener) {
    char tmpl[] = "/tmp/tsn-logdir-XXXXXX";
    // mkdtemp writes the generated name into its argument, so the template has to be a writable
    // array.
    const fs::path state = ::mkdtemp(tmpl);
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    std::vector<fs::path> opened;
    // The first call reports success and later ones an error text. The function refers to a local
    // vector, so it is replaced before the test ends.
    tsn::lib::set_folder_opener([&](const fs::path& p) -> std::optional<std::string> {
        opened.push_back(p);
        return opened.size() == 1 ? std::nullopt : std::optional<std::string>("no file manager");
    });
    const fs::path logs = state / "com.tessarindo.app" / "logs";
    EXPECT_TRUE(h.call("open_log_dir").ok);
    EXPECT_TRUE(fs::is_directory(logs));
    ASSERT_EQ(opened, std::vector<fs::path>{logs});
    EXPECT_EQ(h.error_of("open_log_dir"), "no file manager");

    // A file where the folder should be.
    fs::remove_all(state / "com.tessarindo.app");
    fs::create_directories(state / "com.tessarindo.app");
    // With a plain file at that path the folder cannot be created, and the opener is not called:
    // the count stays at two.
    std::ofstream(logs).put('x');
    EXPECT_NE(h.error_of("open_log_dir"), "");
    EXPECT_EQ(opened.size(), 2u);

    ::unsetenv("XDG_STATE_HOME");
    // Copied before unsetenv, which may invalidate the pointer from getenv.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::unsetenv("HOME");
    EXPECT_EQ(h.error_of("open_log_dir"), "Log directory unavailable");
    if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
    tsn::lib::set_folder_opener({});
    fs::remove_all(state);
}

TEST_F(LogCommands, CrashReportSettingsForTheFrontEnd) {
    EXPECT_EQ(h.call("get_app_environment").json, "\"production\"");
    EXPECT_EQ(h.call("get_sentry_dsn").json, tsn::records::to_text(std::string(tsn::crash::sentry_dsn())));
}

}  // namespace
