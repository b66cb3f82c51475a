/*
 * Initialises the component runtime once per thread and undoes that through the destructor of a
 * thread_local object.
 */
#include "audio_host/host/com.hpp"

#include "audio_host/error.hpp"
#include "audio_host/fatal.hpp"
#include "platform/audio/com.hpp"

#include <fmt/format.h>

namespace tsn::audio_host {
namespace plat = platform::audio;

namespace {
thread_local ComThreadState t_state;
}

ComThreadState::~ComThreadState() {
    // An accepted changed-mode result is stored as Initialized but is still a failure code, so a
    // call that took no reference is not balanced here.
    if (state == ComState::Initialized && plat::succeeded(result)) plat::com_uninitialize();
    state = ComState::TornDown;
}

void ensure_com() {
    if (t_state.state == ComState::Initialized) return;
    const plat::Status hr = plat::com_initialize(plat::Apartment::ApartmentThreaded);
    if (plat::failed(hr) && hr != plat::code::kChangedMode) {
        const std::string msg = fmt::format("Failed to initialize COM: {}", platform_error_text(hr));
        fatal(msg.c_str());
    }
    t_state.result = hr;
    t_state.state = ComState::Initialized;
}

const ComThreadState& com_thread_state() { return t_state; }

}  // namespace tsn::audio_host
