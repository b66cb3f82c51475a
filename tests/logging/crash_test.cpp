#include "fake_ingest.hpp"
#include "infrastructure/crash/crash_reports.hpp"
#include "infrastructure/log/flags.hpp"
#include "infrastructure/log/logger.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

using namespace tsn::crash;
using tsn::crash::testing::FakeIngest;
namespace tl = tsn::log;
namespace json = tsn::json;

extern char** environ;

namespace {

constexpr const char* kInstallId = "5d0c7f3e-2b1a-4c8e-9f00-123456789abc";

class CrashReports : public ::testing::Test {
protected:
    void SetUp() override {
        tsn::log::ERROR_REPORTS_ENABLED = false;
        tsn::log::DEBUG_MODE_ENABLED = false;
        tsn::log::INSTALL_ID.set(kInstallId);
        auto dsn = Dsn::parse(ingest.dsn());
        ASSERT_TRUE(dsn);
        guard.emplace(start_crash_reports(client_options(*dsn)));
        std::vector<std::unique_ptr<tl::Sink>> sinks;
        sinks.push_back(std::make_unique<CrashReportSink>());
        logger.emplace(tl::Filter::defaults(), std::move(sinks));
    }
    void TearDown() override {
        guard.reset();
        tsn::log::ERROR_REPORTS_ENABLED = false;
        tsn::log::DEBUG_MODE_ENABLED = false;
    }
    void record(tl::Level level, const char* target, const char* message, tl::Fields fields = {}) {
        logger->record(level, target, message, std::move(fields));
    }
    void flush() { ASSERT_TRUE(current_client()->flush(std::chrono::seconds(10))); }

    FakeIngest ingest;
    std::optional<CrashReportGuard> guard;
    std::optional<tl::Logger> logger;
};

TEST_F(CrashReports, NothingLeavesWhileReportsAreOff) {
    record(tl::Level::Info, "tessarindo_lib::a", "crumb while off");
    record(tl::Level::Warn, "tessarindo_lib::a", "warning");
    record(tl::Level::Error, "tessarindo_lib::a", "failure");
    // Even what is captured around the sink goes nowhere.
    current_client()->capture_event({{"level", "error"}, {"message", {{"formatted", "direct"}}}});
    current_client()->capture_log({{"level", "error"}, {"body", "direct"}});
    flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(ingest.envelopes().empty());

    // Breadcrumbs of that time do not come along once reports are on.
    tsn::log::ERROR_REPORTS_ENABLED = true;
    record(tl::Level::Error, "tessarindo_lib::a", "after consent");
    const auto events = ingest.items("event", 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].payload.contains("breadcrumbs")) << events[0].payload.dump();
}

TEST_F(CrashReports, AnErrorRecordBecomesAnEventTaggedWithTheInstallId) {
    tsn::log::ERROR_REPORTS_ENABLED = true;
    record(tl::Level::Info, "tessarindo_lib::application::audio_engine", "Audio engine started");
    record(tl::Level::Debug, "tessarindo_lib::application::audio_engine", "not a breadcrumb");
    record(tl::Level::Info, "webview", "the front end reports its own");
    record(tl::Level::Error, "tessarindo_lib::application::sync", "Failed to start sync", {{"attempt", 2}});
    const auto events = ingest.items("event", 1);
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0].payload;
    EXPECT_EQ(e["level"], "error");
    EXPECT_EQ(e["logger"], "tessarindo_lib::application::sync");
    EXPECT_EQ(e["message"]["formatted"], "Failed to start sync");
    EXPECT_EQ(e["extra"]["attempt"], 2);
    EXPECT_EQ(e["user"], json::Value({{"id", kInstallId}}));
    EXPECT_EQ(e["tags"]["source"], "backend");
    EXPECT_EQ(e["release"], "26.1.193");
    EXPECT_EQ(e["environment"], "production");
    ASSERT_EQ(e["breadcrumbs"]["values"].size(), 1u);
    EXPECT_EQ(e["breadcrumbs"]["values"][0]["message"], "Audio engine started");
    EXPECT_FALSE(e["threads"]["values"][0]["stacktrace"]["frames"].empty());

    const auto envelopes = ingest.envelopes();
    ASSERT_FALSE(envelopes.empty());
    EXPECT_NE(envelopes[0].auth.find("sentry_key=0123456789abcdef0123456789abcdef"), std::string::npos);
}

TEST_F(CrashReports, StructuredLogsBelowWarningNeedDebugMode) {
    tsn::log::ERROR_REPORTS_ENABLED = true;
    record(tl::Level::Info, "tessarindo_lib::a", "info while debug is off");
    record(tl::Level::Warn, "platform::desktop", "warning");
    flush();
    tsn::log::DEBUG_MODE_ENABLED = true;
    record(tl::Level::Info, "tessarindo_lib::a", "info in debug mode");
    flush();

    std::vector<json::Value> records;
    for (const auto& item : ingest.items("log", 2))
        for (const auto& r : item.payload["items"]) records.push_back(r);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["body"], "warning");
    EXPECT_EQ(records[0]["level"], "warn");
    EXPECT_EQ(records[0]["attributes"]["source"]["value"], "framework");
    EXPECT_EQ(records[0]["attributes"]["user.id"]["value"], kInstallId);
    EXPECT_EQ(records[1]["body"], "info in debug mode");
    EXPECT_EQ(records[1]["attributes"]["source"]["value"], "backend");
}

TEST(CrashReportHooks, OriginAndUser) {
    const std::pair<std::optional<std::string_view>, const char*> origins[] = {
        {"webview", "webview"},
        {"platform::desktop::webview", "framework"},
        {"tessarindo_lib::application::audio_engine", "backend"},
        {"tessarindo_libfoo", "framework"},
        {std::nullopt, "backend"},
    };
    for (const auto& [name, word] : origins) EXPECT_STREQ(report_origin(name), word) << name.value_or("(none)");

    tsn::log::INSTALL_ID.set(kInstallId);
    tsn::log::ERROR_REPORTS_ENABLED = true;
    json::Value with_user = {{"logger", "platform::desktop"}, {"user", {{"id", "someone"}}}};
    ASSERT_TRUE(crash_report_before_send(with_user));
    EXPECT_EQ(with_user["user"]["id"], "someone");
    EXPECT_EQ(with_user["tags"]["source"], "framework");

    json::Value no_module = {{"level", "error"}, {"body", "x"}};
    ASSERT_TRUE(crash_report_before_send_log(no_module));
    EXPECT_EQ(no_module["attributes"]["source"]["value"], "backend");

    tsn::log::ERROR_REPORTS_ENABLED = false;
    json::Value event = json::Value::object();
    Breadcrumb crumb;
    EXPECT_FALSE(crash_report_before_send(event));
    EXPECT_FALSE(crash_report_before_send_log(no_module));
    EXPECT_FALSE(crash_report_before_breadcrumb(crumb));
}

TEST(CrashReportDsn, ParsesTheEndpointForm) {
    auto d = Dsn::parse("https://0123456789abcdef0123456789abcdef@o12345.ingest.example.io/4508123456789012");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->envelope_url(), "https://o12345.ingest.example.io/api/4508123456789012/envelope/");
    EXPECT_EQ(d->public_key, "0123456789abcdef0123456789abcdef");
    auto prefixed = Dsn::parse("http://key:secret@127.0.0.1:9000/sub/path/7/");
    ASSERT_TRUE(prefixed);
    EXPECT_EQ(prefixed->envelope_url(), "http://127.0.0.1:9000/sub/path/api/7/envelope/");
    for (const char* bad : {"", "not a dsn", "ftp://k@h/1", "https://h/1", "https://@h/1", "https://k@h", "https://k@h/",
                            "https://k@/1", "https://k@h/a-b"})
        EXPECT_FALSE(Dsn::parse(bad)) << bad;
}

// The helper crashes in the way named; the report, if any, goes to the fake.
int run_crashing_child(const std::string& dsn, const char* how, bool reports_on) {
    const std::string helper = CRASH_HELPER_PATH;
    std::vector<std::string> args{helper, dsn, how, reports_on ? "on" : "off"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(FatalCapture, ACrashIsReportedOnlyWithConsent) {
    FakeIngest ingest;
    const int quiet = run_crashing_child(ingest.dsn(), "segv", false);
    EXPECT_TRUE(WIFSIGNALED(quiet) && WTERMSIG(quiet) == SIGSEGV) << quiet;
    EXPECT_TRUE(ingest.envelopes().empty());

    const int segv = run_crashing_child(ingest.dsn(), "segv", true);
    EXPECT_TRUE(WIFSIGNALED(segv) && WTERMSIG(segv) == SIGSEGV) << segv;
    const int thrown = run_crashing_child(ingest.dsn(), "throw", true);
    EXPECT_TRUE(WIFSIGNALED(thrown) && WTERMSIG(thrown) == SIGABRT) << thrown;

    const auto events = ingest.items("event", 2);
    ASSERT_EQ(events.size(), 2u);
    const auto& crash = events[0].payload;
    EXPECT_EQ(crash["level"], "fatal");
    EXPECT_EQ(crash["exception"]["values"][0]["type"], "SIGSEGV");
    EXPECT_EQ(crash["exception"]["values"][0]["mechanism"]["handled"], false);
    EXPECT_FALSE(crash["exception"]["values"][0]["stacktrace"]["frames"].empty());
    EXPECT_EQ(crash["user"]["id"], kInstallId);
    EXPECT_EQ(crash["tags"]["source"], "backend");
    const auto& terminate = events[1].payload["exception"]["values"][0];
    EXPECT_EQ(terminate["type"], "std::runtime_error");
    EXPECT_EQ(terminate["value"], "the mixer fell over");
}

}  // namespace
