/*
 * Writes the message and flushes it before abort, which runs no destructors.
 */
#include "audio_host/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace tsn::audio_host {

void fatal(const char* message) noexcept {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::abort();
}

}  // namespace tsn::audio_host
