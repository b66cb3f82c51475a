/*
 * Writes each event as one formatted line to the given stream and flushes it, swallowing
 * exceptions.
 */
#include "infrastructure/log/console_sink.hpp"

#include <cstdlib>

namespace tsn::log {

bool console_colour_from_environment() {
    const char* v = std::getenv("NO_COLOR");
    return !v || !*v;
}

void ConsoleSink::write(const Event& event) noexcept {
    try {
        const std::string line = format_line(event, colour_);
        // One write per line keeps lines of different threads whole.
        const bool ok = std::fwrite(line.data(), 1, line.size(), out_) == line.size() && std::fflush(out_) == 0;
        // Complains only at the first failure of a run; a successful write resets the flag, so a
        // later failure is reported again.
        if (!ok && !failing_.load()) std::fputs("console log: cannot write a line\n", stderr);
        failing_.store(!ok);
    } catch (...) {
    }
}

}  // namespace tsn::log
