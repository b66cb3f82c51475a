#pragma once
// Global keyboard shortcuts: the text form, its parsed identity, and the facility that grabs them
// system-wide.
//
// Text: modifiers and one key joined by "+", such as "Ctrl+Shift+K", "Alt+F5", "Cmd+Space" or
// "Ctrl+Minus". Names are matched without regard to case; "Control", "Option", "Super", "Meta" and
// "CommandOrControl" are accepted spellings. Two spellings of one combination parse to the same
// identity.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tsn::platform::shortcuts {

enum Modifier : std::uint32_t {
    kShift = 1u << 0,
    kCtrl = 1u << 1,
    kAlt = 1u << 2,
    kSuper = 1u << 3,
};

struct Shortcut {
    std::uint32_t modifiers = 0;
    std::uint32_t keysym = 0;  // X keysym of the unshifted key

    // A number that names the combination: the same for every spelling.
    std::uint64_t id() const { return (static_cast<std::uint64_t>(modifiers) << 32) | keysym; }
    bool operator==(const Shortcut&) const = default;
};

// The shortcut, or the reason it is not one.
std::variant<Shortcut, std::string> parse(std::string_view text);

enum class ShortcutState { Pressed, Released };
using Handler = std::function<void(ShortcutState)>;

// How a registration names itself to the system: `id` stays the same across runs (the registry
// uses the sound id), `description` is what a desktop shows the user beside the trigger.
struct Label {
    std::string id;
    std::string description;
};

// What the system finally made of a registration, for facilities that settle them later: a
// desktop portal binds asynchronously, may ask the user, assign another trigger or refuse.
struct Settled {
    enum class Kind { Bound, Refused, Lost, Limited };
    Shortcut shortcut;
    std::string id;
    Kind kind = Kind::Bound;
    std::string trigger;  // Bound: the trigger in the desktop's own words
    std::string reason;   // Refused, Lost and Limited (why it is not system-wide)
};
using SettledListener = std::function<void(const Settled&)>;

// A press of a key the desktop gives another program (its shortcut daemon took it before any
// window saw it), where the desktop tells such presses.
struct HeldKey {
    std::string shortcut;  // in the text form above; empty where the daemon's key has none
    std::string holder;    // the program, as the desktop names it
    std::string action;    // what the key does there
};
using HeldKeyListener = std::function<void(const HeldKey&)>;

// Registers shortcuts with the system. Every call may come from any thread; handlers run on the
// facility's own thread.
class Facility {
public:
    virtual ~Facility() = default;
    // An empty optional on success, else the reason for the refusal. A facility that settles
    // later accepts every valid combination here and reports the outcome to its listener.
    virtual std::optional<std::string> register_shortcut(const Shortcut& s, Handler handler,
                                                         const Label& label = {}) = 0;
    virtual std::optional<std::string> unregister(const Shortcut& s) = 0;
    virtual std::optional<std::string> unregister_all() = 0;
    virtual bool is_registered(const Shortcut& s) = 0;
    // Called on the facility's thread; facilities that settle at once never call it.
    virtual void set_listener(SettledListener) {}
    // Whether registrations are settled later, through the listener.
    virtual bool settles_later() const { return false; }
    // Called on the facility's thread for each press of a key another program holds; facilities
    // that cannot tell never call it. An empty listener stops it.
    virtual void watch_held_keys(HeldKeyListener) {}
    // For the log: "X11", "desktop portal".
    virtual std::string name() const = 0;
    // Why no registration here fires while other programs' windows have focus, where that is so
    // for all of them (a desktop without a global-shortcut service).
    virtual std::optional<std::string> not_system_wide() const { return std::nullopt; }
};

// Grabs keys on the X display named by DISPLAY through a connection of its own. Without a
// display every registration is refused with a clear reason.
std::unique_ptr<Facility> make_x11_facility();

struct PortalSettings {
    std::string bus_address;  // empty: the session bus
    // Names every session of this installation, so that the desktop keeps one set of shortcuts
    // (and the user's changes to it) across rebinding and restarts. Letters, digits and "_";
    // anything else (or nothing) gives each session a token of its own.
    std::string session_token;
    // How long a request may go unanswered before its shortcuts count as refused.
    std::chrono::milliseconds answer_deadline = std::chrono::seconds(25);
};

// Whether `token` can name the desktop's shortcut sessions: 1 to 64 letters, digits and "_".
bool valid_session_token(std::string_view token);

// The "org.freedesktop.portal.GlobalShortcuts" interface of the desktop portal. Triggers follow
// the freedesktop shortcuts form ("CTRL+SHIFT+k"); changes are gathered for a moment and offered
// as one set in a fresh portal session, when it is created and, where the desktop did not take
// them then, in a bind. Where the desktop's shortcut daemon can be asked (kglobalaccel), only the
// shortcuts it holds a key for count as bound.
std::unique_ptr<Facility> make_portal_facility(const PortalSettings& settings = {});

// Whether the portal on that bus offers global shortcuts; else why not.
std::optional<std::string> portal_unavailable(const std::string& bus_address = {});

// Registers through `inner` (accepts every valid combination where there is none) and says of
// each that it is not system-wide, and why.
std::unique_ptr<Facility> make_limited_facility(std::unique_ptr<Facility> inner, std::string why);

// Told once, from any thread, the route a desktop facility settled on, for the log.
using RouteListener = std::function<void(const std::string& route)>;

// The facility of this desktop: X11 on an X11 session; on Wayland the portal where it opens
// shortcut sessions, else none that works system-wide (X11 under XWayland, which fires only while
// an X11 window has focus). On Wayland the portal is asked on a thread of its own: registrations
// are taken at once and settled through the listener once the route is known.
std::unique_ptr<Facility> make_desktop_facility(RouteListener route, const std::string& session_token = {});

// The text form of a key code of KDE's shortcut daemon (Qt's: modifier bits and a key), or empty
// where the key has no name here.
std::string text_of_accel_key(int key);

// A desktop's description of a trigger in the text form where it holds a GTK accelerator, as
// GNOME's portal writes it inside a sentence ("Press <Control><Alt>k" gives "Ctrl+Alt+K");
// otherwise the description as it is.
std::string text_of_trigger_description(const std::string& description);

// The freedesktop shortcuts form of a combination: modifiers "SHIFT", "CTRL", "ALT", "LOGO" and
// the key's keysym name, joined by "+".
std::string portal_trigger(const Shortcut& s);

// In-process stand-in for tests.
class SimulatedFacility : public Facility {
public:
    std::optional<std::string> register_shortcut(const Shortcut& s, Handler handler,
                                                 const Label& label = {}) override;
    std::optional<std::string> unregister(const Shortcut& s) override;
    std::optional<std::string> unregister_all() override;
    bool is_registered(const Shortcut& s) override;
    std::string name() const override { return "simulated"; }

    // Another program holds this combination: registering it is refused.
    void hold_elsewhere(const Shortcut& s);
    // Delivers a key event; false when nothing is registered for it.
    bool deliver(const Shortcut& s, ShortcutState state);
    int registration_calls() const;

private:
    struct State;
    std::shared_ptr<State> state_ = make_state();
    static std::shared_ptr<State> make_state();
};

}  // namespace tsn::platform::shortcuts
