// Global shortcuts grabbed on the root window of the X display, through a connection of our own
// served by one thread. Requests from other threads are queued to that thread and waited for, so
// no caller ever touches the connection and the GTK main loop is never needed.
#include "platform/shortcuts/shortcut.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace tsn::platform::shortcuts {
namespace {

// The X error handler is process-wide; it is installed only around our own grabs and passes
// errors of other connections on.
std::mutex g_trap_mu;
// The display whose errors are being trapped, null outside grab() and ungrab(). It shares the
// process-wide state with the two variables below, so a trap is set up and taken down only while
// g_trap_mu is held.
Display* g_trap_display = nullptr;
int g_trap_error = 0;
XErrorHandler g_previous_handler = nullptr;

// Keeps only the first error on the trapped display, because one combination takes four grabs and
// each can fail. Errors on other displays go to the handler that was installed before.
int trap_handler(Display* d, XErrorEvent* e) {
    if (d == g_trap_display) {
        if (!g_trap_error) g_trap_error = e->error_code;
        return 0;
    }
    return g_previous_handler ? g_previous_handler(d, e) : 0;
}

// While thread_ runs, the connection and grabs_ belong to it, and the public methods reach them
// through call(). A null display_ means there is no thread to serve a call, so those methods test
// it first.
class X11Facility final : public Facility {
public:
    X11Facility() {
        const char* name = std::getenv("DISPLAY");
        if (!name || !*name) {
            unavailable_ = "global shortcuts need an X11 display (DISPLAY is not set)";
            return;
        }
        display_ = XOpenDisplay(nullptr);
        if (!display_) {
            unavailable_ = std::string("cannot open the X display ") + name;
            return;
        }
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        root_ = DefaultRootWindow(display_);
        Bool supported = False;
        // With detectable auto-repeat a held key sends repeated presses without a release between
        // them. Otherwise each repeat would clear and set Grab::down, and the handler would see a
        // stream of presses and releases.
        XkbSetDetectableAutoRepeat(display_, True, &supported);
        numlock_mask_ = find_numlock_mask();
        // Started last, because run() uses the display, the eventfd and the NumLock mask at once.
        thread_ = std::thread([this] { run(); });
    }

    ~X11Facility() override {
        if (!display_) return;
        // Stopping travels through the queue, so requests posted earlier are still served and the
        // write wakes the poll. The connection and eventfd are closed only after the join, since
        // the loop uses both. The join also means that a handler must not destroy the facility.
        post([this] {
            stop_ = true;
        });
        thread_.join();
        XCloseDisplay(display_);
        close(wake_);
    }

    std::string name() const override { return "X11"; }

    std::optional<std::string> register_shortcut(const Shortcut& s, Handler handler, const Label& = {}) override {
        if (!display_) return unavailable_;
        return call([&]() -> std::optional<std::string> {
            if (grabs_.count(s.id())) return std::string("the combination is already registered");
            const KeyCode code = XKeysymToKeycode(display_, s.keysym);
            if (code == 0) return std::string("this keyboard has no key for the combination");
            // The entry is stored only once the server has granted the grab, so grabs_ never lists
            // a refused combination.
            if (auto err = grab(code, x_mask(s.modifiers))) return err;
            grabs_[s.id()] = Grab{code, x_mask(s.modifiers), std::move(handler), false};
            return std::nullopt;
        });
    }

    std::optional<std::string> unregister(const Shortcut& s) override {
        if (!display_) return unavailable_;
        return call([&]() -> std::optional<std::string> {
            auto it = grabs_.find(s.id());
            if (it == grabs_.end()) return std::string("the combination is not registered");
            ungrab(it->second.code, it->second.mask);
            grabs_.erase(it);
            return std::nullopt;
        });
    }

    std::optional<std::string> unregister_all() override {
        if (!display_) return std::nullopt;
        return call([&]() -> std::optional<std::string> {
            for (const auto& [id, g] : grabs_) ungrab(g.code, g.mask);
            grabs_.clear();
            return std::nullopt;
        });
    }

    bool is_registered(const Shortcut& s) override {
        if (!display_) return false;
        // call() carries only an optional text, so an empty result stands for "registered" and the
        // placeholder "no" for the opposite.
        return call([&]() -> std::optional<std::string> {
                   return grabs_.count(s.id()) ? std::nullopt : std::optional<std::string>("no");
               }) == std::nullopt;
    }

private:
    // Code and mask are kept as they were grabbed, so that ungrab() names the same key even if the
    // keyboard mapping has changed since. `down` is true from the first press to its release.
    struct Grab {
        KeyCode code;
        unsigned mask;
        Handler handler;
        bool down;
    };

    // Translates our modifier bits to X's, which differ: Ctrl+Shift is 2 | 1 = 3 here and
    // ControlMask | ShiftMask = 4 | 1 = 5 there.
    unsigned x_mask(std::uint32_t m) const {
        unsigned mask = 0;
        if (m & kShift) mask |= ShiftMask;
        if (m & kCtrl) mask |= ControlMask;
        if (m & kAlt) mask |= Mod1Mask;
        if (m & kSuper) mask |= Mod4Mask;
        return mask;
    }

    unsigned find_numlock_mask() {
        unsigned mask = Mod2Mask;
        XModifierKeymap* map = XGetModifierMapping(display_);
        if (!map) return mask;
        const KeyCode numlock = XKeysymToKeycode(display_, XK_Num_Lock);
        // The map is a flat table of eight rows, one per modifier, with max_keypermod key codes
        // each. NumLock found in row 4 gives 1 << 4 = 16, which is Mod2Mask. Unused slots hold 0,
        // hence the test that numlock is not 0.
        for (int m = 0; m < 8; ++m)
            for (int k = 0; k < map->max_keypermod; ++k)
                if (numlock && map->modifiermap[m * map->max_keypermod + k] == numlock) mask = 1u << m;
        XFreeModifiermap(map);
        return mask;
    }

    // The same combination with CapsLock and NumLock on or off.
    template <class F>
    void for_lock_variants(F&& f) const {
        // The server matches a grab's modifiers exactly, so a lock that is on would hide the
        // shortcut. With NumLock on Mod2, Ctrl (4) is grabbed as 4, 6, 20 and 22.
        const unsigned variants[] = {0u, static_cast<unsigned>(LockMask), numlock_mask_,
                                     static_cast<unsigned>(LockMask) | numlock_mask_};
        for (unsigned v : variants) f(v);
    }

    std::optional<std::string> grab(KeyCode code, unsigned mask) {
        int error = 0;
        {
            std::lock_guard lock(g_trap_mu);
            g_trap_display = display_;
            g_trap_error = 0;
            g_previous_handler = XSetErrorHandler(trap_handler);
            for_lock_variants([&](unsigned v) {
                XGrabKey(display_, code, mask | v, root_, False, GrabModeAsync, GrabModeAsync);
            });
            // XGrabKey only queues a request and errors arrive later. The sync waits until the
            // server has answered all four, so their errors reach trap_handler before the previous
            // handler returns.
            XSync(display_, False);
            error = g_trap_error;
            XSetErrorHandler(g_previous_handler);
            g_trap_display = nullptr;
        }
        if (!error) return std::nullopt;
        // Some of the four variants may have been granted before one failed, so all are released.
        // This must stay outside the block above: ungrab() locks g_trap_mu again, and that mutex
        // is not recursive.
        ungrab(code, mask);
        if (error == BadAccess) return std::string("the combination is held by another application");
        return "the X server refused the combination (error " + std::to_string(error) + ")";
    }

    // Errors are trapped here too but not reported, so a failed release cannot reach the process's
    // own handler.
    void ungrab(KeyCode code, unsigned mask) {
        std::lock_guard lock(g_trap_mu);
        g_trap_display = display_;
        g_previous_handler = XSetErrorHandler(trap_handler);
        for_lock_variants([&](unsigned v) { XUngrabKey(display_, code, mask | v, root_); });
        XSync(display_, False);
        XSetErrorHandler(g_previous_handler);
        g_trap_display = nullptr;
    }

    // The task is queued before the eventfd is written, so a woken thread finds it.
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(queue_mu_);
            queue_.push_back(std::move(task));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
    }

    // Runs `body` on the facility thread and waits for its result, which is why callers may
    // capture their locals by reference. A handler that registers or unregisters is already on
    // that thread and runs the body directly; waiting would block the thread on itself.
    std::optional<std::string> call(std::function<std::optional<std::string>()> body) {
        if (std::this_thread::get_id() == thread_.get_id()) return body();
        std::promise<std::optional<std::string>> done;
        auto result = done.get_future();
        post([&] { done.set_value(body()); });
        return result.get();
    }

    void dispatch(const XKeyEvent& e, ShortcutState state) {
        // Leaves the lock bits out of the comparison: Ctrl with NumLock on Mod2 reports 4 | 16 =
        // 20, and 20 & relevant is 4, the stored mask.
        const unsigned relevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
        for (auto& [id, g] : grabs_) {
            if (g.code != e.keycode) continue;
            // Held keys repeat presses; only the first press and the release count. The release
            // may come after the modifiers were let go, so it matches the key that went down.
            if (state == ShortcutState::Pressed) {
                if ((e.state & relevant) != g.mask || g.down) continue;
                g.down = true;
            } else {
                if (!g.down) continue;
                g.down = false;
            }
            // The handler may unregister its own shortcut, which erases `g`. The copy keeps the
            // function alive during the call, and the return avoids stepping on from an erased
            // entry.
            Handler h = g.handler;
            h(state);
            return;
        }
    }

    void run() {
        const int xfd = ConnectionNumber(display_);
        while (!stop_) {
            while (XPending(display_)) {
                XEvent ev;
                XNextEvent(display_, &ev);
                if (ev.type == KeyPress) dispatch(ev.xkey, ShortcutState::Pressed);
                else if (ev.type == KeyRelease) dispatch(ev.xkey, ShortcutState::Released);
            }
            // Tasks are taken out under the lock and run without it, so other threads can post
            // meanwhile.
            std::deque<std::function<void()>> tasks;
            {
                std::lock_guard lock(queue_mu_);
                tasks.swap(queue_);
            }
            for (auto& t : tasks) t();
            if (stop_) break;
            XFlush(display_);
            pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_, POLLIN, 0}};
            // Sleeps until the server or a post wakes it. The one-second limit brings the loop
            // back to XPending for events that an XSync inside a task has already read into Xlib's
            // queue, where the socket no longer shows them.
            poll(fds, 2, 1000);
            if (fds[1].revents & POLLIN) {
                std::uint64_t n;
                // One read resets the counter however many posts raised it, which is enough
                // because the next round takes the whole queue.
                [[maybe_unused]] auto r = read(wake_, &n, sizeof n);
            }
        }
    }

    Display* display_ = nullptr;
    Window root_ = 0;
    int wake_ = -1;
    unsigned numlock_mask_ = Mod2Mask;
    std::string unavailable_;
    std::thread thread_;
    std::mutex queue_mu_;
    std::deque<std::function<void()>> queue_;
    std::atomic<bool> stop_{false};
    std::map<std::uint64_t, Grab> grabs_;  // used on the facility thread only
};

}  // namespace

std::unique_ptr<Facility> make_x11_facility() { return std::make_unique<X11Facility>(); }

}  // namespace tsn::platform::shortcuts
