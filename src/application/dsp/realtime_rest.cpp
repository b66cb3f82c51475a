/*
 * Derives from the process's RLIMIT_RTTIME how long a thread may stay awake, and puts the calling
 * thread to sleep once that long has passed since its last recorded sleep.
 */
#include "application/dsp/realtime_rest.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <thread>

namespace tsn::dsp {

std::chrono::microseconds awake_budget() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTTIME, &limit) != 0) return kMostAwake;
    const rlim_t most = std::min(limit.rlim_cur, limit.rlim_max);  // microseconds
    if (most == RLIM_INFINITY) return kMostAwake;
    const auto quarter = std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(most / 4));
    // A limit of 100000 gives 25 ms; one of 2000 gives 500 µs, raised to 1 ms.
    return std::clamp<std::chrono::microseconds>(quarter, std::chrono::milliseconds(1), kMostAwake);
}

bool AwakeBudget::rest_if_due() {
    if (RestClock::now() - since_ < budget_) return false;
    std::this_thread::sleep_for(kRest);  // a real sleep: the kernel starts the thread's count again
    slept();
    return true;
}

}  // namespace tsn::dsp
