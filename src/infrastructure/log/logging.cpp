// The process-wide logger with its sinks in order: console, daily file, front end, crash reports.
#include "infrastructure/log/console_sink.hpp"
#include "infrastructure/crash/crash_reports.hpp"
#include "infrastructure/log/front_end_log.hpp"
#include "infrastructure/log/log_file.hpp"
#include "infrastructure/log/logger.hpp"
#include "infrastructure/paths/paths.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tsn::log {
namespace {

// Borrowed pointer to the file sink, which belongs to the logger's sink list. It stays null when
// no log folder could be prepared.
std::atomic<FileSink*> g_file_sink{nullptr};

}  // namespace

bool flush_logs(std::chrono::milliseconds timeout) noexcept {
    FileSink* sink = g_file_sink.load(std::memory_order_acquire);
    // Without a file sink there is nothing to wait for, so that counts as success.
    return !sink || sink->drain(timeout);
}

void init_logging(std::FILE* console) {
    std::vector<std::unique_ptr<Sink>> sinks;
    sinks.push_back(std::make_unique<ConsoleSink>(console, console_colour_from_environment()));

    if (auto dir = log_dir()) {
        // The state folder and the logs in it (the user's email, the page's log text) are the user's own.
        auto error = paths::make_private_folder(dir->parent_path());
        // The parent goes first: left to this call, a missing parent would be created with the
        // default mode instead of 0700.
        if (!error) error = paths::make_private_folder(*dir);
        // If either folder fails, the program goes on with the other three sinks and no log file;
        // only a failure to open the file ends it.
        if (!error) {
            std::string error;
            std::unique_ptr<FileSink> file;
            try {
                file = FileSink::open(*dir, Clock::now(), &error);
            } catch (const std::exception& e) {
                error = std::string("cannot start the writer thread: ") + e.what();
            }
            if (!file) {
                std::fprintf(stderr, "failed to initialise the rolling file writer: %s\n", error.c_str());
                std::exit(101);
            }
            // Must come before the move below, which leaves `file` empty. The release store pairs
            // with the acquire load in flush_logs, so a thread that sees the pointer also sees the
            // finished sink.
            g_file_sink.store(file.get(), std::memory_order_release);
            sinks.push_back(std::move(file));
        }
    }

    sinks.push_back(std::make_unique<FrontEndSink>(recent_logs(), app_log()));
    sinks.push_back(std::make_unique<crash::CrashReportSink>());

    if (!install(std::make_unique<Logger>(Filter::from_environment(), std::move(sinks)))) {
        std::fputs("failed to install the logger: a logger is already installed\n", stderr);
        std::exit(101);
    }
    // Covers a return from main and std::exit; the limit keeps a stalled disk from holding up the
    // exit for longer than two seconds.
    std::atexit([] { flush_logs(std::chrono::seconds(2)); });
    TSN_INFO(kLoggingTarget, "Logging initialized");
}

}  // namespace tsn::log
