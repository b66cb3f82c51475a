// Shortcuts through the real desktop portal front end on a private session bus, with a test
// desktop back end (portal/shortcuts_backend.py) behind it.
#include <gtest/gtest.h>

#include "application/shortcut_commands.hpp"
#include "host/child_process.hpp"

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

constexpr const char* kPortal = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.tsntest";

using test_child::end;
using test_child::spawn;

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

struct Event {
    std::string name;
    tsn::json::Value payload;
};

// The events the registry emits, awaited by condition.
class Events {
public:
    tsn::shortcuts::EmitFn emitter() {
        return [this](const std::string& name, const tsn::json::Value& payload) {
            std::lock_guard lock(mu_);
            events_.push_back({name, payload});
            taken_.push_back(false);
            cv_.notify_all();
        };
    }
    // The first event not taken yet that matches, within 10 s; it is taken.
    std::optional<Event> wait(const std::function<bool(const Event&)>& match) {
        std::unique_lock lock(mu_);
        std::optional<Event> found;
        cv_.wait_for(lock, 10s, [&] {
            for (size_t i = 0; i < events_.size(); ++i)
                if (!taken_[i] && match(events_[i])) {
                    found = events_[i];
                    taken_[i] = true;
                    return true;
                }
            return false;
        });
        return found;
    }
    size_t count(const std::string& name) {
        std::lock_guard lock(mu_);
        size_t n = 0;
        for (const auto& e : events_) n += e.name == name;
        return n;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::vector<bool> taken_;
};

auto status(const std::string& sound, const std::string& state) {
    return [sound, state](const Event& e) {
        return e.name == tsn::shortcuts::kShortcutStatusEvent && e.payload["soundId"] == sound &&
               e.payload["state"] == state;
    };
}

class PortalDesktop : public ::testing::Test {
protected:
    fs::path dir;
    std::string address;
    pid_t bus = -1, backend = -1, portal = -1;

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
        ASSERT_TRUE(wait_until([&] { return fs::exists(socket); })) << "the bus did not start";
        start_backend();
        start_portal();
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
        return gdbus(std::string("call --session -d ") + kBackendName +
                     " -o /org/tessarindo/test -m org.tessarindo.test.ShortcutsBackend." + method + " " + args);
    }

    void start_backend() {
        backend = spawn({kPython, (fs::path(TSN_PORTAL_DIR) / "shortcuts_backend.py").string(), kBackendName},
                        {"DBUS_SESSION_BUS_ADDRESS=" + address});
        ASSERT_TRUE(wait_until([&] { return has_owner(kBackendName); })) << "the test back end did not start";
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

    tsn::shortcuts::ShortcutRegistry& make_registry() {
        registry = std::make_unique<tsn::shortcuts::ShortcutRegistry>(
            std::shared_ptr<ps::Facility>(ps::make_portal_facility(address)), events.emitter());
        return *registry;
    }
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
    const std::string calls = control("Calls");
    EXPECT_NE(calls.find("['CreateSession', 'BindShortcuts']"), std::string::npos) << calls;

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

    start_portal();
    ASSERT_TRUE(events.wait(status("s1", "bound")));
    control("Activate", "s1");
    auto fired = events.wait([](const Event& e) { return e.name == "global-shortcut-triggered"; });
    ASSERT_TRUE(fired);
    EXPECT_EQ(fired->payload["soundId"], "s1");
}

TEST_F(PortalDesktop, OffersShortcutsOnlyWhereThePortalHasThem) {
    EXPECT_EQ(ps::portal_unavailable(address), std::nullopt);
    end(portal);
    EXPECT_NE(ps::portal_unavailable(address), std::nullopt);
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

TEST(DesktopFacility, AnX11SessionKeepsX11) {
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
    std::string why;
    auto facility = ps::make_desktop_facility(why);
    EXPECT_EQ(facility->name(), "X11");
}

}  // namespace
