#pragma once
// How the server side of a stream wakes its client: the client's event, or the period handler
// the audio thread runs in its place.

#include "platform/audio/event.hpp"
#include "platform/audio/interfaces.hpp"

#include <atomic>
#include <cstdint>

namespace tsn::platform::audio {

class ClientWake {
public:
    void set_event_driven(bool on) noexcept { event_driven_ = on; }
    // An event-driven stream without its event yet.
    bool missing_event() const noexcept { return event_driven_ && !event_; }
    // Takes the client's event, once.
    Status set_event(const Event& event);
    // Swaps the handler and waits until the audio thread left the old one; not on that thread.
    void set_handler(PeriodHandler* handler) noexcept;
    bool has_handler() const noexcept { return handler_.load(std::memory_order_acquire) != nullptr; }
    // Runs the handler, if one is set (audio thread).
    void drive(std::uint32_t frames) noexcept;
    // Sets the event, unless a handler drives the client.
    void signal() noexcept;
    // Sets the event if the client gave one, whatever drives it.
    void wake() noexcept;

private:
    bool event_driven_ = false;
    Event event_;
    std::atomic<bool> event_ready_{false};
    std::atomic<PeriodHandler*> handler_{nullptr};
    std::atomic<bool> in_handler_{false};
};

}  // namespace tsn::platform::audio
