// Shortcuts through a real KDE desktop: KWin headless with its shortcut daemon, the desktop portal
// and KDE's portal back end (scripts/kde-desktop), keys pressed through KWin's fake input while
// another program's window has the focus.
#include <gtest/gtest.h>

#include "application/shortcuts/commands.hpp"
#include "host/child_process.hpp"
#include "shortcut_events.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ps = tsn::platform::shortcuts;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace shortcut_test;

namespace {

constexpr const char* kToken = "tessarindo_kdetest";
// Linux key codes.
constexpr int kCtrl = 29, kAlt = 56, kJ = 36, kK = 37, kL = 38, kM = 50;
constexpr auto kPatience = 60s;  // the desktop under a loaded machine

class KdeDesktop : public ::testing::Test {
protected:
    fs::path dir;
    std::vector<std::string> env;  // the desktop's, "NAME=value"
    std::string bus;
    pid_t window = -1;
    Events events;
    std::unique_ptr<tsn::shortcuts::ShortcutRegistry> registry;

    void SetUp() override {
        for (const char* p : {"/usr/bin/kwin_wayland", "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde",
                              "/usr/libexec/xdg-desktop-portal"})
            if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
        char tmpl[] = "/tmp/tsn-kde.XXXXXX";
        dir = ::mkdtemp(tmpl);
        env = exports_of(run(std::string(TSN_KDE_DESKTOP) + " start " + dir.string()));
        bus = value_of(env, "DBUS_SESSION_BUS_ADDRESS");
        ASSERT_FALSE(bus.empty()) << "the desktop did not start";
    }

    void TearDown() override {
        registry.reset();
        test_child::end(window);
        if (dir.empty()) return;
        run(std::string(TSN_KDE_DESKTOP) + " stop " + dir.string());
        fs::remove_all(dir);
    }

    std::string with_env(const std::string& command) {
        std::string out;
        for (const auto& e : env) out += "'" + e + "' ";
        return "env " + out + command + " 2>&1";
    }

    // Another program's window, in front with the keyboard focus.
    void open_other_window() {
        std::vector<std::string> e = env;
        e.insert(e.end(), {"GDK_BACKEND=wayland", "NO_AT_BRIDGE=1"});
        const std::string log = (dir / "window.log").string();
        window = test_child::spawn({"/bin/sh", "-c", std::string("exec /usr/bin/python3 ") + TSN_FOCUS_WINDOW + " >" + log},
                                   e);
        ASSERT_TRUE(other_window_focused()) << "the other window did not take the focus";
    }
    // Whether the other window's last word is that it has the focus, within the patience.
    bool other_window_focused() { return focus_comes_to(dir / "window.log", "focused", kPatience); }

    void press(std::initializer_list<int> keys) {
        std::string command = std::string(TSN_FAKE_INPUT) + " key";
        for (int k : keys) command += " " + std::to_string(k);
        const std::string out = run(with_env(command) + "; echo status=$?");
        ASSERT_NE(out.find("status=0"), std::string::npos) << out;
    }

    // Our component in the shortcut daemon, named by the session token (Plasma 6: "token_" and
    // the token), and its actions.
    std::string component_infos(std::string* name = nullptr) {
        std::string infos;
        for (const std::string& component : {std::string("token_") + kToken, std::string(kToken)}) {
            infos = run(with_env("gdbus call --session -d org.kde.kglobalaccel -o /component/" + component +
                                 " -m org.kde.kglobalaccel.Component.allShortcutInfos"));
            if (name) *name = component;
            if (infos.find("UnknownObject") == std::string::npos) break;
        }
        return infos;
    }
    // The keys the shortcut daemon holds for an action of our component, as Qt key codes.
    std::string held_keys(const std::string& action) {
        const std::string infos = component_infos();
        const auto at = infos.find("('" + action + "', ");
        if (at == std::string::npos) return "no action in: " + infos;
        const auto open = infos.find('[', at), close = infos.find(']', open);
        return infos.substr(open + 1, close - open - 1);
    }

    std::unique_ptr<tsn::shortcuts::ShortcutRegistry> make_registry(const char* token, Events& to) {
        return std::make_unique<tsn::shortcuts::ShortcutRegistry>(
            std::shared_ptr<ps::Facility>(ps::make_portal_facility({bus, token})), to.emitter());
    }

    void start_app() {
        registry = make_registry(kToken, events);
        EXPECT_EQ(registry->register_global_shortcut("s1", "Ctrl+Alt+K"), std::nullopt);
        EXPECT_EQ(registry->register_global_shortcut("s2", "Ctrl+Alt+J"), std::nullopt);
    }

    // Both pads bound and held by the daemon; each key fires its pad while the other window has
    // the focus.
    void expect_both_fire() {
        auto one = events.wait(status("s1", "bound"), kPatience);
        auto two = events.wait(status("s2", "bound"), kPatience);
        ASSERT_TRUE(one && two);
        EXPECT_EQ(one->payload["trigger"], "Ctrl+Alt+K");
        EXPECT_EQ(held_keys("s1"), "201326667");  // Ctrl | Alt | Key_K
        EXPECT_EQ(held_keys("s2"), "201326666");  // Ctrl | Alt | Key_J
        ASSERT_TRUE(other_window_focused());
        press({kCtrl, kAlt, kJ});
        auto fired = events.wait(triggered("s2"), kPatience);
        ASSERT_TRUE(fired);
        EXPECT_EQ(fired->payload["shortcut"], "Ctrl+Alt+J");
        press({kCtrl, kAlt, kK});
        ASSERT_TRUE(events.wait(triggered("s1"), kPatience));
        EXPECT_TRUE(other_window_focused());
    }
};

TEST_F(KdeDesktop, APadsShortcutFiresWhileAnotherWindowHasFocusBeforeAndAfterARestart) {
    open_other_window();
    // Each start asks first whether the desktop opens shortcut sessions, as the app does.
    EXPECT_EQ(ps::portal_unavailable(bus), std::nullopt);
    start_app();
    expect_both_fire();
    // A new process: a new bus connection, the same installation token and so the same binding.
    registry.reset();
    EXPECT_EQ(ps::portal_unavailable(bus), std::nullopt);
    start_app();
    expect_both_fire();
    EXPECT_EQ(events.count("global-shortcut-triggered"), 4u);
    // The set went with the sessions where the portal passes it on at creation; otherwise the
    // first start's bind opened the desktop's settings, and the restart found the set held.
    std::ifstream opened(dir / "kde-desktop" / "opened");
    std::size_t opens = 0;
    for (std::string line; std::getline(opened, line);) ++opens;
    EXPECT_EQ(opens, portal_binds_at_creation() ? 0u : 1u);
}

// The desktop keeps a key with its action after the session ends, and claims a trigger it did not
// give: a key given to another pad in the app moves, one the user chose on the desktop stays, one
// held by another program is shown refused.
TEST_F(KdeDesktop, MovedShortcutsFollowTheirPadsChoicesOnTheDesktopStayAndForeignKeysAreRefused) {
    open_other_window();
    start_app();
    ASSERT_TRUE(events.wait(status("s1", "bound"), kPatience));
    ASSERT_TRUE(events.wait(status("s2", "bound"), kPatience));
    registry->unregister_all_shortcuts();
    registry->register_global_shortcut("s1", "Ctrl+Alt+L");
    registry->register_global_shortcut("s2", "Ctrl+Alt+K");
    auto moved = events.wait(status("s2", "bound"), kPatience);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->payload["trigger"], "Ctrl+Alt+K");
    ASSERT_TRUE(events.wait(status("s1", "bound"), kPatience));
    EXPECT_EQ(held_keys("s2"), "201326667");  // Ctrl | Alt | Key_K
    EXPECT_EQ(held_keys("s1"), "201326668");  // Ctrl | Alt | Key_L
    press({kCtrl, kAlt, kK});
    ASSERT_TRUE(events.wait(triggered("s2"), kPatience));

    // The user gives s1 another key in the desktop's settings: a restart keeps it.
    std::string component;
    component_infos(&component);
    run(with_env(std::string("gdbus call --session -d org.kde.kglobalaccel -o /kglobalaccel -m "
                             "org.kde.KGlobalAccel.setShortcut \"['") + component + "', 's1', '" + component +
                 "', \\\"Play a pad's sound (Ctrl+Alt+L)\\\"]\" '[201326669]' 4"));
    ASSERT_EQ(held_keys("s1"), "201326669");  // Ctrl | Alt | Key_M
    registry.reset();
    registry = make_registry(kToken, events);
    registry->register_global_shortcut("s1", "Ctrl+Alt+L");
    registry->register_global_shortcut("s2", "Ctrl+Alt+K");
    auto chosen = events.wait(status("s1", "bound"), kPatience);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->payload["trigger"], "Ctrl+Alt+M");
    press({kCtrl, kAlt, kM});
    ASSERT_TRUE(events.wait(triggered("s1"), kPatience));

    Events theirs;
    auto other = make_registry("tessarindo_other", theirs);
    other->register_global_shortcut("x", "Ctrl+Alt+K");
    auto refused = theirs.wait(status("x", "refused"), kPatience);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->payload["reason"], "the desktop holds no key for it (another shortcut may have it)");
}

// A key another program holds reaches no window of ours: the desktop's word that it was pressed,
// with the key and its holder, is told for the shortcut field. Our own pads' keys fire as ever
// and are not told as held elsewhere.
TEST_F(KdeDesktop, APressOfAKeyAnotherProgramHoldsIsToldWithItsHolder) {
    open_other_window();
    Events theirs;
    auto other = make_registry("tessarindo_other", theirs);
    other->register_global_shortcut("x", "Ctrl+Alt+L");
    ASSERT_TRUE(theirs.wait(status("x", "bound"), kPatience));
    start_app();
    ASSERT_TRUE(events.wait(status("s1", "bound"), kPatience));
    ASSERT_TRUE(other_window_focused());

    press({kCtrl, kAlt, kL});
    auto held = events.wait([](const Event& e) { return e.name == "global-shortcut-held-elsewhere"; }, kPatience);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->payload["shortcut"], "Ctrl+Alt+L");
    // The component as the desktop names it: the token, after "token_" on Plasma 6.
    const std::string holder = held->payload["holder"].get<std::string>();
    EXPECT_TRUE(holder == "tessarindo_other" || holder == "token_tessarindo_other") << holder;
    EXPECT_EQ(held->payload["action"], "Play a pad's sound (Ctrl+Alt+L)");
    ASSERT_TRUE(theirs.wait(triggered("x"), kPatience));

    press({kCtrl, kAlt, kK});
    ASSERT_TRUE(events.wait(triggered("s1"), kPatience));
    // Their registry hears of our key; ours heard of theirs alone.
    auto ours = theirs.wait([](const Event& e) { return e.name == "global-shortcut-held-elsewhere"; }, kPatience);
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->payload["shortcut"], "Ctrl+Alt+K");
    EXPECT_EQ(events.count("global-shortcut-held-elsewhere"), 1u);
    EXPECT_EQ(events.count("global-shortcut-triggered"), 1u);
}

}  // namespace
