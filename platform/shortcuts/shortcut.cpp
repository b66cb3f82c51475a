/*
 * Turns shortcut text such as "Ctrl+Shift+A" into modifier bits plus an X11 keysym, and provides
 * two facilities that hold registered shortcuts. Parsing splits the text at plus signs, treats the
 * last token as the key and the tokens before it as modifiers, and returns either a Shortcut or an
 * error message. Both facilities identify a combination by its id() and report failure as a
 * message, with an empty optional meaning success. The simulated one keeps handlers in memory
 * behind a mutex and runs them on request. The limited one forwards to an inner facility, or
 * merely records combinations when there is none, and in both cases carries a reason why shortcuts
 * are not system-wide.
 */
#include "platform/shortcuts/shortcut.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace tsn::platform::shortcuts {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // Going through unsigned char matters: std::tolower is undefined for negative values, which
    // bytes above 127 become where char is signed.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Expects a lower-case name. Several spellings share one bit, so parse can catch "Ctrl+Control+A"
// as a repeat. "commandorcontrol" gives kCtrl here, while plain "command" gives kSuper.
std::optional<std::uint32_t> modifier_of(const std::string& name) {
    static const std::map<std::string, std::uint32_t> table = {
        {"ctrl", kCtrl},       {"control", kCtrl},    {"commandorcontrol", kCtrl}, {"cmdorctrl", kCtrl},
        {"alt", kAlt},         {"option", kAlt},      {"shift", kShift},           {"cmd", kSuper},
        {"command", kSuper},   {"super", kSuper},     {"meta", kSuper},            {"win", kSuper},
    };
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// Expects a lower-case name and tries the forms in turn: single character, function key,
// KeyboardEvent code, then the table of names. An empty optional means the name is unknown.
std::optional<std::uint32_t> keysym_of(const std::string& name) {
    if (name.size() == 1) {
        const unsigned char c = static_cast<unsigned char>(name[0]);
        // Letters give the lower-case keysym even when Shift is among the modifiers; Shift is
        // carried only in the modifier bits.
        if (c >= 'a' && c <= 'z') return XK_a + (c - 'a');
        if (c >= '0' && c <= '9') return XK_0 + (c - '0');
        static const std::map<char, std::uint32_t> punct = {
            {'-', XK_minus},     {'=', XK_equal},        {',', XK_comma},      {'.', XK_period},
            {'/', XK_slash},     {';', XK_semicolon},    {'\'', XK_apostrophe}, {'`', XK_grave},
            {'[', XK_bracketleft}, {']', XK_bracketright}, {'\\', XK_backslash}, {'+', XK_plus},
        };
        auto it = punct.find(static_cast<char>(c));
        if (it != punct.end()) return it->second;
        return std::nullopt;
    }
    // Nine digits at most: a longer run is no key and would overflow the number.
    if (name.size() >= 2 && name.size() <= 10 && name[0] == 'f' && std::all_of(name.begin() + 1, name.end(), ::isdigit)) {
        const int n = std::stoi(name.substr(1));
        // The F keysyms are consecutive, so "f12" becomes XK_F1 + 11. "f0" and "f25" fall outside
        // the range and are refused.
        if (n >= 1 && n <= 24) return XK_F1 + static_cast<std::uint32_t>(n - 1);
        return std::nullopt;
    }
    // KeyboardEvent code forms: "KeyQ", "Digit2", "Numpad4".
    if (name.size() == 4 && name.starts_with("key") && std::isalpha(static_cast<unsigned char>(name[3])))
        return XK_a + static_cast<std::uint32_t>(name[3] - 'a');
    if (name.size() == 6 && name.starts_with("digit") && std::isdigit(static_cast<unsigned char>(name[5])))
        return XK_0 + static_cast<std::uint32_t>(name[5] - '0');
    // Keypad digits have their own keysyms, so "Numpad4" and "4" are different shortcuts.
    if (name.size() == 7 && name.starts_with("numpad") && std::isdigit(static_cast<unsigned char>(name[6])))
        return XK_KP_0 + static_cast<std::uint32_t>(name[6] - '0');
    static const std::map<std::string, std::uint32_t> named = {
        {"space", XK_space},
        {"enter", XK_Return},
        {"return", XK_Return},
        {"tab", XK_Tab},
        {"escape", XK_Escape},
        {"esc", XK_Escape},
        {"backspace", XK_BackSpace},
        {"delete", XK_Delete},
        {"del", XK_Delete},
        {"insert", XK_Insert},
        {"home", XK_Home},
        {"end", XK_End},
        {"pageup", XK_Prior},
        {"pagedown", XK_Next},
        {"arrowup", XK_Up},
        {"up", XK_Up},
        {"arrowdown", XK_Down},
        {"down", XK_Down},
        {"arrowleft", XK_Left},
        {"left", XK_Left},
        {"arrowright", XK_Right},
        {"right", XK_Right},
        {"minus", XK_minus},
        {"equal", XK_equal},
        {"plus", XK_plus},
        {"comma", XK_comma},
        {"period", XK_period},
        {"slash", XK_slash},
        {"backslash", XK_backslash},
        {"intlbackslash", XK_less},
        {"semicolon", XK_semicolon},
        {"quote", XK_apostrophe},
        {"backquote", XK_grave},
        {"bracketleft", XK_bracketleft},
        {"bracketright", XK_bracketright},
        {"numpadadd", XK_KP_Add},
        {"numpadsubtract", XK_KP_Subtract},
        {"numpadmultiply", XK_KP_Multiply},
        {"numpaddivide", XK_KP_Divide},
        {"numpaddecimal", XK_KP_Decimal},
        {"numpadenter", XK_KP_Enter},
        {"printscreen", XK_Print},
        {"scrolllock", XK_Scroll_Lock},
        {"pause", XK_Pause},
        {"mediaplaypause", XF86XK_AudioPlay},
        {"mediastop", XF86XK_AudioStop},
        {"mediatracknext", XF86XK_AudioNext},
        {"mediatrackprevious", XF86XK_AudioPrev},
        {"audiovolumeup", XF86XK_AudioRaiseVolume},
        {"audiovolumedown", XF86XK_AudioLowerVolume},
        {"audiovolumemute", XF86XK_AudioMute},
    };
    auto it = named.find(name);
    if (it == named.end()) return std::nullopt;
    return it->second;
}

}  // namespace

// Returns the message alternative at the first problem found. Messages quote the token as the user
// typed it; only the lookups use the lower-case copy.
std::variant<Shortcut, std::string> parse(std::string_view text) {
    if (text.empty()) return std::string("empty shortcut");
    std::vector<std::string> tokens;
    std::size_t start = 0;
    for (;;) {
        // A trailing "+" names the plus key ("Ctrl++").
        std::size_t plus = text.find('+', start);
        // For "Ctrl++" the first pass stores "Ctrl" and moves start to 5; the next plus is at 5
        // and is the last character, so it becomes the key. This test must come before the split
        // below, which would take that plus for a separator.
        if (plus == start && plus + 1 == text.size()) {
            tokens.emplace_back("+");
            break;
        }
        if (plus == std::string_view::npos) {
            tokens.emplace_back(text.substr(start));
            break;
        }
        tokens.emplace_back(text.substr(start, plus - start));
        start = plus + 1;
        // Catches "Ctrl+": after the split, start equals the length and no key follows.
        if (start == text.size()) return std::string("missing key after '+'");
    }
    Shortcut s;
    // Stops before the last token, which is the key. An empty token in the middle, as in
    // "Ctrl++A", is refused here as an unknown modifier.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        const std::string name = lower(tokens[i]);
        auto m = modifier_of(name);
        if (!m) return "unknown modifier '" + tokens[i] + "'";
        // Compares bits rather than spelling, so aliases of one modifier count as duplicates too.
        if (s.modifiers & *m) return "modifier '" + tokens[i] + "' given twice";
        s.modifiers |= *m;
    }
    const std::string& key = tokens.back();
    if (key.empty()) return std::string("missing key");
    // Gives "Ctrl+Shift" a clearer message than "unknown key".
    if (modifier_of(lower(key))) return "'" + key + "' is a modifier, not a key";
    auto sym = keysym_of(lower(key));
    if (!sym) return "unknown key '" + key + "'";
    s.keysym = *sym;
    // The X server keeps Ctrl+Alt+F1..F12 for switching consoles: they would never fire.
    if ((s.modifiers & (kCtrl | kAlt)) == (kCtrl | kAlt) && s.keysym >= XK_F1 && s.keysym <= XK_F12)
        return "'" + std::string(text) + "' is reserved by the system for switching consoles";
    return s;
}

// ---- simulated facility ----

struct SimulatedFacility::State {
    std::mutex mu;
    std::map<std::uint64_t, Handler> registered;
    // Combinations that count as taken by another application; registering one fails.
    std::set<std::uint64_t> elsewhere;
    int calls = 0;
};

std::shared_ptr<SimulatedFacility::State> SimulatedFacility::make_state() { return std::make_shared<State>(); }

std::optional<std::string> SimulatedFacility::register_shortcut(const Shortcut& s, Handler handler, const Label&) {
    std::lock_guard lock(state_->mu);
    // Counted before the checks, so refused attempts are included.
    ++state_->calls;
    if (state_->elsewhere.count(s.id())) return std::string("the combination is held by another application");
    if (state_->registered.count(s.id())) return std::string("the combination is already registered");
    state_->registered[s.id()] = std::move(handler);
    return std::nullopt;
}

std::optional<std::string> SimulatedFacility::unregister(const Shortcut& s) {
    std::lock_guard lock(state_->mu);
    if (!state_->registered.erase(s.id())) return std::string("the combination is not registered");
    return std::nullopt;
}

// Drops the handlers only; combinations held elsewhere and the call count stay.
std::optional<std::string> SimulatedFacility::unregister_all() {
    std::lock_guard lock(state_->mu);
    state_->registered.clear();
    return std::nullopt;
}

bool SimulatedFacility::is_registered(const Shortcut& s) {
    std::lock_guard lock(state_->mu);
    return state_->registered.count(s.id()) > 0;
}

// Affects later registrations only: a handler already registered for the combination stays and can
// still be delivered to.
void SimulatedFacility::hold_elsewhere(const Shortcut& s) {
    std::lock_guard lock(state_->mu);
    state_->elsewhere.insert(s.id());
}

// Runs the handler on the calling thread and returns false if none is registered.
bool SimulatedFacility::deliver(const Shortcut& s, ShortcutState state) {
    Handler h;
    {
        std::lock_guard lock(state_->mu);
        auto it = state_->registered.find(s.id());
        if (it == state_->registered.end()) return false;
        // Copies the handler so that it can be called after the lock is released. The mutex is not
        // recursive, so a handler that registers or unregisters shortcuts would otherwise
        // deadlock. The copy also survives the handler removing its own entry, but it may still
        // run just after another thread has unregistered it.
        h = it->second;
    }
    h(state);
    return true;
}

int SimulatedFacility::registration_calls() const {
    std::lock_guard lock(state_->mu);
    return state_->calls;
}

}  // namespace tsn::platform::shortcuts

namespace tsn::platform::shortcuts {
namespace {

// Owns the inner facility, if there is one. Every operation checks inner_ first and forwards
// without taking mu_, which protects only held_.
class LimitedFacility final : public Facility {
public:
    LimitedFacility(std::unique_ptr<Facility> inner, std::string why) : inner_(std::move(inner)), why_(std::move(why)) {}

    std::optional<std::string> register_shortcut(const Shortcut& s, Handler handler, const Label& label) override {
        if (inner_) return inner_->register_shortcut(s, std::move(handler), label);
        std::lock_guard lock(mu_);
        // Without an inner facility the handler is dropped and never called; only the id is kept,
        // so duplicates are still refused. insert reports false in second when the id was already
        // there.
        if (!held_.insert(s.id()).second) return std::string("the combination is already registered");
        return std::nullopt;
    }
    std::optional<std::string> unregister(const Shortcut& s) override {
        if (inner_) return inner_->unregister(s);
        std::lock_guard lock(mu_);
        if (!held_.erase(s.id())) return std::string("the combination is not registered");
        return std::nullopt;
    }
    std::optional<std::string> unregister_all() override {
        if (inner_) return inner_->unregister_all();
        std::lock_guard lock(mu_);
        held_.clear();
        return std::nullopt;
    }
    bool is_registered(const Shortcut& s) override {
        if (inner_) return inner_->is_registered(s);
        std::lock_guard lock(mu_);
        return held_.count(s.id()) > 0;
    }
    std::string name() const override { return inner_ ? inner_->name() : "none"; }
    // The reason is returned whether or not an inner facility exists.
    std::optional<std::string> not_system_wide() const override { return why_; }

private:
    std::unique_ptr<Facility> inner_;
    std::string why_;
    std::mutex mu_;
    std::set<std::uint64_t> held_;  // without an inner facility
};

}  // namespace

// Takes ownership of inner, which may be null; the result then only keeps track of registrations
// and calls itself "none".
std::unique_ptr<Facility> make_limited_facility(std::unique_ptr<Facility> inner, std::string why) {
    return std::make_unique<LimitedFacility>(std::move(inner), std::move(why));
}

}  // namespace tsn::platform::shortcuts
