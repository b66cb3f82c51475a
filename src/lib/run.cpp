/*
 * Runs the application from start to exit code by calling the supplied hooks in a fixed order:
 * crash reports, logging, context, host, then the host's run. The context is built on a joined
 * thread with its own stack size. The host and bridge stay alive as locals while the host runs,
 * since its callbacks refer to them.
 */
#include "lib/run.hpp"

#include "infrastructure/log/log.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace tsn::lib {

namespace {

constexpr const char* kTarget = "tessarindo_lib";

void* thread_main(void* arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
}

}  // namespace

bool run_on_thread(std::size_t stack_size, const std::function<void()>& task) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    // The task is passed by address, not copied, which holds because the join below keeps the
    // caller here until the thread has ended. A refused stack size skips the creation.
    bool started = pthread_attr_setstacksize(&attr, stack_size) == 0 &&
                   pthread_create(&thread, &attr, thread_main, const_cast<std::function<void()>*>(&task)) == 0;
    pthread_attr_destroy(&attr);
    if (started) pthread_join(thread, nullptr);
    return started;
}

int run(RunHooks hooks) {
    std::shared_ptr<void> crash_guard = hooks.init_crash_reports ? hooks.init_crash_reports() : nullptr;
    if (hooks.init_logging) hooks.init_logging();
    TSN_INFO(kTarget, "Starting Tessarindo application");

    // The page's facilities (opener, dialogs, OS information, process, HTTP client, clipboard)
    // are the bridge's; the application's commands go to the dispatcher hook.
    std::optional<AppContext> context;
    bool panicked = false;
    std::string cause;
    // An exception leaving the thread function would end the process, so both handlers turn it
    // into flags; the join makes those writes visible here without a lock.
    bool started = run_on_thread(kContextStackSize, [&] {
        try {
            context = hooks.build_context();
        } catch (const std::exception& e) {
            panicked = true;
            cause = e.what();
        } catch (...) {
            panicked = true;
        }
    });
    if (!started) {
        std::fprintf(stderr, "fatal: failed to spawn a thread with an 8 MiB stack for the application context\n");
        return kExitFatal;
    }
    // An exception not derived from std::exception leaves cause empty, and the message then ends
    // without the colon.
    if (panicked || !context) {
        std::fprintf(stderr, "the generated application context panicked during creation%s%s\n",
                     cause.empty() ? "" : ": ", cause.c_str());
        return kExitFatal;
    }

    std::shared_ptr<desktop::Host> host = hooks.make_host(*context);
    desktop::Bridge bridge(context->config, *host, hooks.invoke_handler);
    desktop::Host::Hooks host_hooks;
    host_hooks.setup = [&]() -> std::optional<std::string> {
        return hooks.setup ? hooks.setup(*host) : std::nullopt;
    };
    host_hooks.menu_event = [&](std::string_view item) {
        if (hooks.menu_event) hooks.menu_event(*host, item);
    };
    if (auto error = host->run(bridge, host_hooks)) {
        TSN_ERROR(kTarget, "Running the application failed: {}", *error);
        std::fprintf(stderr, "fatal: running the application failed: %s\n", error->c_str());
        return kExitFatal;
    }
    crash_guard.reset();  // sends what the crash-report client still holds
    return 0;
}

}  // namespace tsn::lib
