/*
 * Carries sync requests from other threads through a locked queue to a loop, which sleeps until a
 * request arrives or the plan's next wake time comes.
 */
#include "application/sync/scheduler.hpp"

namespace tsn::sync {

void SyncQueue::push(SyncRequest request) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        requests_.push_back(request);
    }
    cv_.notify_one();
}

void SyncQueue::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::optional<SyncRequest> SyncQueue::wait_until(SchedulerClock::time_point until, bool& closed) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return closed_ || !requests_.empty(); });
    closed = closed_;
    // Closing wins over requests still queued. No value with `closed` false means the time ran
    // out.
    if (closed_ || requests_.empty()) return std::nullopt;
    const SyncRequest r = requests_.front();
    requests_.pop_front();
    return r;
}

void run_sync_scheduler(SyncQueue& queue, const std::function<void()>& attempt, const std::function<void()>& repair,
                        ScheduleTimes times) {
    if (repair) repair();
    SchedulePlan plan(SchedulerClock::now(), times);
    for (;;) {
        bool closed = false;
        auto request = queue.wait_until(plan.next_wake(), closed);
        if (closed) return;
        const auto now = SchedulerClock::now();
        if (request == SyncRequest::Soon) {
            plan.soon(now);
            // No attempt yet: one follows when a later wait times out with the plan due, or on a
            // Now.
            continue;
        }
        // A Now skips this test.
        if (!request && !plan.due(now)) continue;
        attempt();
        plan.attempted(SchedulerClock::now());
    }
}

}  // namespace tsn::sync
