/*
 * Drains the engine's event queue and turns the events it receives into named JSON events on the
 * emitter. The thread body hands them one at a time to the forwarding function, which picks the
 * event name by the type held in the variant, so the front end's order follows the queue's.
 */
#include "lib/event_forwarder.hpp"

#include "infrastructure/log/log.hpp"

namespace tsn::lib {

void forward_engine_event(const engine::EngineEvent& event, Emitter& emitter, const NoiseFallbackHook& on_fallback) {
    using E = engine::EngineEvent;
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, E::Levels>) {
                emit_value(emitter, "audio-levels", e.levels);
            } else if constexpr (std::is_same_v<T, E::DeviceStatus>) {
                emit_value(emitter, "audio-device-status", e.status);
            } else if constexpr (std::is_same_v<T, E::SoundFinished>) {
                TSN_DEBUG("tessarindo_lib", "[AudioEngine] Sound finished: {}", e.id);
                json::Value payload = json::Value::object();
                payload["generation"] = e.generation;
                payload["id"] = e.id;
                emitter.emit("sound-finished", json::write_compact(payload));
            } else if constexpr (std::is_same_v<T, E::FeedbackGuard>) {
                emit_value(emitter, "audio-feedback-guard", e.notice);
            } else if constexpr (std::is_same_v<T, E::NoiseFallback>) {
                // The hook runs first, so its work is done when the notice reaches the emitter; if
                // it throws, the notice is not emitted. An empty hook is skipped, since calling
                // one would throw.
                if (on_fallback) on_fallback(e.notice);
                emit_value(emitter, "audio-noise-fallback", e.notice);
            }
        },
        event.value);
}

void engine_event_forwarder_thread(engine::EngineEvents events, Emitter& emitter, NoiseFallbackHook on_fallback) {
    while (auto event = events.recv()) {
        try {
            forward_engine_event(*event, emitter, on_fallback);
        } catch (...) {
            // A failed emit is dropped; the next event goes on normally.
        }
    }
}

}  // namespace tsn::lib
