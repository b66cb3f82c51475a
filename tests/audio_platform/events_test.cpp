/*
 * Checks waiting on platform events: a successful wait clears the event it reports, the lowest
 * ready index is reported first, and unusable lists or modes are refused.
 */
#include "platform/audio/event.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace plat = tsn::platform::audio;

TEST(Events, AutoResetAndLowestIndexWins) {
    std::vector<plat::Event> ev{plat::create_event_handle(), plat::create_event_handle(), plat::create_event_handle()};
    for (auto& e : ev) ASSERT_TRUE(e);
    EXPECT_EQ(plat::wait_for_multiple_objects(ev, false, 0), plat::kWaitTimeout);
    ev[2].set();
    // Set after ev[2] yet reported before it, so the index decides and not the order of setting.
    ev[1].set();
    ev[1].set();  // sets coalesce
    EXPECT_EQ(plat::wait_for_multiple_objects(ev, false, 100), plat::kWaitObject0 + 1);
    EXPECT_EQ(plat::wait_for_multiple_objects(ev, false, 100), plat::kWaitObject0 + 2);
    EXPECT_EQ(plat::wait_for_multiple_objects(ev, false, 0), plat::kWaitTimeout);
}

TEST(Events, WakesAWaiterFromAnotherThreadAndRefusesBadLists) {
    std::vector<plat::Event> ev{plat::create_event_handle()};
    // The lambda owns a copy of the handle, and setting that copy wakes the wait on ev[0], so
    // copies share one event.
    std::thread t([e = ev[0]] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        e.set();
    });
    EXPECT_EQ(plat::wait_for_multiple_objects(ev, false, plat::kInfinite), plat::kWaitObject0);
    t.join();
    EXPECT_EQ(plat::wait_for_multiple_objects({}, false, 0), plat::kWaitFailed);
    std::vector<plat::Event> with_empty{plat::create_event_handle(), plat::Event{}};
    EXPECT_EQ(plat::wait_for_multiple_objects(with_empty, false, 0), plat::kWaitFailed);
    EXPECT_EQ(plat::wait_for_multiple_objects(ev, true, 0), plat::kWaitFailed);
    EXPECT_FALSE(plat::create_event_handle(true));
}
