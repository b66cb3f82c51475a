#pragma once
// Auto-reset events and waits on several of them, over eventfd and poll.
//
// An Event is a shared handle: copies refer to the same kernel object, which is closed when the
// last copy goes. `set` may be called from any thread, including real-time ones (one write).

#include "platform/audio/types.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace tsn::platform::audio {

class Event {
public:
    Event() = default;
    explicit operator bool() const { return static_cast<bool>(fd_); }
    // Signals the event; false when the handle is empty or the write failed.
    bool set() const noexcept;
    // Clears the event without waiting.
    void reset() const noexcept;
    int fd() const noexcept;
    friend bool operator==(const Event& a, const Event& b) { return a.fd_ == b.fd_; }

    struct Fd;

private:
    friend Event create_event_handle(bool, bool);
    std::shared_ptr<Fd> fd_;
};

// An auto-reset event (manual reset is not offered). Empty on failure, errno set.
Event create_event_handle(bool manual_reset = false, bool initially_set = false);

constexpr std::uint32_t kWaitObject0 = 0;
constexpr std::uint32_t kWaitTimeout = 0x102;
constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;
constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

// Waits until any one of the events is set (wait_all is not offered and fails), resets that one
// and answers kWaitObject0 + its index; the lowest index wins when several are set. Answers
// kWaitTimeout after `timeout_ms` (kInfinite: never) and kWaitFailed for an empty handle, an empty
// list or a failing poll. Does not allocate for up to 8 handles.
std::uint32_t wait_for_multiple_objects(std::span<const Event> events, bool wait_all,
                                        std::uint32_t timeout_ms, bool alertable = false) noexcept;

}  // namespace tsn::platform::audio
