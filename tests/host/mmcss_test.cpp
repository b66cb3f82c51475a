/*
 * Runs MmcssGuard against a fake scheduler that counts calls and can refuse the task or the thread
 * priority, covering each fallback in turn, then once with no fake installed.
 */
#include "audio_host/host/mmcss.hpp"

#include <gtest/gtest.h>

namespace plat = tsn::platform::audio;
using tsn::audio_host::MmcssGuard;

namespace {
struct FakeScheduler : plat::ThreadScheduler {
    bool grant_task = true, grant_priority = true;
    int joins = 0, leaves = 0, priority_sets = 0;
    // Its address serves as a non-null task handle, which lets leave_task check that the guard
    // hands back what it was given.
    int token = 0;
    plat::TaskHandle join_task(std::u16string_view task, std::uint32_t*) override {
        ++joins;
        EXPECT_EQ(task, u"Pro Audio");
        return grant_task ? &token : nullptr;
    }
    bool set_task_priority(plat::TaskHandle, plat::TaskPriority p) override {
        EXPECT_EQ(p, plat::TaskPriority::High);
        return true;
    }
    bool leave_task(plat::TaskHandle h) override {
        EXPECT_EQ(h, &token);
        ++leaves;
        return true;
    }
    bool set_thread_priority(plat::ThreadPriority p) override {
        EXPECT_EQ(p, plat::ThreadPriority::TimeCritical);
        ++priority_sets;
        return grant_priority;
    }
};

// Declare it after the scheduler it installs: destruction runs in reverse, so the pointer is
// cleared before the fake is gone.
struct Installed {
    explicit Installed(FakeScheduler& s) { plat::set_thread_scheduler(&s); }
    ~Installed() { plat::set_thread_scheduler(nullptr); }
};
}  // namespace

TEST(Mmcss, OutcomesAndDrop) {
    FakeScheduler s;
    Installed in(s);
    {
        auto g = MmcssGuard::enter();
        EXPECT_TRUE(g.registered());
        EXPECT_EQ(g.description(), "MMCSS Pro Audio, high");
        g.drop();
        g.drop();
        EXPECT_EQ(s.leaves, 1);
    }
    EXPECT_EQ(s.leaves, 1);  // dropped once, not again at scope end
    s.grant_task = false;
    {
        auto g = MmcssGuard::enter();
        EXPECT_FALSE(g.registered());
        EXPECT_EQ(g.description(), "time critical (MMCSS refused)");
    }
    // A guard that joined no task must not leave one, so the count stays at 1.
    EXPECT_EQ(s.leaves, 1);
    s.grant_priority = false;
    EXPECT_EQ(MmcssGuard::enter().description(), "normal (MMCSS and time critical refused)");
}

// Which outcome applies depends on the machine's privileges, so only a non-empty description is
// required.
TEST(Mmcss, RealSchedulerNeverFails) {
    auto g = MmcssGuard::enter();
    EXPECT_FALSE(g.description().empty());
}
