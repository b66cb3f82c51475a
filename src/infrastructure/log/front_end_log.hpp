#pragma once
// The front end's view of the log: the ring of the last 1,000 entries (for "get_recent_logs") and
// the app-log channel, whose thread emits each new entry as the event "app-log". Records of the
// target `webview` came from the front end and are not sent back.

#include "infrastructure/log/log_entry.hpp"
#include "infrastructure/log/logger.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tsn::log {

inline constexpr std::size_t kRecentLogCapacity = 1000;
inline constexpr const char* kAppLogEvent = "app-log";

class RecentLogs {
public:
    explicit RecentLogs(std::size_t capacity = kRecentLogCapacity) : capacity_(capacity) {}
    void push(LogEntry entry);
    std::vector<LogEntry> snapshot() const;  // oldest first

private:
    std::size_t capacity_;
    mutable std::mutex mu_;
    std::deque<LogEntry> entries_;
};

// The process-wide ring.
RecentLogs& recent_logs();
void recent_logs_push(LogEntry entry);
std::vector<LogEntry> recent_logs_snapshot();

// Delivers "app-log" events; the front end's emitter behind it.
using EmitFn = std::function<void(std::string_view event, std::string payload)>;

// The channel's sending end is set at most once; until then entries are not sent anywhere.
class AppLog {
public:
    AppLog() = default;
    ~AppLog();  // closes the channel, which ends its thread
    AppLog(const AppLog&) = delete;
    AppLog& operator=(const AppLog&) = delete;

    // Starts the one app-log thread with `emit`. False (and `emit` dropped) when it already runs.
    bool spawn(EmitFn emit);
    // Sends the entry to the thread when it runs.
    void send(const LogEntry& entry);

    struct Channel;

private:
    std::mutex mu_;
    std::shared_ptr<Channel> channel_;  // set once
};

// The process-wide channel.
AppLog& app_log();
bool spawn_app_log_thread(EmitFn emit);

class FrontEndSink final : public Sink {
public:
    FrontEndSink(RecentLogs& ring, AppLog& channel) : ring_(ring), channel_(channel) {}
    void write(const Event& event) noexcept override;

    static LogEntry entry_of(const Event& event);

private:
    RecentLogs& ring_;
    AppLog& channel_;
};

}  // namespace tsn::log
