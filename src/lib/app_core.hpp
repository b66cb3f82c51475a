#pragma once
// The back end without its window: the runtime, the managed states and the dispatcher with every
// area's commands. The desktop host builds one around its web view's emitter; the headless tools
// build one around an emitter that prints.
//
//   tsn::lib::AppCore core(emitter);
//   if (auto err = core.setup()) { ... }        // registers the managed states that exist
//   core.dispatcher().dispatch(std::move(invocation));

#include "lib/dispatcher.hpp"
#include "lib/setup.hpp"

#include <optional>
#include <string>

namespace tsn::lib {

// Calls every area's registration function (the areas listed in src/lib/app.cmake).
void register_all_commands(Registry& registry);

class AppCore {
public:
    explicit AppCore(Emitter& emitter, Runtime::Options options = {});
    ~AppCore();
    AppCore(const AppCore&) = delete;
    AppCore& operator=(const AppCore&) = delete;

    // The setup step: managed states, flags, menu (when the hooks give one) and the workers.
    // The error when the application data folder cannot be found or the menu cannot be set.
    std::optional<std::string> setup(const SetupHooks& hooks = {});

    Dispatcher& dispatcher() { return dispatcher_; }
    ManagedStates& states() { return states_; }
    Runtime& runtime() { return runtime_; }
    AppHandle app() { return dispatcher_.app(); }

private:
    ManagedStates states_;
    Emitter& emitter_;
    Runtime runtime_;  // joined before the states go (tasks hold what they need of the dispatcher)
    Dispatcher dispatcher_;
};

}  // namespace tsn::lib
