/*
 * Checks the rules that decide which commands a page may call and with which addresses. Patterns
 * are tried alone first, then the permission set of the real application configuration, then a
 * small set built by hand. check_permission answers whether a command is allowed and gives the
 * scopes of its grant, which scopes_allow then matches against an address.
 */
#include "lib/app_context.hpp"
#include "platform/desktop/permissions.hpp"

#include <gtest/gtest.h>

namespace tsn::desktop {
namespace {

TEST(UrlPattern, SingleStarStaysInOneSegmentDoubleStarCrosses) {
    struct Case {
        const char* pattern;
        const char* url;
        bool match;
    } cases[] = {
        {"https://*", "https://example.com", true},
        {"https://*", "https://example.com/legal/terms/", false},
        {"https://**", "https://example.com/legal/terms/", true},
        {"https://**", "http://example.com/", false},
        {"http://**", "https://example.com/", false},
        {"mailto:*", "mailto:help@example.com", true},
        {"tel:*", "tel:+441234", true},
        {"https://*.example.com/*", "https://cdn.example.com/a.png", true},
        {"https://*.example.com/*", "https://cdn.example.com/a/b.png", false},
        {"https://**", "file:///etc/passwd", false},
        {"", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(url_pattern_matches(c.pattern, c.url), c.match) << c.pattern << " ~ " << c.url;
}

// Uses the permissions the application is configured with, so a change there shows up in these
// tests.
class AppPermissions : public ::testing::Test {
protected:
    PermissionSet set = lib::app_config().permissions;
};

// An empty Caller stands for the main window showing the app's own page. Changing either field,
// the window's label or the flag for its own page, is enough to lose a granted command.
TEST_F(AppPermissions, GrantsOnlyTheListedCommandsToTheMainWindowsOwnPages) {
    struct Case {
        const char* command;
        Caller caller;
        bool allowed;
    } cases[] = {
        {"plugin:window|title", {}, true},
        {"plugin:window|destroy", {}, true},
        {"plugin:window|set_title", {}, false},
        {"plugin:clipboard-manager|read_text", {}, true},
        {"plugin:clipboard-manager|write_text", {}, false},
        {"plugin:global-shortcut|register", {}, false},
        {"plugin:updater|check", {}, false},
        {"plugin:app|version", {"other", true}, false},
        {"plugin:app|version", {"main", false}, false},
        {"plugin:nothing|at_all", {}, false},
    };
    for (const auto& c : cases) {
        auto d = check_permission(set, c.command, c.caller);
        EXPECT_EQ(d.allowed, c.allowed) << c.command;
        // A command nobody has heard of gets the same wording as one that exists but was not
        // granted.
        if (!c.allowed) {
            EXPECT_EQ(d.error, std::string("Command ") + c.command + " not allowed by ACL");
        }
    }
}

// An exact count, so a grant added or removed in the configuration must be matched here.
TEST_F(AppPermissions, GrantsOneHundredTwentySevenCommands) { EXPECT_EQ(set.grants.size(), 127u); }

TEST_F(AppPermissions, HttpScopeAdmitsWebAddressesOnly) {
    auto d = check_permission(set, "plugin:http|fetch", {});
    // Scopes mean something only with a grant, so the test stops here without one.
    ASSERT_TRUE(d.allowed);
    EXPECT_TRUE(scopes_allow(d.scopes, "https://images.example.com/search?q=cat"));
    EXPECT_TRUE(scopes_allow(d.scopes, "http://example.com/a/b"));
    EXPECT_FALSE(scopes_allow(d.scopes, "file:///home/user/.ssh/id_rsa"));
    EXPECT_FALSE(scopes_allow(d.scopes, "ftp://example.com/"));
}

TEST_F(AppPermissions, OpenerAdmitsWholeWebAddressesMailAndPhone) {
    auto d = check_permission(set, "plugin:opener|open_url", {});
    ASSERT_TRUE(d.allowed);
    EXPECT_TRUE(scopes_allow(d.scopes, "https://tessarindo.app/legal/terms/"));
    EXPECT_TRUE(scopes_allow(d.scopes, "https://vb-audio.example/Cable/index.htm"));
    EXPECT_TRUE(scopes_allow(d.scopes, "mailto:support@example.com"));
    EXPECT_TRUE(scopes_allow(d.scopes, "tel:+15551234"));
    EXPECT_FALSE(scopes_allow(d.scopes, "file:///etc/passwd"));
    EXPECT_FALSE(scopes_allow(d.scopes, "javascript:alert(1)"));
}

TEST(Permissions, DenialWinsOverGrant) {
    PermissionSet set;
    set.grant("window", {"title"}, "*");
    // The denial is keyed by the full command name and names only the main window, so the grant to
    // every window still holds for the other one.
    set.denied["plugin:window|title"].push_back(Grant{{"main"}, true, std::nullopt});
    EXPECT_FALSE(check_permission(set, "plugin:window|title", {}).allowed);
    EXPECT_TRUE(check_permission(set, "plugin:window|title", {"other", true}).allowed);
}

}  // namespace
}  // namespace tsn::desktop
