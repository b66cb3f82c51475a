/*
 * Converts log events to front-end entries, keeps the latest in a bounded ring and passes them to
 * a detached thread that emits them as text. The sink writes to the ring first and then to the
 * channel, so entries logged before the thread is spawned are still in the ring. Ring and channel
 * have separate locks, and no lock of this code is held while the emitter runs.
 */
#include "infrastructure/log/front_end_log.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tsn::log {
namespace {

// Set on the app-log thread while it emits: whatever the emitter logs is not fed back into the
// channel, so an emitter that logs cannot make the thread emit forever.
thread_local bool t_emitting = false;

}  // namespace

// Makes room before adding, so a full ring loses its oldest entry. The check for empty stops the
// loop when the capacity is 0.
void RecentLogs::push(LogEntry entry) {
    std::lock_guard lock(mu_);
    while (entries_.size() >= capacity_ && !entries_.empty()) entries_.pop_front();
    entries_.push_back(std::move(entry));
}

std::vector<LogEntry> RecentLogs::snapshot() const {
    std::lock_guard lock(mu_);
    return {entries_.begin(), entries_.end()};
}

RecentLogs& recent_logs() {
    static auto* ring = new RecentLogs();  // lives until the process ends
    return *ring;
}
void recent_logs_push(LogEntry entry) { recent_logs().push(std::move(entry)); }
std::vector<LogEntry> recent_logs_snapshot() { return recent_logs().snapshot(); }

// Owned jointly by AppLog and the detached thread, so it lives until both have let go of it.
struct AppLog::Channel {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<LogEntry> queue;
    bool closed = false;
};

namespace {

void emit_app_log(std::shared_ptr<AppLog::Channel> channel, EmitFn emit) {
    while (true) {
        LogEntry entry;
        {
            std::unique_lock lock(channel->mu);
            // Closing also wakes the wait, but the thread returns only once the queue is empty, so
            // entries already queued are still emitted.
            channel->cv.wait(lock, [&] { return channel->closed || !channel->queue.empty(); });
            if (channel->queue.empty()) return;  // closed
            entry = std::move(channel->queue.front());
            channel->queue.pop_front();
        }
        t_emitting = true;
        try {
            emit(kAppLogEvent, records::to_text(entry));
        } catch (...) {
            // A failed emit is ignored.
        }
        t_emitting = false;
    }
}

}  // namespace

// Does not wait for the thread; it only marks the channel closed and wakes it.
AppLog::~AppLog() {
    std::lock_guard lock(mu_);
    if (!channel_) return;
    std::lock_guard channel_lock(channel_->mu);
    channel_->closed = true;
    channel_->cv.notify_all();
}

// The lock is held throughout, so two callers cannot both start a thread. Later calls return false
// and their emitter is not used.
bool AppLog::spawn(EmitFn emit) {
    std::lock_guard lock(mu_);
    if (channel_) return false;
    auto channel = std::make_shared<Channel>();
    try {
        std::thread(emit_app_log, channel, std::move(emit)).detach();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed to spawn the app-log thread: %s\n", e.what());
        std::exit(101);
    }
    channel_ = std::move(channel);
    return true;
}

void AppLog::send(const LogEntry& entry) {
    if (t_emitting) return;
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard lock(mu_);
        // Copying the pointer keeps the channel alive after mu_ is released. Before spawn it is
        // null and the entry is dropped.
        channel = channel_;
    }
    if (!channel) return;
    std::lock_guard lock(channel->mu);
    if (channel->closed) return;
    channel->queue.push_back(entry);
    channel->cv.notify_one();
}

AppLog& app_log() {
    static auto* channel = new AppLog();  // lives until the process ends
    return *channel;
}

bool spawn_app_log_thread(EmitFn emit) { return app_log().spawn(std::move(emit)); }

LogEntry FrontEndSink::entry_of(const Event& event) {
    LogEntry entry;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(event.time.time_since_epoch()).count();
    // A time before 1970 would wrap to a huge unsigned number, so it becomes 0.
    entry.timestamp = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    entry.level = level_name(event.level);
    entry.source = source_of(event.target);
    entry.target = event.target;
    LogFieldCollector collector;
    collector.record_str("message", event.message);
    for (const auto& f : event.fields) collector.record(f);
    entry.message = collector.message();
    if (!collector.fields().empty()) entry.fields = collector.take_fields();
    return entry;
}

void FrontEndSink::write(const Event& event) noexcept {
    // Records under this target reach neither the ring nor the channel.
    if (event.target == kWebviewTarget) return;
    try {
        LogEntry entry = entry_of(event);
        ring_.push(entry);
        channel_.send(entry);
    } catch (...) {
        // Out of memory: the entry is lost.
    }
}

}  // namespace tsn::log
