// Runs with a data folder that cannot be created, so every save of the install record fails.
#include "application/onboarding/commands.hpp"
#include "dispatch/harness.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ob = tsn::onboarding;

namespace {
// Set before any store is opened: the folder under /dev/null cannot be created.
const bool unwritable = [] { return setenv("XDG_DATA_HOME", "/dev/null/unwritable", 1) == 0; }();
}  // namespace

TEST(InstallIdUnderFailingSave, StaysStableWithinTheProcess) {
    const auto a = ob::get_install_id();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), 36u);
    EXPECT_EQ(ob::get_install_id(), a);
}

TEST(InstallIdUnderFailingSave, SettersAnswerTheError) {
    tsn::test::RecordingEmitter events;
    EXPECT_TRUE(ob::set_error_reports(true, &events));
    EXPECT_FALSE(ob::ERROR_REPORTS_ENABLED);
    EXPECT_TRUE(ob::set_debug_mode(true, &events));
    EXPECT_FALSE(ob::DEBUG_MODE_ENABLED);
    EXPECT_TRUE(events.payloads("error-reports-changed").empty());
    EXPECT_TRUE(events.payloads("debug-mode-changed").empty());
    // The worked-out onboarding state is still answered.
    EXPECT_EQ(ob::get_privacy_choices([] { return true; }).onboarding_version, 1u);
}
