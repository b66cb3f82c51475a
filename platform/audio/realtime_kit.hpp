#pragma once
// The RealtimeKit client: real-time scheduling for a thread of this process granted by the
// org.freedesktop.RealtimeKit1 service on the system bus (the way an unprivileged Linux audio
// program gets it).
//
// Requests never block their caller: one thread of the client's own sends them in turn over one
// bus connection, reads the service's limits once per connection and calls `reply` with the
// outcome. Each call to the service is bounded by kCallTimeout; a service that let a call time
// out (or is still busy with one after that long) is not asked again for kQuietAfterTimeout, and
// requests meanwhile are refused at once. A caller that needs the answer waits on it for as long
// as it can afford; a late answer still applies.

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>

namespace tsn::platform::audio::rtkit {

inline constexpr std::chrono::milliseconds kCallTimeout{2000};
inline constexpr std::chrono::seconds kQuietAfterTimeout{30};

struct Answer {
    bool granted = false;
    int level = 0;      // the priority or nice level granted
    std::string error;  // why not, when refused
    bool silent = false;  // refused because the service does not answer
};
using Reply = std::function<void(const Answer&)>;

// SCHED_RR at `priority` (lowered to the service's MaxRealtimePriority) for thread `tid`.
// RealtimeKit only serves processes whose RLIMIT_RTTIME is at most its RTTimeUSecMax, so the
// limit is lowered to that first.
void make_thread_realtime(pid_t tid, int priority, Reply reply);

// The nice level `nice` (raised to the service's MinNiceLevel) for thread `tid`.
void make_thread_high_priority(pid_t tid, int nice, Reply reply);

}  // namespace tsn::platform::audio::rtkit
