// Minimal console logger; the full logger (filter, daily file, front end, crash reports) replaces it.
#include "infrastructure/log.hpp"

#include <cstdio>
#include <mutex>

namespace tsn::log {

bool enabled(Level level, std::string_view) noexcept { return level <= Level::Info; }

void record(Level level, std::string_view target, std::string message, Fields fields) {
    static std::mutex mu;
    static constexpr const char* names[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    std::lock_guard lock(mu);
    std::fprintf(stderr, "%5s %.*s: %s", names[static_cast<int>(level)], static_cast<int>(target.size()),
                 target.data(), message.c_str());
    for (const auto& f : fields) std::fprintf(stderr, " %s=%s", f.name.c_str(), f.value.dump().c_str());
    std::fputc('\n', stderr);
}

}  // namespace tsn::log
