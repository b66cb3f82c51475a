/*
 * Finds a loop's thread by having the loop run a function that notes which thread it is on,
 * repeated about every millisecond while that is still the caller.
 */
#include "platform/audio/pipewire/loop_thread.hpp"

#include "platform/audio/priority.hpp"

#include <pipewire/loop.h>
#include <pthread.h>

#include <thread>

namespace tsn::platform::audio::pipewire {

pid_t loop_thread_id(pw_loop* loop, const char* name, std::chrono::milliseconds limit) {
    struct Ask {
        pid_t caller;
        const char* name;
        pid_t found = 0;
    } ask{current_thread_id(), name};
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The invoke blocks until the function has run, so ask can live on this stack and be read
        // without a lock.
        pw_loop_invoke(loop, [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* u) -> int {
            auto* a = static_cast<Ask*>(u);
            const pid_t self = current_thread_id();
            if (self == a->caller) return 0;  // ran here: the loop's thread is not in it yet
            a->found = self;
            pthread_setname_np(pthread_self(), a->name);
            return 0;
        }, 0, nullptr, 0, true, &ask);
        // Tested after asking, so even a zero limit asks once.
        if (ask.found != 0 || std::chrono::steady_clock::now() >= until) return ask.found;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace tsn::platform::audio::pipewire
