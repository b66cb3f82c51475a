#pragma once
// Which thread runs a PipeWire loop. A loop's thread starts when its owner is made, but until it
// has entered the loop an invoke runs at once in the caller's own thread.

#include <sys/types.h>

#include <chrono>

struct pw_loop;

namespace tsn::platform::audio::pipewire {

// The kernel's id of the thread that runs `loop`, which gets `name` (at most 15 characters);
// asked again until that thread answers, for at most `limit`. 0 if it did not in time.
pid_t loop_thread_id(pw_loop* loop, const char* name, std::chrono::milliseconds limit);

}  // namespace tsn::platform::audio::pipewire
