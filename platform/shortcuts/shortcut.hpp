#pragma once
// Global keyboard shortcuts: the text form, its parsed identity, and the facility that grabs them
// system-wide.
//
// Text: modifiers and one key joined by "+", such as "Ctrl+Shift+K", "Alt+F5", "Cmd+Space" or
// "Ctrl+Minus". Names are matched without regard to case; "Control", "Option", "Super", "Meta" and
// "CommandOrControl" are accepted spellings. Two spellings of one combination parse to the same
// identity.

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

// Registers shortcuts with the system. Every call may come from any thread; handlers run on the
// facility's own thread.
class Facility {
public:
    virtual ~Facility() = default;
    // An empty optional on success, else the reason for the refusal.
    virtual std::optional<std::string> register_shortcut(const Shortcut& s, Handler handler) = 0;
    virtual std::optional<std::string> unregister(const Shortcut& s) = 0;
    virtual std::optional<std::string> unregister_all() = 0;
    virtual bool is_registered(const Shortcut& s) = 0;
};

// Grabs keys on the X display named by DISPLAY through a connection of its own. Without a
// display every registration is refused with a clear reason.
std::unique_ptr<Facility> make_x11_facility();

// In-process stand-in for tests.
class SimulatedFacility : public Facility {
public:
    std::optional<std::string> register_shortcut(const Shortcut& s, Handler handler) override;
    std::optional<std::string> unregister(const Shortcut& s) override;
    std::optional<std::string> unregister_all() override;
    bool is_registered(const Shortcut& s) override;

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
