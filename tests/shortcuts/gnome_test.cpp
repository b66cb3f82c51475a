// Shortcuts through a real GNOME desktop: gnome-shell headless, the desktop portal and GNOME's
// portal back end (scripts/gnome-desktop), keys pressed through mutter's remote desktop keyboard
// while another program's window has the focus. GNOME asks the user to confirm new shortcuts in a
// dialog of its own: the test answers it from the keyboard, as a user would (Alt+A, "Add").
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

constexpr const char* kToken = "tessarindo_gnometest";
// Linux key codes.
constexpr int kEsc = 1, kCtrl = 29, kAlt = 56, kA = 30, kJ = 36, kK = 37;
constexpr auto kPatience = 60s;  // the desktop under a loaded machine

class GnomeDesktop : public ::testing::Test {
protected:
    fs::path dir;
    std::vector<std::string> env;  // the desktop's, "NAME=value"
    std::string bus, keyboard;
    pid_t window = -1;
    Events events;
    std::unique_ptr<tsn::shortcuts::ShortcutRegistry> registry;

    void SetUp() override {
        for (const char* p : {"/usr/bin/gnome-shell", "/usr/libexec/xdg-desktop-portal-gnome",
                              "/usr/libexec/gnome-control-center-global-shortcuts-provider",
                              "/usr/libexec/xdg-desktop-portal"})
            if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
        std::ifstream portal("/usr/share/xdg-desktop-portal/portals/gnome.portal");
        const std::string text{std::istreambuf_iterator<char>(portal), {}};
        if (text.find("org.freedesktop.impl.portal.GlobalShortcuts") == std::string::npos)
            GTEST_SKIP() << "this GNOME's portal back end has no global shortcuts";
        char tmpl[] = "/tmp/tsn-gnome.XXXXXX";
        dir = ::mkdtemp(tmpl);
        install_desktop_file();
        env = exports_of(run(std::string(TSN_GNOME_DESKTOP) + " start " + dir.string()));
        bus = value_of(env, "DBUS_SESSION_BUS_ADDRESS");
        keyboard = value_of(env, "TSN_GNOME_KEYBOARD");
        ASSERT_FALSE(bus.empty()) << "the desktop did not start";
        ASSERT_FALSE(keyboard.empty());
    }

    void TearDown() override {
        registry.reset();
        test_child::end(window);
        if (dir.empty()) return;
        run(std::string(TSN_GNOME_DESKTOP) + " stop " + dir.string());
        fs::remove_all(dir);
    }

    // The app as a package installs it: the portal names an app by its desktop file, whose
    // program must exist.
    void install_desktop_file() {
        const fs::path apps = dir / "gnome-desktop" / "data" / "applications";
        fs::create_directories(apps);
        std::ifstream in(TSN_DESKTOP_FILE);
        std::ofstream out(apps / "com.tessarindo.app.desktop");
        for (std::string line; std::getline(in, line);)
            out << (line.rfind("Exec=", 0) == 0 ? "Exec=" + fs::read_symlink("/proc/self/exe").string() : line)
                << "\n";
    }

    std::string with_env(const std::string& command) {
        std::string out;
        for (const auto& e : env) out += "'" + e + "' ";
        return "env " + out + command + " 2>&1";
    }

    void press(std::initializer_list<int> keys) {
        std::string command = std::string("/usr/bin/python3 ") + TSN_GNOME_KEYBOARD + " press " + keyboard;
        for (int k : keys) command += " " + std::to_string(k);
        const std::string out = run(command + " 2>&1; echo status=$?");
        ASSERT_NE(out.find("status=0"), std::string::npos) << out;
    }

    bool other_window_is(const std::string& state) { return focus_comes_to(dir / "window.log", state, kPatience); }

    // The shell starts in its overview; Escape leaves it. Then another program's window takes
    // the focus.
    void open_other_window() {
        press({kEsc});
        std::vector<std::string> e = env;
        e.insert(e.end(), {"GDK_BACKEND=wayland", "NO_AT_BRIDGE=1"});
        const std::string log = (dir / "window.log").string();
        window = test_child::spawn({"/bin/sh", "-c", std::string("exec /usr/bin/python3 ") + TSN_FOCUS_WINDOW + " >" + log},
                                   e);
        ASSERT_TRUE(other_window_is("focused")) << "the other window did not take the focus";
    }

    void start_app() {
        registry = std::make_unique<tsn::shortcuts::ShortcutRegistry>(
            std::shared_ptr<ps::Facility>(ps::make_portal_facility({bus, kToken})), events.emitter());
        EXPECT_EQ(registry->register_global_shortcut("s1", "Ctrl+Alt+K"), std::nullopt);
        EXPECT_EQ(registry->register_global_shortcut("s2", "Ctrl+Alt+J"), std::nullopt);
    }

    // The desktop's dialog takes the focus from the other window; Alt+A presses its "Add".
    void confirm_in_dialog() {
        ASSERT_TRUE(other_window_is("unfocused")) << "no dialog came";
        press({kAlt, kA});
    }

    void expect_both_fire() {
        auto one = events.wait(status("s1", "bound"), kPatience);
        auto two = events.wait(status("s2", "bound"), kPatience);
        ASSERT_TRUE(one && two);
        EXPECT_EQ(one->payload["trigger"], "Ctrl+Alt+K");
        EXPECT_EQ(two->payload["trigger"], "Ctrl+Alt+J");
        ASSERT_TRUE(other_window_is("focused"));
        press({kCtrl, kAlt, kJ});
        auto fired = events.wait(triggered("s2"), kPatience);
        ASSERT_TRUE(fired);
        EXPECT_EQ(fired->payload["shortcut"], "Ctrl+Alt+J");
        press({kCtrl, kAlt, kK});
        ASSERT_TRUE(events.wait(triggered("s1"), kPatience));
        EXPECT_EQ(last_focus(dir / "window.log"), "focused");
    }
};

TEST_F(GnomeDesktop, APadsShortcutFiresWhileAnotherWindowHasFocusBeforeAndAfterARestart) {
    open_other_window();
    EXPECT_EQ(ps::portal_unavailable(bus), std::nullopt);
    start_app();
    confirm_in_dialog();
    expect_both_fire();
    // A new process: a new bus connection, the same installation token; the desktop kept the
    // set the user added and asks nothing.
    registry.reset();
    EXPECT_EQ(ps::portal_unavailable(bus), std::nullopt);
    start_app();
    expect_both_fire();
    EXPECT_EQ(events.count("global-shortcut-triggered"), 4u);
}

}  // namespace
