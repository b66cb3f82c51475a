// Shortcuts through the real desktop portal front end on a private session bus, with a test
// desktop back end (portal/shortcuts_backend.py) behind it; and through that script standing in
// for the front end, for the faults the real one filters out.
#include <gtest/gtest.h>

#include "application/shortcuts/commands.hpp"
#include "host/child_process.hpp"
#include "shortcut_events.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ps = tsn::platform::shortcuts;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace shortcut_test;

constexpr const char* kPortal = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.tsntest";

using test_child::end;
using test_child::spawn;

class PortalDesktop : public ::testing::Test {
protected:
    fs::path dir;
    std::string address;
    pid_t bus = -1, backend = -1, portal = -1;
    // The script owns the front end's name itself, without the real portal.
    bool stand_in = false;
    std::string control_name = kBackendName;

    void SetUp() override {
        if (::access(kPortal, X_OK) != 0) GTEST_SKIP() << "xdg-desktop-portal is not installed";
        if (std::system("/usr/bin/python3 -c 'import gi' 2>/dev/null") != 0) GTEST_SKIP() << "python3-gi is missing";
        char tmpl[] = "/tmp/tsn-portal.XXXXXX";
        dir = ::mkdtemp(tmpl);
        fs::create_directories(dir / "portals");
        fs::copy_file(fs::path(TSN_PORTAL_DIR) / "tsntest.portal", dir / "portals" / "tsntest.portal");
        const fs::path socket = dir / "bus";
        address = "unix:path=" + socket.string();
        // A bus that starts no services: only what the test starts answers on it.
        std::ofstream(dir / "bus.conf") << "<busconfig><type>session</type><listen>" << address
                                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                           "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
        bus = spawn({"/usr/bin/dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--nopidfile"});
        ASSERT_TRUE(wait_until([&] { return test_child::accepts(socket.string()); })) << "the bus did not start";
        if (stand_in) control_name = "org.freedesktop.portal.Desktop";
        start_backend();
        if (!stand_in) start_portal();
    }

    void TearDown() override {
        registry.reset();
        end(portal);
        end(backend);
        end(bus);
        if (!dir.empty()) fs::remove_all(dir);
    }

    static bool wait_until(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::string gdbus(const std::string& args) {
        return run("DBUS_SESSION_BUS_ADDRESS='" + address + "' gdbus " + args + " 2>&1");
    }
    bool has_owner(const std::string& name) {
        return gdbus("call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m "
                     "org.freedesktop.DBus.NameHasOwner " + name)
                   .find("true") != std::string::npos;
    }
    std::string control(const std::string& method, const std::string& args = "") {
        return gdbus("call --session -d " + control_name +
                     " -o /org/tessarindo/test -m org.tessarindo.test.ShortcutsBackend." + method + " " + args);
    }

    void start_backend() {
        std::vector<std::string> args = {kPython, (fs::path(TSN_PORTAL_DIR) / "shortcuts_backend.py").string(),
                                         control_name};
        if (stand_in) args.push_back("--front");
        backend = spawn(args, {"DBUS_SESSION_BUS_ADDRESS=" + address});
        ASSERT_TRUE(wait_until([&] { return has_owner(control_name); })) << "the test back end did not start";
    }
    void start_portal() {
        portal = spawn({kPortal}, {"DBUS_SESSION_BUS_ADDRESS=" + address,
                                   "XDG_DESKTOP_PORTAL_DIR=" + (dir / "portals").string(),
                                   "XDG_CURRENT_DESKTOP=tsntest", "GIO_USE_VFS=local"});
        ASSERT_TRUE(wait_until([&] { return has_owner("org.freedesktop.portal.Desktop"); }))
            << "the portal did not start";
    }

    Events events;
    std::unique_ptr<tsn::shortcuts::ShortcutRegistry> registry;

    tsn::shortcuts::ShortcutRegistry& make_registry(ps::PortalSettings settings = {}) {
        settings.bus_address = address;
        registry = std::make_unique<tsn::shortcuts::ShortcutRegistry>(
            std::shared_ptr<ps::Facility>(ps::make_portal_facility(settings)), events.emitter());
        return *registry;
    }
};

class PortalStandIn : public PortalDesktop {
protected:
    PortalStandIn() { stand_in = true; }
};


TEST_F(PortalDesktop, BindsPadsAsOneSetAndAnActivationPlaysItsSound) {
    auto& reg = make_registry();
    EXPECT_EQ(reg.register_global_shortcut("s1", "Ctrl+Alt+K"), std::nullopt);
    EXPECT_EQ(reg.register_global_shortcut("s2", "Ctrl+Shift+F5"), std::nullopt);
    auto one = events.wait(status("s1", "bound"));
    auto two = events.wait(status("s2", "bound"));
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->payload["trigger"], "CTRL+ALT+k");
    EXPECT_EQ(two->payload["trigger"], "CTRL+SHIFT+F5");
    EXPECT_EQ(two->payload["shortcut"], "Ctrl+Shift+F5");
    // The preferred triggers reached the desktop under the sounds' ids, in one bind.
    const std::string bound = control("Bound");
    EXPECT_NE(bound.find("'s1', \"Play a pad's sound (Ctrl+Alt+K)\", 'CTRL+ALT+k'"), std::string::npos) << bound;
    EXPECT_NE(bound.find("'s2'"), std::string::npos) << bound;
    // Offered when the session is made as well (where the portal passes them on), for desktops
    // that take them only then; a session that answered none is asked what it holds already.
    const std::string calls = control("Calls");
    const char* expected = portal_binds_at_creation() ? "['CreateSession(s1,s2)', 'ListShortcuts', 'BindShortcuts']"
                                                      : "['CreateSession()', 'ListShortcuts', 'BindShortcuts']";
    EXPECT_NE(calls.find(expected), std::string::npos) << calls;

    control("Activate", "s2");
    auto fired = events.wait([](const Event& e) { return e.name == "global-shortcut-triggered"; });
    ASSERT_TRUE(fired);
    EXPECT_EQ(fired->payload["soundId"], "s2");
    EXPECT_EQ(fired->payload["shortcut"], "Ctrl+Shift+F5");
    // The release that follows fires nothing; a later press fires once more.
    control("Activate", "s2");
    ASSERT_TRUE(events.wait([](const Event& e) { return e.name == "global-shortcut-triggered"; }));
    EXPECT_EQ(events.count("global-shortcut-triggered"), 2u);
}

TEST_F(PortalDesktop, RefusedAssignedAndChangedTriggersReachTheFrontEnd) {
    control("Refuse", "s1");
    control("Assign", "s2 LOGO+p");
    auto& reg = make_registry();
    reg.register_global_shortcut("s1", "Ctrl+Alt+K");
    reg.register_global_shortcut("s2", "Ctrl+Alt+P");
    auto refused = events.wait(status("s1", "refused"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->payload["shortcut"], "Ctrl+Alt+K");
    EXPECT_FALSE(refused->payload["reason"].get<std::string>().empty());
    auto given = events.wait(status("s2", "bound"));
    ASSERT_TRUE(given);
    EXPECT_EQ(given->payload["trigger"], "LOGO+p");

    control("Change", "s2 CTRL+F9");
    auto changed = events.wait(status("s2", "bound"));
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->payload["trigger"], "CTRL+F9");

    // A dialog the user dismisses refuses every shortcut of the bind.
    control("Cancel", "true");
    reg.register_global_shortcut("s3", "Ctrl+Alt+L");
    EXPECT_TRUE(events.wait(status("s3", "refused")));
}

TEST_F(PortalDesktop, AnUnregisteredShortcutIsBoundNoMore) {
    auto& reg = make_registry();
    reg.register_global_shortcut("s1", "Ctrl+Alt+K");
    reg.register_global_shortcut("s2", "Ctrl+Alt+J");
    ASSERT_TRUE(events.wait(status("s2", "bound")));
    EXPECT_EQ(reg.unregister_global_shortcut("Ctrl+Alt+K"), std::nullopt);
    ASSERT_TRUE(events.wait(status("s2", "bound")));  // the new session binds what is left
    control("Activate", "s1");
    control("Activate", "s2");
    auto fired = events.wait([](const Event& e) { return e.name == "global-shortcut-triggered"; });
    ASSERT_TRUE(fired);
    EXPECT_EQ(fired->payload["soundId"], "s2");
    EXPECT_EQ(events.count("global-shortcut-triggered"), 1u);
    EXPECT_NE(control("Calls").find("Session.Close"), std::string::npos);
}

TEST_F(PortalDesktop, ThePortalGoingAwayIsShownAndItsReturnBindsAgain) {
    auto& reg = make_registry();
    reg.register_global_shortcut("s1", "Ctrl+Alt+K");
    ASSERT_TRUE(events.wait(status("s1", "bound")));
    end(portal);
    auto lost = events.wait(status("s1", "lost"));
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->payload["reason"], "the desktop portal stopped");
    // A registration meanwhile is shown as not working, and goes out once the portal is back.
    reg.register_global_shortcut("s2", "Ctrl+Alt+J");
    auto idle = events.wait(status("s2", "lost"));
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->payload["reason"], "the desktop portal is not running");

    start_portal();
    ASSERT_TRUE(events.wait(status("s1", "bound")));
    ASSERT_TRUE(events.wait(status("s2", "bound")));
    control("Activate", "s2");
    EXPECT_TRUE(events.wait(triggered("s2")));
}

TEST_F(PortalDesktop, EverySessionOfAnInstallationTakesItsToken) {
    auto& reg = make_registry({{}, "tessarindo_0123abcd"});
    reg.register_global_shortcut("s1", "Ctrl+Alt+K");
    ASSERT_TRUE(events.wait(status("s1", "bound")));
    reg.register_global_shortcut("s2", "Ctrl+Alt+J");  // a rebind: a new session under the same token
    ASSERT_TRUE(events.wait(status("s2", "bound")));
    const std::string bound = control("Bound");
    EXPECT_NE(bound.find("/tessarindo_0123abcd', 's2'"), std::string::npos) << bound;
    EXPECT_EQ(bound.find("/tsn"), std::string::npos) << bound;
    control("Activate", "s2");
    EXPECT_TRUE(events.wait(triggered("s2")));
}

// As KDE's back end: the shortcuts of CreateSession are bound, a bind would only open the
// desktop's settings. No bind goes out where the session already holds them.
TEST_F(PortalDesktop, ADesktopThatBindsAtCreationIsAskedNoMore) {
    if (!portal_binds_at_creation())
        GTEST_SKIP() << "this portal hands its back end no shortcuts at CreateSession";
    control("TakeAtCreate", "true");
    control("Refuse", "s2");
    auto& reg = make_registry();
    reg.register_global_shortcut("s1", "Ctrl+Alt+K");
    ASSERT_TRUE(events.wait(status("s1", "bound")));
    EXPECT_EQ(control("Calls"), "(['CreateSession(s1)'],)\n");
    control("Activate", "s1");
    EXPECT_TRUE(events.wait(triggered("s1")));
    // One it left out is offered in a bind, which cannot bind it either.
    reg.register_global_shortcut("s2", "Ctrl+Alt+J");
    auto refused = events.wait(status("s2", "refused"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->payload["reason"], "the desktop did not bind it");
    EXPECT_NE(control("Calls").find("'CreateSession(s1,s2)', 'BindShortcuts'"), std::string::npos);
}

// Only the portal's name may send these, but on a bus without a portal any program can take it.
TEST_F(PortalStandIn, MalformedSignalsAreIgnoredAndTheShortcutsKeepWorking) {
    auto& reg = make_registry();
    reg.register_global_shortcut("s1", "Ctrl+Alt+K");
    ASSERT_TRUE(events.wait(status("s1", "bound")));
    const char* signals[] = {"Activated", "Deactivated", "ShortcutsChanged"};
    const char* bodies[] = {"('s1',)", "(5, 's1')", "()", "(@o '/', @a(sa{sv}) [])", "(@o '/', 's1', @t 1)"};
    for (const char* signal : signals)
        for (const char* body : bodies) control("Emit", std::string(signal) + " \"" + body + "\"");
    control("Activate", "s1");
    ASSERT_TRUE(events.wait(triggered("s1")));
    EXPECT_EQ(events.count("global-shortcut-triggered"), 1u);
    EXPECT_EQ(events.count(tsn::shortcuts::kShortcutStatusEvent), 1u);
}

TEST_F(PortalStandIn, ARequestWithoutAnswerEndsByItsDeadlineAndLaterOnesGoOut) {
    for (const char* how : {"silent", "malformed"}) {
        SCOPED_TRACE(how);
        control("Answer", how);
        auto& reg = make_registry({{}, {}, 300ms});
        reg.register_global_shortcut("s1", "Ctrl+Alt+K");
        auto refused = events.wait(status("s1", "refused"));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->payload["reason"], "the desktop did not answer within 1 s");

        control("Answer", "normal");
        reg.register_global_shortcut("s2", "Ctrl+Alt+J");
        ASSERT_TRUE(events.wait(status("s1", "bound")));
        ASSERT_TRUE(events.wait(status("s2", "bound")));
        control("Activate", "s2");
        EXPECT_TRUE(events.wait(triggered("s2")));
    }
}

// KDE's shortcut daemon is asked which shortcuts hold a key. One that never answers, answers in
// the wrong form, or lists thousands of components for the token holds up no trigger: the
// desktop's signal reaches the pad within a second while the question is open, and the
// desktop's own answer stands once its deadline passed.
TEST_F(PortalDesktop, AShortcutDaemonThatStallsHoldsUpNoTrigger) {
    const std::string token = "tessarindo_0123abcd";
    int n = 0;
    for (const char* how : {"silent", "malformed", "many"}) {
        SCOPED_TRACE(how);
        pid_t daemon = spawn({kPython, (fs::path(TSN_PORTAL_DIR) / "kglobalaccel.py").string(), how, token},
                             {"DBUS_SESSION_BUS_ADDRESS=" + address});
        ASSERT_TRUE(wait_until([&] { return has_owner("org.kde.kglobalaccel"); }));
        const std::string sound = "s" + std::to_string(++n);
        auto& reg = make_registry({{}, token});
        reg.register_global_shortcut(sound, "Ctrl+Alt+K");
        ASSERT_TRUE(wait_until([&] { return control("Bound").find("'" + sound + "'") != std::string::npos; }));
        control("Activate", sound);
        EXPECT_TRUE(events.wait(triggered(sound), 1s));
        auto bound = events.wait(status(sound, "bound"));
        ASSERT_TRUE(bound);
        EXPECT_EQ(bound->payload["trigger"], "CTRL+ALT+k");
        registry.reset();
        end(daemon);
    }
}

TEST_F(PortalDesktop, OffersShortcutsOnlyWhereThePortalHasThem) {
    EXPECT_EQ(ps::portal_unavailable(address), std::nullopt);
    end(portal);
    EXPECT_EQ(ps::portal_unavailable(address).value_or("").rfind("the desktop portal does not answer: ", 0), 0u);
    // As on sway: the portal runs, and answers that it has no such interface.
    fs::create_directories(dir / "other-portals");
    std::ofstream(dir / "other-portals" / "tsntest.portal")
        << "[portal]\nDBusName=" << kBackendName << "\nInterfaces=org.freedesktop.impl.portal.Inhibit\nUseIn=tsntest\n";
    portal = spawn({kPortal}, {"DBUS_SESSION_BUS_ADDRESS=" + address,
                               "XDG_DESKTOP_PORTAL_DIR=" + (dir / "other-portals").string(),
                               "XDG_CURRENT_DESKTOP=tsntest", "GIO_USE_VFS=local"});
    ASSERT_TRUE(wait_until([&] { return has_owner("org.freedesktop.portal.Desktop"); }));
    EXPECT_EQ(ps::portal_unavailable(address).value_or(""), "the desktop portal offers no global shortcuts");
}

// As on sway: a Wayland session whose portal has no global shortcuts. Every pad says it is not
// system-wide and why; under XWayland the X11 grab is kept, and says where it fires.
TEST_F(PortalDesktop, AWaylandSessionWithoutThePortalSaysNotSystemWideAndWhy) {
    end(portal);
    const char* display = std::getenv("DISPLAY");
    const std::string saved_display = display ? display : "";
    ::setenv("WAYLAND_DISPLAY", "wayland-tsn-test", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    struct Case {
        const char* display;
        const char* route;
        const char* reason;
    } cases[] = {
        {nullptr, "none, this desktop has no global-shortcut service (", "this desktop has no global-shortcut service"},
        {":93", "through X11 under XWayland, which fires only while an X11 window has focus (",
         "it fires only while an X11 window has focus, as this desktop has no global-shortcut service"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        if (c.display) ::setenv("DISPLAY", c.display, 1);
        else ::unsetenv("DISPLAY");
        Route route;
        std::shared_ptr<ps::Facility> facility = ps::make_desktop_facility(route.listener(), "tessarindo_t");
        Events seen;
        tsn::shortcuts::ShortcutRegistry reg(facility, seen.emitter());
        const std::string why = route.wait();
        EXPECT_EQ(why.rfind(c.route, 0), 0u) << why;
        if (!c.display) {  // no display to grab on: the shortcut is kept, and said to work nowhere else
            EXPECT_EQ(reg.register_global_shortcut("s1", "Ctrl+Alt+J"), std::nullopt);
            auto limited = seen.wait(status("s1", "limited"));
            ASSERT_TRUE(limited);
            EXPECT_EQ(limited->payload["reason"], c.reason);
        }
        EXPECT_EQ(facility->not_system_wide().value_or(""), c.reason);
    }
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (display) ::setenv("DISPLAY", saved_display.c_str(), 1);
    else ::unsetenv("DISPLAY");
}

// A portal that never answers whether it opens a shortcut session holds nothing up: the facility
// comes at once and takes pads, which are settled once the question has run out.
TEST_F(PortalStandIn, AStartWaitsForNoAnswerFromThePortal) {
    control("Answer", "silent");
    const char* display = std::getenv("DISPLAY");
    const std::string saved_display = display ? display : "";
    ::setenv("WAYLAND_DISPLAY", "wayland-tsn-test", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::unsetenv("DISPLAY");
    Route route;
    std::shared_ptr<ps::Facility> facility = ps::make_desktop_facility(route.listener(), "tessarindo_t");
    Events seen;
    tsn::shortcuts::ShortcutRegistry reg(facility, seen.emitter());
    EXPECT_EQ(reg.register_global_shortcut("s1", "Ctrl+Alt+J"), std::nullopt);
    // The portal was asked and has not answered: nothing is decided yet.
    EXPECT_TRUE(wait_until([&] { return control("Calls").find("CreateSession()") != std::string::npos; }));
    EXPECT_EQ(route.now(), std::nullopt);
    EXPECT_TRUE(facility->is_registered(std::get<ps::Shortcut>(ps::parse("Ctrl+Alt+J"))));
    EXPECT_EQ(route.wait(), "none, this desktop has no global-shortcut service (the desktop portal did not open a "
                            "shortcut session within 10 s)");
    auto limited = seen.wait(status("s1", "limited"));
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->payload["reason"], "this desktop has no global-shortcut service");
    // Later registrations go to the route found, and are told at once.
    EXPECT_EQ(reg.register_global_shortcut("s2", "Ctrl+Alt+K"), std::nullopt);
    EXPECT_TRUE(seen.wait(status("s2", "limited"), 0ms));
    EXPECT_EQ(seen.count("global-shortcut-status"), 2u);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (display) ::setenv("DISPLAY", saved_display.c_str(), 1);
}

// A portal that publishes global shortcuts through a back end without them (KDE's, under another
// desktop's name) counts as none: under XWayland the X11 route is kept, and says why.
TEST_F(PortalDesktop, AFallbackBackEndWithoutShortcutsCountsAsNoPortal) {
    constexpr const char* kKde = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde";
    const fs::path kde_portal = "/usr/share/xdg-desktop-portal/portals/kde.portal";
    if (::access(kKde, X_OK) != 0 || !fs::exists(kde_portal)) GTEST_SKIP() << "KDE's portal back end is not installed";
    end(portal);
    fs::create_directories(dir / "kde-portals");
    fs::copy_file(kde_portal, dir / "kde-portals" / "kde.portal");
    pid_t kde = spawn({kKde}, {"DBUS_SESSION_BUS_ADDRESS=" + address, "XDG_CURRENT_DESKTOP=tsntest",
                               "QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + dir.string()});
    ASSERT_TRUE(wait_until([&] { return has_owner("org.freedesktop.impl.portal.desktop.kde"); }));
    // 1.16 falls back to any back end installed; later portals take the one their configuration
    // names (read beside the portal files here), as a machine with both desktops may have it.
    std::ofstream(dir / "kde-portals" / "tsntest-portals.conf") << "[preferred]\ndefault=kde\n";
    portal = spawn({kPortal}, {"DBUS_SESSION_BUS_ADDRESS=" + address,
                               "XDG_DESKTOP_PORTAL_DIR=" + (dir / "kde-portals").string(),
                               "XDG_CURRENT_DESKTOP=tsntest", "GIO_USE_VFS=local"});
    ASSERT_TRUE(wait_until([&] { return has_owner("org.freedesktop.portal.Desktop"); }));
    // The interface is published all the same.
    EXPECT_NE(gdbus("call --session -d org.freedesktop.portal.Desktop -o /org/freedesktop/portal/desktop -m "
                    "org.freedesktop.DBus.Properties.Get org.freedesktop.portal.GlobalShortcuts version")
                  .find("uint32"),
              std::string::npos);
    const std::string cause = "the desktop portal's back end cannot open a shortcut session";
    EXPECT_EQ(ps::portal_unavailable(address).value_or(""), cause);

    pid_t x = -1;
    std::string display = ":93";  // nothing there: the route alone is checked
    if (::access("/usr/bin/Xvfb", X_OK) == 0) {
        display = ":" + std::to_string(300 + ::getpid() % 600);
        x = spawn({"/usr/bin/Xvfb", display, "-nolisten", "tcp"});
        const fs::path socket = "/tmp/.X11-unix/X" + display.substr(1);
        ASSERT_TRUE(wait_until([&] { return test_child::accepts(socket.string()); })) << "Xvfb did not start";
    }
    const char* saved = std::getenv("DISPLAY");
    const std::string saved_display = saved ? saved : "";
    ::setenv("WAYLAND_DISPLAY", "wayland-tsn-test", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::setenv("DISPLAY", display.c_str(), 1);
    Route route;
    std::shared_ptr<ps::Facility> facility = ps::make_desktop_facility(route.listener(), "tessarindo_t");
    EXPECT_EQ(route.wait(), "through X11 under XWayland, which fires only while an X11 window has focus (" + cause + ")");
    EXPECT_EQ(facility->not_system_wide().value_or(""),
              "it fires only while an X11 window has focus, as this desktop has no global-shortcut service");
    if (x > 0) {  // a real X server takes the grab, and a key pressed there fires it
        Events seen;
        tsn::shortcuts::ShortcutRegistry reg(facility, seen.emitter());
        EXPECT_EQ(reg.register_global_shortcut("s1", "Ctrl+Alt+J"), std::nullopt);
        EXPECT_TRUE(facility->is_registered(std::get<ps::Shortcut>(ps::parse("Ctrl+Alt+J"))));
        if (::access("/usr/bin/xdotool", X_OK) == 0) {
            ASSERT_EQ(std::system("xdotool key ctrl+alt+j"), 0);
            auto fired = seen.wait([](const Event& e) { return e.name == "global-shortcut-triggered"; });
            ASSERT_TRUE(fired);
            EXPECT_EQ(fired->payload["soundId"], "s1");
        }
    }
    facility.reset();
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (saved) ::setenv("DISPLAY", saved_display.c_str(), 1);
    else ::unsetenv("DISPLAY");
    end(x);
    end(kde);
}

TEST(PortalTrigger, FollowsTheFreedesktopForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"Ctrl+Alt+K", "CTRL+ALT+k"},  {"Shift+F5", "SHIFT+F5"},       {"Cmd+Space", "LOGO+space"},
        {"Ctrl+Minus", "CTRL+minus"}, {"Alt+Shift+7", "ALT+SHIFT+7"}, {"Ctrl+Numpad4", "CTRL+KP_4"},
    };
    for (const auto& [text, trigger] : cases) {
        auto parsed = ps::parse(text);
        ASSERT_TRUE(std::holds_alternative<ps::Shortcut>(parsed)) << text;
        EXPECT_EQ(ps::portal_trigger(std::get<ps::Shortcut>(parsed)), trigger) << text;
    }
}

// GNOME's back end describes a trigger by a sentence around a GTK accelerator; KDE's, and any
// other description, pass unchanged.
TEST(PortalTrigger, DescriptionsHoldingAGtkAcceleratorReadAsTheTextForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"Press <Control><Alt>k", "Ctrl+Alt+K"},
        {"<Primary><Shift>F5", "Ctrl+Shift+F5"},
        {"Press <Super>space", "Cmd+Space"},
        {"Drücken Sie <Control>minus", "Ctrl+Minus"},
        {"Press <Alt>Page_Up", "Alt+PageUp"},
        {"Ctrl+Alt+K", "Ctrl+Alt+K"},
        {"Meta+Shift+K", "Meta+Shift+K"},
        {"Press <Hyper>k", "Press <Hyper>k"},          // a modifier the text form lacks
        {"Press <Control>", "Press <Control>"},        // no key
        {"Press <Control><Alt", "Press <Control><Alt"},  // cut short
        {"Press <Control>nosuchkey", "Press <Control>nosuchkey"},
        {"", ""},
    };
    for (const auto& [description, text] : cases) EXPECT_EQ(ps::text_of_trigger_description(description), text);
}

TEST(DesktopFacility, AnX11SessionKeepsX11) {
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
    Route route;
    auto facility = ps::make_desktop_facility(route.listener());
    EXPECT_EQ(route.now(), "through X11");
    EXPECT_EQ(facility->name(), "X11");
}

}  // namespace
