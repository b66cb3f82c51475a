#pragma once
// The setup step: the managed states, the process-wide flags, the menu and the long-lived workers,
// run once on the main thread after the application and its window exist.

#include "lib/dispatcher.hpp"

#include <functional>
#include <optional>
#include <string>

namespace tsn::lib {

struct SetupHooks {
    // Puts up the application menu; its error ends the setup. Empty without a window.
    std::function<std::optional<std::string>()> set_menu;
};

// Nothing on success, or the error that ends start-up: the application data folder cannot be
// found, or the menu cannot be set.
std::optional<std::string> setup_app(AppHandle app, const SetupHooks& hooks = {});

// Ends a process that ran the setup. Its workers run until the very end and use process-wide
// objects, so the logs are flushed and the process ends without the exit handlers and static
// destructors that would tear those objects down under them.
[[noreturn]] void end_process(int status);

}  // namespace tsn::lib
