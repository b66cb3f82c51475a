#pragma once
// The RealtimeKit client: real-time scheduling for a thread of this process granted by the
// org.freedesktop.RealtimeKit1 service on the system bus (the way an unprivileged Linux audio
// program gets it). Each call makes its own bus connection and closes it; calls block for at
// most about a second. Use them at a thread's start, never from audio callbacks.

#include <string>
#include <sys/types.h>

namespace tsn::platform::audio::rtkit {

// SCHED_RR at `priority` (lowered to the service's MaxRealtimePriority) for thread `tid`.
// RealtimeKit only serves processes whose RLIMIT_RTTIME is at most its RTTimeUSecMax, so the
// limit is lowered to that first. Answers the priority granted, or -1 with `error` set.
int make_thread_realtime(pid_t tid, int priority, std::string& error);

// The nice level `nice` (raised to the service's MinNiceLevel) for thread `tid`. Answers the
// level granted, or 100 with `error` set.
int make_thread_high_priority(pid_t tid, int nice, std::string& error);

}  // namespace tsn::platform::audio::rtkit
