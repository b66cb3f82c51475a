/*
 * Checks the queue that holds answers and events on their way to the page. Events are added with a
 * name, a text and a flag that lets a newer one replace a waiting one; take() then empties what
 * may go. Times are passed in, so no test sleeps.
 */
#include "platform/desktop/outbox.hpp"

#include <gtest/gtest.h>

namespace tsn::desktop {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

TEST(Outbox, ANewerLevelReportReplacesTheWaitingOneInItsPlace) {
    Outbox box(30ms, 100);
    const auto t = Outbox::Clock::now();
    box.event("audio-levels", "L1", true);
    box.event("sound-finished", "F1", false);
    box.event("audio-levels", "L2", true);
    box.event("sound-finished", "F2", false);
    box.event("preview-level", "P1", true);
    // L2 stands where L1 was, ahead of F1, while both unflagged events are kept.
    EXPECT_EQ(box.take(true, t), (Strings{"L2", "F1", "F2", "P1"}));
    EXPECT_FALSE(box.has_events());
}

TEST(Outbox, EventsWaitTheirIntervalAfterADeliveryAndRideWithAnswers) {
    Outbox box(30ms, 100);
    const auto t = Outbox::Clock::now();
    EXPECT_EQ(box.events_due_in(t), Outbox::Clock::duration::zero());
    box.event("audio-levels", "L1", true);
    EXPECT_EQ(box.take(true, t), Strings{"L1"});
    box.event("audio-levels", "L2", true);
    EXPECT_EQ(box.events_due_in(t + 10ms), 20ms);
    EXPECT_EQ(box.events_due_in(t + 31ms), Outbox::Clock::duration::zero());
    // An answer goes at once and takes the waiting events with it.
    box.answer("A1");
    EXPECT_TRUE(box.has_answers());
    EXPECT_EQ(box.take(true, t + 10ms), (Strings{"A1", "L2"}));
    // The delivery at t + 10ms started a new interval of 30ms, which ends at t + 40ms.
    EXPECT_EQ(box.events_due_in(t + 20ms), 20ms);
}

TEST(Outbox, APageNotReadyGetsAnswersOnlyAndTheOldestEventsGoFirstWhenFull) {
    Outbox box(30ms, 2);
    const auto t = Outbox::Clock::now();
    box.event("a", "E1", false);
    box.event("b", "E2", false);
    box.event("c", "E3", false);
    box.answer("A1");
    EXPECT_EQ(box.take(false, t), Strings{"A1"});
    EXPECT_TRUE(box.has_events());
    // The limit is two events, so E3 pushed out E1.
    EXPECT_EQ(box.take(true, t), (Strings{"E2", "E3"}));
}

}  // namespace
}  // namespace tsn::desktop
