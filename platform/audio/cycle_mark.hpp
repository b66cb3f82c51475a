#pragma once
// Where a backend that runs a capture client and a render client in one server cycle, on one
// thread, says so to the clients: each client's cycle, numbered alike for both, as it drives it.
//
//   server: capture, once its client has taken the cycle's frames: captured = cycle
//           render, before it drives its client:                   rendering = cycle
//   client: rendering != 0 && captured == rendering  →  this cycle's capture came first
//
// The client owns it; it outlives both streams. A backend that does not drive its clients in
// the server's cycle leaves it as it is.

#include <atomic>
#include <cstdint>

namespace tsn::platform::audio {

struct CycleMark {
    std::atomic<std::uint64_t> captured{0};
    std::atomic<std::uint64_t> rendering{0};

    // On the render client's thread, while it is driven.
    bool capture_came_first() const noexcept {
        const std::uint64_t r = rendering.load(std::memory_order_relaxed);
        return r != 0 && captured.load(std::memory_order_relaxed) == r;
    }
};

}  // namespace tsn::platform::audio
