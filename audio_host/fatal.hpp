#pragma once
// Programming errors that must stop the process: the message goes to stderr, then abort.

namespace tsn::audio_host {

[[noreturn]] void fatal(const char* message) noexcept;

}  // namespace tsn::audio_host
