#pragma once
// Events pushed to the front end. The desktop layer implements `Emitter` over the web view; the
// headless tools print events instead. `emit` is callable from any thread and never blocks on the
// page; a failure to deliver is the emitter's to swallow.
//
//   app.emitter().emit("debug-mode-changed", "true");
//   tsn::lib::emit_value(app.emitter(), "sound-finished", SoundFinished{id, generation});

#include "records/codec.hpp"

#include <string>
#include <string_view>

namespace tsn::lib {

class Emitter {
public:
    virtual ~Emitter() = default;
    // `payload` is compact JSON text.
    virtual void emit(std::string_view event, std::string payload) = 0;
};

// Emits any value that the record core can write (records in their declared key order).
template <class T>
void emit_value(Emitter& emitter, std::string_view event, const T& payload) {
    emitter.emit(event, records::to_text(payload));
}

// Drops every event.
class NullEmitter final : public Emitter {
public:
    void emit(std::string_view, std::string) override {}
};

}  // namespace tsn::lib
