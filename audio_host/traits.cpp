/*
 * Writes one fixed line to standard error; stopping is left to the caller.
 */
#include "audio_host/traits.hpp"

#include <cstdio>

namespace tsn::audio_host {

void report_wrong_sample_type() noexcept {
    std::fputs("host supplied incorrect sample type\n", stderr);
}

}  // namespace tsn::audio_host
