#pragma once
// Per-thread initialisation state of the component runtime the audio calls live in, and the
// origin texts attached to errors. On this platform the state is bookkeeping only: it answers
// the same codes a thread would get (already initialised, changed mode), so callers keep their
// per-thread discipline.

#include "platform/audio/types.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tsn::platform::audio {

enum class Apartment : std::uint32_t { Multithreaded = 0, ApartmentThreaded = 2 };

// kOk on the first call of a thread, kFalse when the thread is already in that apartment,
// kChangedMode when it is in the other one. Each success must be paired with an uninitialise.
Status com_initialize(Apartment apartment);
void com_uninitialize();

// Counters for tests: initialise calls that succeeded, and uninitialise calls, process-wide.
std::uint64_t com_initialize_count();
std::uint64_t com_uninitialize_count();

// Attaches a descriptive text to a failure code for the platform's own error reporting; the
// last one per thread is kept.
void originate_error(Status status, std::u16string_view text);
std::u16string last_origin_text();

}  // namespace tsn::platform::audio
