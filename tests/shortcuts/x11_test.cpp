// Real grabs on a private Xvfb display, pressed with xdotool.
#include <gtest/gtest.h>

#include "application/shortcuts/commands.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

// Passed to posix_spawn so that Xvfb inherits this process's environment.
extern char** environ;

namespace ps = tsn::platform::shortcuts;

namespace {

// One Xvfb server serves the whole suite. An empty display_ is the sign that it did not start, and
// SetUp then skips each test. DISPLAY is set to the private server, which is how both the facility
// and xdotool reach it.
class Xvfb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/xdotool", X_OK) != 0) return;
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The pipe's write end becomes descriptor 3 in the child. With -displayfd 3 the server
        // picks a free display itself and writes its number and a newline there once it is ready,
        // so no fixed number or delay is needed.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        char* argv[] = {const_cast<char*>("Xvfb"), const_cast<char*>("-displayfd"), const_cast<char*>("3"),
                        const_cast<char*>("-nolisten"), const_cast<char*>("tcp"), const_cast<char*>("-noreset"), const_cast<char*>("-screen"),
                        const_cast<char*>("0"), const_cast<char*>("640x480x24"), nullptr};
        if (posix_spawn(&pid_, "/usr/bin/Xvfb", &actions, nullptr, argv, environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its write end, or the read below would never see end of file if
        // Xvfb exits without writing a number.
        close(fds[1]);
        std::string number;
        char c;
        while (pid_ && read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        close(fds[0]);
        if (number.empty()) return;
        // For example, "99" read from the pipe becomes ":99".
        display_ = ":" + number;
        setenv("DISPLAY", display_.c_str(), 1);
    }
    static void TearDownTestSuite() {
        // The check matters: kill with pid 0 would signal the test's own process group.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    void SetUp() override {
        if (display_.empty()) GTEST_SKIP() << "Xvfb or xdotool is not installed";
    }
    static void press(const char* keys) {
        const std::string cmd = std::string("xdotool key ") + keys;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    static inline pid_t pid_ = 0;
    static inline std::string display_;
};

// Polls up to 200 times at 10 ms, about two seconds, then checks once more after the last sleep.
template <class F>
bool eventually(F&& f) {
    for (int i = 0; i < 200; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

TEST_F(Xvfb, PressTriggersExactlyOnce) {
    auto facility = ps::make_x11_facility();
    std::atomic<int> triggered{0};
    std::string sound;
    tsn::shortcuts::ShortcutRegistry registry(*facility, [&](const std::string& e, const tsn::json::Value& p) {
        if (e == "global-shortcut-triggered") {
            // Stored before the counter goes up, so a test that has seen the new count also sees
            // the finished string.
            sound = p["soundId"];
            ++triggered;
        }
    });
    ASSERT_FALSE(registry.register_global_shortcut("pad-7", "Ctrl+Alt+K"));
    press("ctrl+alt+k");
    ASSERT_TRUE(eventually([&] { return triggered.load() >= 1; }));
    // Leaves time for an unwanted second trigger to arrive before the exact count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(triggered.load(), 1);
    EXPECT_EQ(sound, "pad-7");

    // NumLock on does not hide the combination.
    press("Num_Lock");
    // X11 counts NumLock as a modifier and matches a grab's modifiers exactly, so a grab for
    // Ctrl+Alt alone would miss this press.
    press("ctrl+alt+k");
    press("Num_Lock");
    EXPECT_TRUE(eventually([&] { return triggered.load() == 2; }));

    // Off: the grab goes away and presses reach nobody.
    ASSERT_FALSE(registry.set_global_hotkeys_enabled(false));
    press("ctrl+alt+k");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(triggered.load(), 2);
}

TEST_F(Xvfb, ComboHeldByAnotherClientIsRefused) {
    Display* other = XOpenDisplay(display_.c_str());
    ASSERT_NE(other, nullptr);
    const KeyCode code = XKeysymToKeycode(other, XK_J);
    XGrabKey(other, code, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    // XGrabKey is only queued; XSync sends it and waits until the server has handled it, so the
    // combination is taken before the registry tries.
    XSync(other, False);

    auto facility = ps::make_x11_facility();
    tsn::shortcuts::ShortcutRegistry registry(*facility, nullptr);
    EXPECT_EQ(registry.register_global_shortcut("pad", "Ctrl+Alt+J").value_or(""),
              "Failed to register shortcut: the combination is held by another application");
    EXPECT_TRUE(registry.registrations().empty());
    EXPECT_FALSE(registry.shortcut_registrable("Ctrl+Alt+J"));
    // Closing the connection makes the server drop this client's grabs, but not necessarily at
    // once, hence the polling below.
    XCloseDisplay(other);
    // Once the other client is gone the combination is free.
    EXPECT_TRUE(eventually([&] { return registry.shortcut_registrable("Ctrl+Alt+J"); }));
}

// A plain TEST, so it runs even where Xvfb is not installed.
TEST(X11Facility, NoDisplayIsAClearRefusal) {
    const char* saved = std::getenv("DISPLAY");
    const std::string keep = saved ? saved : "";
    unsetenv("DISPLAY");
    auto facility = ps::make_x11_facility();
    tsn::shortcuts::ShortcutRegistry registry(*facility, nullptr);
    // Creating the facility without a display succeeds; the refusal appears as the error text of
    // the first registration.
    EXPECT_EQ(registry.register_global_shortcut("pad", "Ctrl+K").value_or(""),
              "Failed to register shortcut: global shortcuts need an X11 display (DISPLAY is not set)");
    if (!keep.empty()) setenv("DISPLAY", keep.c_str(), 1);
}

}  // namespace
