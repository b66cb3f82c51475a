#pragma once
// The real-time priority of the rig's own feeders and recorders, where the system allows it: on a
// busy machine their late wakes would otherwise count as the session's dropouts.

#include <pthread.h>
#include <sched.h>

namespace sound_server_test {

inline constexpr int kRigPriority = 10;

// Puts the calling thread at the rig's priority; stays as it is where that is not allowed.
inline void raise_to_rig_priority() {
    sched_param p{};
    p.sched_priority = kRigPriority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
}

}  // namespace sound_server_test
