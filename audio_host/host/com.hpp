#pragma once
// Per-thread initialisation of the component runtime: every thread that touches audio calls
// ensure_com() first. A thread already initialised in the other apartment mode is accepted as
// it is; the thread's own initialisation is undone when it ends.

#include "platform/audio/types.hpp"

#include <cstdint>

namespace tsn::audio_host {

enum class ComState : std::uint8_t { NotInitialized, Initialized, TornDown };

struct ComThreadState {
    platform::audio::Status result = 0;
    ComState state = ComState::NotInitialized;
    ~ComThreadState();
};

void ensure_com();
// This thread's state (tests).
const ComThreadState& com_thread_state();

}  // namespace tsn::audio_host
