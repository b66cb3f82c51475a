#include "platform/audio/client_wake.hpp"

#include <thread>

namespace tsn::platform::audio {

Status ClientWake::set_event(const Event& event) {
    if (!event_driven_) return code::kAudioEventHandleNotExpected;
    if (!event) return code::kInvalidArg;
    if (event_) return code::kInvalidArg;  // set once, before the stream runs
    event_ = event;
    event_ready_.store(true, std::memory_order_release);
    return code::kOk;
}

void ClientWake::set_handler(PeriodHandler* handler) noexcept {
    handler_.store(handler, std::memory_order_seq_cst);
    // The audio thread either saw the new value or is still inside the old handler.
    while (in_handler_.load(std::memory_order_seq_cst)) std::this_thread::yield();
}

void ClientWake::drive(std::uint32_t frames) noexcept {
    in_handler_.store(true, std::memory_order_seq_cst);
    if (PeriodHandler* h = handler_.load(std::memory_order_seq_cst)) h->on_period(frames);
    in_handler_.store(false, std::memory_order_release);
}

void ClientWake::signal() noexcept {
    // A client driven from the audio thread wants the event only for invalidation.
    if (handler_.load(std::memory_order_relaxed)) return;
    wake();
}

void ClientWake::wake() noexcept {
    if (event_ready_.load(std::memory_order_acquire)) event_.set();
}

}  // namespace tsn::platform::audio
