#pragma once
// When sync cycles run: every 300 s after the end of the last attempt, at once on `Now`, and 5 s
// after the last of a burst of `Soon`s.
//
//   auto queue = std::make_shared<SyncQueue>();
//   queue->push(SyncRequest::Now);
//   runtime.spawn_long_lived("sync-scheduler", [queue] { run_sync_scheduler(*queue, attempt, repair); });
//   queue->close();   // the loop ends

#include "application/sync/requests.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace tsn::sync {

using SchedulerClock = std::chrono::steady_clock;

struct ScheduleTimes {
    std::chrono::milliseconds period{300'000};
    std::chrono::milliseconds quiet{5'000};
};

// The timer and the debounce deadline; pure, driven by the loop's clock.
class SchedulePlan {
public:
    explicit SchedulePlan(SchedulerClock::time_point now, ScheduleTimes times = {})
        : times_(times), tick_(now + times.period) {}

    void soon(SchedulerClock::time_point now) { deadline_ = now + times_.quiet; }
    bool due(SchedulerClock::time_point now) const { return now >= tick_ || (deadline_ && now >= *deadline_); }
    SchedulerClock::time_point next_wake() const { return deadline_ && *deadline_ < tick_ ? *deadline_ : tick_; }
    // After every attempt: the deadline goes and the next tick is a full period away.
    void attempted(SchedulerClock::time_point now) {
        deadline_.reset();
        tick_ = now + times_.period;
    }

private:
    ScheduleTimes times_;
    SchedulerClock::time_point tick_;
    std::optional<SchedulerClock::time_point> deadline_;
};

// The unbounded request queue; pushing never waits, and requests after `close` are dropped.
class SyncQueue {
public:
    void push(SyncRequest request);
    void close();

    // Waits until a request comes, the queue closes or `until`; none for the last two.
    std::optional<SyncRequest> wait_until(SchedulerClock::time_point until, bool& closed);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<SyncRequest> requests_;
    bool closed_ = false;
};

// The loop: `repair` once, then one `attempt` per `Now`, tick or deadline, until the queue closes.
void run_sync_scheduler(SyncQueue& queue, const std::function<void()>& attempt, const std::function<void()>& repair,
                        ScheduleTimes times = {});

}  // namespace tsn::sync
