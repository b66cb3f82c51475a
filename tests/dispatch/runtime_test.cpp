// The task pool, the blocking pool and long-lived threads.
#include "lib/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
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
