#pragma once
// The engine slot as the command handlers use it: a send made while the slot is held, so that
// the commands of one handler reach the engine queue together and in order.

#include "application/engine/state.hpp"

#include <optional>
#include <utility>

namespace tsn::engine {

// `f(handle)` while the engine slot is held; `handle` is null when the slot is empty.
template <class F>
auto with_engine(engine::AppState& state, F&& f) {
    return state.audio_engine.with(
        [&](std::optional<engine::AudioEngineHandle>& engine) { return f(engine ? &*engine : nullptr); });
}

// Sends on the held slot's handle; the closed-queue text when there is none.
inline engine::SendError send_on(engine::AudioEngineHandle* engine, engine::EngineCommand command) {
    return engine ? engine->send(std::move(command)) : engine::EngineSender{}.send(std::move(command));
}

// One send with the slot held for it alone.
inline engine::SendError send_to_engine(engine::AppState& state, engine::EngineCommand command) {
    return with_engine(state, [&](engine::AudioEngineHandle* engine) { return send_on(engine, std::move(command)); });
}

}  // namespace tsn::engine
