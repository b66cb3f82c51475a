/*
 * Wires the states, emitter and runtime into one handle for the dispatcher, then fills its
 * registry during construction, so handlers are in place before setup runs.
 */
#include "lib/app_core.hpp"

#include "application/stores/durable_store.hpp"
#include "infrastructure/paths/paths.hpp"
#include "platform/store/key_value_store.hpp"

namespace tsn::lib {

AppCore::AppCore(Emitter& emitter, Runtime::Options options)
    : emitter_(emitter), runtime_(options), dispatcher_(AppHandle(states_, emitter_, runtime_)) {
    register_all_commands(dispatcher_.registry());
}

AppCore::~AppCore() = default;

std::optional<std::string> AppCore::setup(const SetupHooks& hooks) { return setup_app(app(), hooks); }

}  // namespace tsn::lib
