/*
 * Builds auto-reset events on non-blocking eventfds. Setting one adds 1 to the kernel's counter,
 * and a successful read takes the whole counter back to zero, so several sets before a wait count
 * as one. A wait polls all the descriptors and then reads the ready ones in index order. Only that
 * read claims an event, so when one set wakes several waiters, a single one returns with it.
 */
#include "platform/audio/event.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

namespace tsn::platform::audio {

struct Event::Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

Event create_event_handle(bool manual_reset, bool initially_set) {
    Event e;
    if (manual_reset) {
        errno = EINVAL;
        return e;
    }
    int fd = ::eventfd(initially_set ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return e;
    e.fd_ = std::make_shared<Event::Fd>(fd);
    return e;
}

bool Event::set() const noexcept {
    if (!fd_) return false;
    std::uint64_t one = 1;
    for (;;) {
        ssize_t n = ::write(fd_->fd, &one, sizeof one);
        if (n == sizeof one) return true;
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN means the counter is saturated, which still leaves the event set.
        return n < 0 && errno == EAGAIN;
    }
}

void Event::reset() const noexcept {
    if (!fd_) return;
    std::uint64_t v;
    // With nothing set, the non-blocking read fails with EAGAIN and the loop ends; only an
    // interrupted read is repeated.
    while (::read(fd_->fd, &v, sizeof v) < 0 && errno == EINTR) {
    }
}

int Event::fd() const noexcept { return fd_ ? fd_->fd : -1; }

std::uint32_t wait_for_multiple_objects(std::span<const Event> events, bool wait_all,
                                        std::uint32_t timeout_ms, bool) noexcept {
    if (events.empty() || wait_all) return kWaitFailed;
    constexpr std::size_t kInline = 8;
    pollfd inline_fds[kInline];
    std::vector<pollfd> heap;
    pollfd* fds = inline_fds;
    if (events.size() > kInline) {
        try {
            heap.resize(events.size());
        } catch (...) {
            // The function is noexcept, so an allocation failure has to become a status here
            // instead of ending the process.
            return kWaitFailed;
        }
        fds = heap.data();
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (!events[i]) return kWaitFailed;
        fds[i] = pollfd{events[i].fd(), POLLIN, 0};
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int wait = -1;
        if (timeout_ms != kInfinite) {
            // Worked out anew each round, so that interrupted polls and events lost to other
            // waiters do not stretch the timeout: interrupted 30 ms into a 100 ms wait, the next
            // poll gets at most 70.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        int n = ::poll(fds, events.size(), wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kWaitFailed;
        }
        if (n == 0) return kWaitTimeout;
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (fds[i].revents & (POLLERR | POLLNVAL)) return kWaitFailed;
            if (!(fds[i].revents & POLLIN)) continue;
            std::uint64_t v;
            ssize_t r = ::read(fds[i].fd, &v, sizeof v);
            if (r == sizeof v) return kWaitObject0 + static_cast<std::uint32_t>(i);
            // Another waiter took it first: keep waiting.
        }
    }
}

}  // namespace tsn::platform::audio
