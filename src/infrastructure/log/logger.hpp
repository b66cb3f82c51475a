#pragma once
// The process-wide logger: one filter in front of a list of sinks, each record handed to every
// sink in order on the recording thread. `init_logging` installs it once with the sinks console,
// daily file, front end and crash reports; tests build their own `Logger` with the sinks they need.

#include "infrastructure/log/log.hpp"
#include "infrastructure/log/log_filter.hpp"
#include "infrastructure/log/log_format.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tsn::log {

class Sink {
public:
    virtual ~Sink() = default;
    // Runs on the recording thread; must not throw.
    virtual void write(const Event& event) noexcept = 0;
};

class Logger {
public:
    using Now = std::function<Clock::time_point()>;

    Logger(Filter filter, std::vector<std::unique_ptr<Sink>> sinks, Now now = {});

    bool enabled(Level level, std::string_view target) const noexcept { return filter_.enabled(level, target); }
    // Filters, then hands the record to each sink.
    void record(Level level, std::string_view target, std::string message, Fields fields) noexcept;

private:
    Filter filter_;
    std::vector<std::unique_ptr<Sink>> sinks_;
    Now now_;
};

// Makes `logger` the process-wide logger for the rest of the process. False when one is installed.
bool install(std::unique_ptr<Logger> logger);
Logger* installed() noexcept;

// The folder "logs" under the local data folder; nothing when that cannot be found.
std::optional<std::filesystem::path> log_dir();

// Installs the process-wide logger with its four sinks and logs "Logging initialized".
// A day file that cannot be opened in an existing log folder, or a second call, ends the process.
// The console is standard output; tools whose standard output is their answer pass stderr.
void init_logging(std::FILE* console = stdout);

// Waits until the lines queued for the log file are written; false on timeout. Run at a normal
// exit and after a crash, so the last lines before the end are not lost.
bool flush_logs(std::chrono::milliseconds timeout) noexcept;

inline constexpr const char* kLoggingTarget = "tessarindo_lib::infrastructure::logging";

}  // namespace tsn::log
