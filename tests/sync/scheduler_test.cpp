/*
 * Tests when a sync attempt falls due and how the scheduler loop serves its queue. The plan is
 * driven with made-up time points, so its rules are checked without waiting; the loop runs on a
 * real thread with periods too long to matter.
 */
#include "application/sync/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tsn::sync::SchedulePlan;
using tsn::sync::SchedulerClock;
using tsn::sync::SyncQueue;
using tsn::sync::SyncRequest;

const SchedulerClock::time_point t0{};

TEST(SchedulePlan, SoonWaitsForTheQuietTimeAfterTheLastOfABurst) {
    SchedulePlan plan(t0);
    plan.soon(t0);
    plan.soon(t0 + 3s);
    EXPECT_FALSE(plan.due(t0 + 7999ms));
    EXPECT_TRUE(plan.due(t0 + 8s));
    EXPECT_EQ(plan.next_wake(), t0 + 8s);
}

// Calls 4 s apart keep pushing the 5 s quiet time ahead, so only the 300 s tick can fire. It does
// so at 300 s, and the loop's last step then moves the clock to 304 s.
TEST(SchedulePlan, TheTickStillComesThroughABurstThatNeverEnds) {
    SchedulePlan plan(t0);
    auto now = t0;
    bool ran = false;
    for (; now < t0 + 400s && !ran; now += 4s) {
        plan.soon(now);
        ran = plan.due(now);
    }
    EXPECT_TRUE(ran);
    EXPECT_LE(now, t0 + 304s);
}

TEST(SchedulePlan, AnAttemptClearsTheDeadlineAndRestartsTheTick) {
    SchedulePlan plan(t0);
    plan.soon(t0);
    plan.attempted(t0 + 1s);  // a `Now` one second later
    EXPECT_FALSE(plan.due(t0 + 6s));
    EXPECT_EQ(plan.next_wake(), t0 + 301s);
    // A late tick (the machine slept) gives one attempt; the next is a full period after it.
    EXPECT_TRUE(plan.due(t0 + 2000s));
    plan.attempted(t0 + 2000s);
    EXPECT_FALSE(plan.due(t0 + 2001s));
}

TEST(Scheduler, RepairsFirstThenRunsEveryNowAndEndsWhenClosed) {
    SyncQueue queue;
    std::vector<std::string> log;
    std::mutex mu;
    std::atomic<int> attempts{0};
    // Queued before the loop starts, these must give three separate cycles and not be merged into
    // one.
    for (int i = 0; i < 3; ++i) queue.push(SyncRequest::Now);
    std::thread loop([&] {
        tsn::sync::run_sync_scheduler(
            queue,
            [&] {
                std::lock_guard lock(mu);
                log.push_back("cycle");
                ++attempts;
            },
            [&] {
                std::lock_guard lock(mu);
                log.push_back("repair");
            },
            {1h, 1h});
    });
    for (int i = 0; i < 400 && attempts < 3; ++i) std::this_thread::sleep_for(5ms);
    queue.close();
    loop.join();
    queue.push(SyncRequest::Now);  // dropped without a word
    EXPECT_EQ(log, (std::vector<std::string>{"repair", "cycle", "cycle", "cycle"}));
}

}  // namespace
