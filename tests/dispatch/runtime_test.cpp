// The task pool, the blocking pool and long-lived threads.
#include "lib/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tl = tsn::lib;

TEST(Runtime, BlockingWorkCarriesItsValueOrException) {
    tl::Runtime rt(tl::Runtime::Options{2, 4});
    EXPECT_EQ(rt.blocking([] { return 41 + 1; }).get(), 42);
    auto failing = rt.blocking([]() -> int { throw std::runtime_error("disk gone"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(Runtime, BlockingPoolGrowsForWorkThatWaitsOnOtherWork) {
    tl::Runtime rt(tl::Runtime::Options{2, 16});
    std::latch all_running(8);
    std::vector<std::future<int>> jobs;
    // Each job returns only once all eight run at the same time.
    for (int i = 0; i < 8; ++i)
        jobs.push_back(rt.blocking([&] {
            all_running.arrive_and_wait();
            return 1;
        }));
    int done = 0;
    for (auto& j : jobs) done += j.get();
    EXPECT_EQ(done, 8);
}

TEST(Runtime, DestructionRunsQueuedTasksAndJoinsLongLivedThreads) {
    std::atomic<int> ran{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> long_lived_ended{false};
    {
        tl::Runtime rt(tl::Runtime::Options{1, 2});
        rt.spawn_long_lived("test-loop", [&] {
            while (!stop) std::this_thread::yield();
            long_lived_ended = true;
        });
        for (int i = 0; i < 100; ++i) rt.spawn([&] { ++ran; });
        rt.spawn([] { throw std::runtime_error("a failing task"); });
        stop = true;
    }
    EXPECT_EQ(ran.load(), 100);
    EXPECT_TRUE(long_lived_ended.load());
}

// Long jobs waiting all at once hold neither a task worker nor a blocking thread: a task and a
// blocking job still run while twenty of them wait, and blocking work a long job asks for runs on
// its own thread even when the blocking pool is taken.
TEST(Runtime, LongJobsLeaveTheTaskWorkersAndTheBlockingPoolFree) {
    tl::Runtime rt(tl::Runtime::Options{2, 1});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::latch all_waiting(21);
    std::atomic<int> inline_runs{0};
    for (int i = 0; i < 20; ++i)
        rt.spawn_long([&, released] {
            EXPECT_TRUE(rt.on_long_thread());
            all_waiting.count_down();
            released.wait();
        });
    auto blocking_holder = rt.blocking([&, released] {
        all_waiting.count_down();
        released.wait();
    });
    all_waiting.wait();
    std::promise<int> task_ran;
    rt.spawn([&] { task_ran.set_value(rt.on_long_thread() ? -1 : 1); });
    EXPECT_EQ(task_ran.get_future().get(), 1);
    std::promise<void> nested_done;
    rt.spawn_long([&] {
        const auto caller = std::this_thread::get_id();
        rt.blocking([&] {
              if (std::this_thread::get_id() == caller) ++inline_runs;
          }).get();
        nested_done.set_value();
    });
    nested_done.get_future().get();
    EXPECT_EQ(inline_runs.load(), 1);
    release.set_value();
    blocking_holder.get();
}
