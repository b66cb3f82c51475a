#pragma once
// The engine-event forwarder: turns every engine event into one front-end event, in order.

#include "application/engine/audio_engine.hpp"
#include "lib/emitter.hpp"
#include "records/devices.hpp"

#include <functional>

namespace tsn::lib {

// Called with a noise-suppression fallback before it is announced (drops the mode's benchmark).
using NoiseFallbackHook = std::function<void(const records::NoiseFallbackNotice&)>;

// Forwards one event.
void forward_engine_event(const engine::EngineEvent& event, Emitter& emitter, const NoiseFallbackHook& on_fallback);

// The thread body: returns once the engine's sending end is gone and the queue is empty.
void engine_event_forwarder_thread(engine::EngineEvents events, Emitter& emitter, NoiseFallbackHook on_fallback);

}  // namespace tsn::lib
