/*
 * Checks the start-up sequence and its exit codes by running it with recording hooks and a host
 * without a window. Each hook adds a step to a shared trace, and a thread started in setup plays
 * the page: it calls a command, waits for the answer and closes the window, which ends the run.
 * Other tests replace single hooks with failing ones, or check the context and its thread
 * directly.
 */
#include "lib/run.hpp"
#include "platform/desktop/headless_host.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tsn::lib {
namespace {

using desktop::HeadlessHost;

// The steps have no lock: the page thread adds its own only after get() has returned. The host
// pointer does not own the host.
struct Trace {
    std::vector<std::string> steps;
    HeadlessHost* host = nullptr;
};

// Hooks over a headless host that record the order of the start-up steps.
RunHooks hooks_for(Trace& trace) {
    RunHooks h;
    h.init_crash_reports = [&trace] {
        trace.steps.push_back("crash reports");
        // A shared_ptr runs its deleter even when it holds null, so this records the moment the
        // last copy goes.
        return std::shared_ptr<void>(nullptr, [&trace](void*) { trace.steps.push_back("guard released"); });
    };
    h.init_logging = [&trace] { trace.steps.push_back("logging"); };
    h.build_context = [&trace] {
        trace.steps.push_back("context");
        return AppContext{app_config(), nullptr};
    };
    h.make_host = [&trace](const AppContext&) {
        auto host = std::make_shared<HeadlessHost>();
        trace.host = host.get();
        return host;
    };
    h.setup = [&trace](desktop::Host& host) -> std::optional<std::string> {
        trace.steps.push_back("setup");
        // The page calls once the loop runs, then closes the window.
        std::thread([&trace] {
            // This waits for the loop to answer, and the loop starts only after setup returns, so
            // it needs a thread of its own.
            auto answer = trace.host->call("ping").get();
            trace.steps.push_back("answer " + answer.json);
            trace.host->call("plugin:window|destroy").get();
        }).detach();
        return std::nullopt;
    };
    h.invoke_handler = [&trace](desktop::AppCall call) {
        trace.steps.push_back("dispatch " + call.command);
        // The answer is JSON text, so a string brings its own quotes.
        call.answer(true, "\"pong\"");
    };
    return h;
}

TEST(Run, StartsInOrderAndEndsWithStatusZero) {
    Trace trace;
    EXPECT_EQ(run(hooks_for(trace)), 0);
    // The destroy call leaves no dispatch step, as it does not reach invoke_handler.
    EXPECT_EQ(trace.steps, (std::vector<std::string>{"crash reports", "logging", "context", "setup", "dispatch ping",
                                                     "answer \"pong\"", "guard released"}));
}

TEST(Run, AContextThatThrowsEndsWithStatus101AndOneLine) {
    Trace trace;
    RunHooks h = hooks_for(trace);
    h.build_context = []() -> AppContext { throw std::runtime_error("bad version"); };
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(std::move(h)), kExitFatal);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "the generated application context panicked during creation: bad version\n");
    EXPECT_EQ(trace.host, nullptr);  // no window, no setup
}

TEST(Run, AFailingSetupEndsWithStatus101) {
    Trace trace;
    RunHooks h = hooks_for(trace);
    h.setup = [](desktop::Host&) -> std::optional<std::string> { return "the stores are missing"; };
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(std::move(h)), kExitFatal);
    // Searched for and not compared whole, so other output on stderr does no harm.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("running the application failed: the stores are missing"),
              std::string::npos);
}

TEST(Run, TheContextThreadHasAnEightMebibyteStack) {
    // Written inside the new thread and read after run_on_thread returns. pthread_getattr_np
    // reports the thread it runs in.
    std::size_t size = 0;
    ASSERT_TRUE(run_on_thread(kContextStackSize, [&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }));
    EXPECT_EQ(size, 8u * 1024 * 1024);
}

TEST(AppContext, BuildsWithThePackedPage) {
    AppContext ctx = build_app_context();
    ASSERT_NE(ctx.assets, nullptr);
    EXPECT_TRUE(desktop::PackedAssets(*ctx.assets).find("/index.html"));
    EXPECT_EQ(ctx.config.window.title, "Tessarindo - Virtual Microphone Mixer");
    // Checks the length of the key only, not its content.
    EXPECT_EQ(ctx.config.updater_pubkey.size(), 152u);
}

}  // namespace
}  // namespace tsn::lib
