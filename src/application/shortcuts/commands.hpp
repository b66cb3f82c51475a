#pragma once
// The registry of global shortcuts: which shortcut text plays which sound, and the switch that
// turns every global hotkey off and on without losing the list.

#include "platform/shortcuts/shortcut.hpp"
#include "json/json_text.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tsn::lib {
class Registry;
class Emitter;
}  // namespace tsn::lib

namespace tsn::shortcuts {

// Sends an event to the front end; a failure is dropped.
using EmitFn = std::function<void(const std::string& event, const json::Value& payload)>;

class ShortcutRegistry {
public:
    ShortcutRegistry(platform::shortcuts::Facility& facility, EmitFn emit);
    // Keeps the facility for as long as the registry lives.
    ShortcutRegistry(std::shared_ptr<platform::shortcuts::Facility> facility, EmitFn emit);
    ~ShortcutRegistry();
    ShortcutRegistry(const ShortcutRegistry&) = delete;
    ShortcutRegistry& operator=(const ShortcutRegistry&) = delete;

    // Each answers an error text, or nothing on success.
    std::optional<std::string> register_global_shortcut(const std::string& sound_id, const std::string& shortcut);
    std::optional<std::string> unregister_global_shortcut(const std::string& shortcut);
    std::optional<std::string> unregister_all_shortcuts();
    std::optional<std::string> set_global_hotkeys_enabled(bool enabled);
    bool get_global_hotkeys_enabled();

    // For the profile code: the identity of a shortcut text, and whether it can be held here.
    static std::optional<std::string> shortcut_key(const std::string& text);
    bool shortcut_registrable(const std::string& text);

    std::map<std::string, std::string> registrations();

private:
    void follow_settlements();
    static platform::shortcuts::Label label_of(const std::string& shortcut, const std::string& sound_id);
    void settled(const platform::shortcuts::Settled& s);
    // Says of a registration the facility holds that it is not system-wide, where that is so.
    void tell_limitation(const std::string& shortcut, const std::string& sound_id);
    void emit_status(const std::string& shortcut, const std::string& sound_id, const char* state,
                     const std::string& trigger, const std::string& reason);
    platform::shortcuts::Handler trigger_handler(const std::string& shortcut, const std::string& sound_id,
                                                 bool log_trigger);

    std::shared_ptr<platform::shortcuts::Facility> owned_;
    platform::shortcuts::Facility& facility_;
    EmitFn emit_;
    std::mutex enabled_mu_;  // taken before registrations_mu_ where both are held
    bool enabled_ = true;
    std::mutex registrations_mu_;
    std::map<std::string, std::string> registrations_;
};

// What the desktop made of a registration ("global-shortcut-status"): `state` is "bound" (with the
// desktop's `trigger`), "refused" or "lost" (with a `reason`), settled later by the desktop, or
// "limited" (with a `reason`) at once where no registration here is system-wide.
inline constexpr const char* kShortcutStatusEvent = "global-shortcut-status";

// A key the desktop gives another program was pressed ("global-shortcut-held-elsewhere"):
// `shortcut` (null where it has no name here), the `holder` and its `action`, as the desktop
// names them. Told where the desktop tells such presses (KDE), for the shortcut field.
inline constexpr const char* kHeldElsewhereEvent = "global-shortcut-held-elsewhere";

// The token of the desktop's shortcut sessions for this installation, kept in the application's
// data (the store "shortcuts.json"): made once, the same on every start. One that is not a valid
// token is replaced, and the new one saved. Without a store, one for this run.
std::string installation_token();

// Sends the events through the front end's emitter.
EmitFn emit_through(lib::Emitter& emitter);

// The five global-shortcut commands.
void register_shortcut_commands(lib::Registry& registry);

}  // namespace tsn::shortcuts
