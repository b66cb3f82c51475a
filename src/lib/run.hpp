#pragma once
// The program's entry: crash reporting, logging, the desktop application with its hooks, the
// compiled-in context built on a thread of its own, then the event loop.
//
// `run` answers the process exit status: 0 after a normal end of the event loop, 101 after a
// fatal start-up error (the context thread could not start, building the context threw, or the
// run failed: no window, a failing setup hook, a failing event loop).

#include "lib/app_context.hpp"
#include "platform/desktop/host.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tsn::lib {

struct RunHooks {
    std::function<std::shared_ptr<void>()> init_crash_reports;  // the guard, held until `run` returns
    std::function<void()> init_logging;
    std::function<AppContext()> build_context;
    // The window host; the caller may keep a share so that it outlives the back end's threads.
    std::function<std::shared_ptr<desktop::Host>(const AppContext&)> make_host;
    // The three hooks, installed in this order.
    std::function<std::optional<std::string>(desktop::Host&)> setup;
    std::function<void(desktop::Host&, std::string_view item)> menu_event;
    desktop::CommandSink invoke_handler;
};

inline constexpr int kExitFatal = 101;
inline constexpr std::size_t kContextStackSize = 8u * 1024 * 1024;

int run(RunHooks hooks);

// Runs `task` on a new thread with a stack of `stack_size` bytes and waits for it. False when the
// thread could not be started.
bool run_on_thread(std::size_t stack_size, const std::function<void()>& task);

}  // namespace tsn::lib
