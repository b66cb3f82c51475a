/*
 * Ties shortcut texts to sounds, registers them with the desktop through the facility, and turns a
 * key press into an event for the front end. The facility holds the live registrations, while
 * registrations_ is the list that outlasts switching hotkeys off; switching them on registers that
 * list again. Where the desktop answers later, its verdict comes back through settled(), which
 * looks up the entry and emits its status. The commands at the end pass the front end's calls to
 * the registry and turn its error texts into replies.
 */
#include "application/shortcuts/commands.hpp"

#include "infrastructure/log/log.hpp"
#include "lib/dispatcher.hpp"
#include "platform/store/key_value_store.hpp"

#include <cstdio>
#include <random>

namespace tsn::shortcuts {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::shortcut_commands";
namespace ps = platform::shortcuts;

std::optional<ps::Shortcut> parse_or_error(const std::string& text, std::string& error) {
    auto parsed = ps::parse(text);
    if (auto* s = std::get_if<ps::Shortcut>(&parsed)) return *s;
    error = "Invalid shortcut '" + text + "': " + std::get<std::string>(parsed);
    return std::nullopt;
}

}  // namespace

ShortcutRegistry::ShortcutRegistry(ps::Facility& facility, EmitFn emit) : facility_(facility), emit_(std::move(emit)) {
    follow_settlements();
}

// owned_ is declared before facility_, so it is already set when the reference is bound to
// *owned_. With the other constructor owned_ stays null and the caller has to keep the facility
// alive.
ShortcutRegistry::ShortcutRegistry(std::shared_ptr<ps::Facility> facility, EmitFn emit)
    : owned_(std::move(facility)), facility_(*owned_), emit_(std::move(emit)) {
    follow_settlements();
}

ShortcutRegistry::~ShortcutRegistry() {
    // Both callbacks capture this, so they are taken out first. Left to the default order, the
    // list and the mutexes would be destroyed before owned_, while the facility could still be
    // running.
    facility_.set_listener({});
    facility_.watch_held_keys({});
    owned_.reset();  // its thread ends before the members it calls into
}

void ShortcutRegistry::follow_settlements() {
    if (facility_.settles_later()) facility_.set_listener([this](const ps::Settled& s) { settled(s); });
    facility_.watch_held_keys([this](const ps::HeldKey& k) {
        json::Value payload = json::Value::object();
        payload["shortcut"] = k.shortcut.empty() ? json::Value() : json::Value(k.shortcut);
        payload["holder"] = k.holder;
        payload["action"] = k.action;
        // An exception from emit_ stops here, so it cannot run on into the facility code that made
        // the call.
        try {
            if (emit_) emit_(kHeldElsewhereEvent, payload);
        } catch (...) {
        }
    });
}

void ShortcutRegistry::settled(const ps::Settled& s) {
    std::string text;
    std::string sound_id;
    {
        // The text and id are copied out so that logging and emitting happen after the lock is
        // released.
        std::lock_guard lock(registrations_mu_);
        for (const auto& [shortcut, id] : registrations_) {
            // Parsed shortcuts are compared, not texts, so the spelling in the list does not
            // matter. If several entries parse to the same shortcut, the first in key order gets
            // the status.
            auto parsed = ps::parse(shortcut);
            if (auto* p = std::get_if<ps::Shortcut>(&parsed); p && *p == s.shortcut) {
                text = shortcut;
                sound_id = id;
                break;
            }
        }
    }
    if (text.empty()) return;  // a probe, or an entry removed meanwhile
    switch (s.kind) {
        case ps::Settled::Kind::Bound:
            TSN_INFO(kTarget, "[Shortcuts] The desktop bound {} to {}", text, s.trigger);
            emit_status(text, sound_id, "bound", s.trigger, {});
            break;
        case ps::Settled::Kind::Refused:
            TSN_INFO(kTarget, "[Shortcuts] The desktop refused {}: {}", text, s.reason);
            emit_status(text, sound_id, "refused", {}, s.reason);
            break;
        case ps::Settled::Kind::Lost:
            TSN_INFO(kTarget, "[Shortcuts] {} no longer works: {}", text, s.reason);
            emit_status(text, sound_id, "lost", {}, s.reason);
            break;
        case ps::Settled::Kind::Limited:
            TSN_INFO(kTarget, "[Shortcuts] {} is not system-wide: {}", text, s.reason);
            emit_status(text, sound_id, "limited", {}, s.reason);
            break;
    }
}

void ShortcutRegistry::tell_limitation(const std::string& shortcut, const std::string& sound_id) {
    auto why = facility_.not_system_wide();
    if (!why) return;
    TSN_INFO(kTarget, "[Shortcuts] {} is not system-wide: {}", shortcut, *why);
    emit_status(shortcut, sound_id, "limited", {}, *why);
}

void ShortcutRegistry::emit_status(const std::string& shortcut, const std::string& sound_id, const char* state,
                                   const std::string& trigger, const std::string& reason) {
    json::Value payload = json::Value::object();
    payload["shortcut"] = shortcut;
    payload["soundId"] = sound_id;
    payload["state"] = state;
    // Both start as null and are filled when there is text, so the payload has the same keys in
    // all states: "refused" comes with its reason and a null trigger.
    payload["trigger"] = json::Value();
    payload["reason"] = json::Value();
    if (!trigger.empty()) payload["trigger"] = trigger;
    if (!reason.empty()) payload["reason"] = reason;
    try {
        if (emit_) emit_(kShortcutStatusEvent, payload);
    } catch (...) {
    }
}

ps::Label ShortcutRegistry::label_of(const std::string& shortcut, const std::string& sound_id) {
    return ps::Label{sound_id, "Play a pad's sound (" + shortcut + ")"};
}

ps::Handler ShortcutRegistry::trigger_handler(const std::string& shortcut, const std::string& sound_id,
                                              bool log_trigger) {
    // The strings are captured by value because the handler is kept after this call returns; this
    // is a plain pointer, so the registry must still exist when the handler runs. Other states
    // than Pressed are ignored, so letting the key go sends no second event.
    return [this, shortcut, sound_id, log_trigger](ps::ShortcutState state) {
        if (state != ps::ShortcutState::Pressed) return;
        if (log_trigger) TSN_INFO(kTarget, "[Shortcuts] Global shortcut triggered: {} -> {}", shortcut, sound_id);
        json::Value payload = json::Value::object();
        payload["shortcut"] = shortcut;
        payload["soundId"] = sound_id;
        try {
            if (emit_) emit_("global-shortcut-triggered", payload);
        } catch (...) {
        }
    };
}

std::optional<std::string> ShortcutRegistry::register_global_shortcut(const std::string& sound_id,
                                                                      const std::string& shortcut) {
    // Held across the test and the insert, so hotkeys cannot be switched on in between, which
    // could leave the entry listed but not registered. The text is not parsed on this path;
    // switching on skips an entry that does not parse.
    std::unique_lock enabled_lock(enabled_mu_);
    if (!enabled_) {
        std::lock_guard lock(registrations_mu_);
        registrations_[shortcut] = sound_id;
        return std::nullopt;
    }
    enabled_lock.unlock();
    std::string error;
    auto parsed = parse_or_error(shortcut, error);
    if (!parsed) return error;
    // A value here is the facility's error text. The return comes before the list is touched, so a
    // refused shortcut is not recorded.
    if (auto refused =
            facility_.register_shortcut(*parsed, trigger_handler(shortcut, sound_id, true), label_of(shortcut, sound_id)))
        return "Failed to register shortcut: " + *refused;
    {
        std::lock_guard lock(registrations_mu_);
        registrations_[shortcut] = sound_id;
    }
    tell_limitation(shortcut, sound_id);
    return std::nullopt;
}

std::optional<std::string> ShortcutRegistry::unregister_global_shortcut(const std::string& shortcut) {
    std::string error;
    auto parsed = parse_or_error(shortcut, error);
    if (!parsed) return error;
    // Done whether hotkeys are on or off. Erasing the entry as well keeps the shortcut from coming
    // back when they are next switched on.
    facility_.unregister(*parsed);
    std::lock_guard lock(registrations_mu_);
    registrations_.erase(shortcut);
    return std::nullopt;
}

std::optional<std::string> ShortcutRegistry::unregister_all_shortcuts() {
    facility_.unregister_all();
    std::lock_guard lock(registrations_mu_);
    // Unlike switching hotkeys off, this empties the list too, so switching them on again brings
    // nothing back.
    registrations_.clear();
    TSN_INFO(kTarget, "[Shortcuts] All global shortcuts unregistered");
    return std::nullopt;
}

std::optional<std::string> ShortcutRegistry::set_global_hotkeys_enabled(bool enabled) {
    bool old;
    {
        std::lock_guard lock(enabled_mu_);
        old = enabled_;
        enabled_ = enabled;
    }
    // Only a real change of the switch acts; a repeated true would otherwise register the whole
    // list a second time.
    if (!old && enabled) {
        // Held through the loop, including the events tell_limitation sends, so emit_ must not
        // call back on this thread into a method that takes this mutex.
        std::lock_guard lock(registrations_mu_);
        for (const auto& [shortcut, sound_id] : registrations_) {
            auto parsed = ps::parse(shortcut);
            // A shortcut that does not parse or is refused is passed over without an error. It
            // stays in the list and is tried again the next time hotkeys go from off to on.
            if (auto* s = std::get_if<ps::Shortcut>(&parsed);
                s && !facility_.register_shortcut(*s, trigger_handler(shortcut, sound_id, false),
                                                  label_of(shortcut, sound_id)))
                tell_limitation(shortcut, sound_id);
        }
        TSN_INFO(kTarget, "[Shortcuts] Global hotkeys enabled");
    } else if (old && !enabled) {
        facility_.unregister_all();
        TSN_INFO(kTarget, "[Shortcuts] Global hotkeys disabled");
    }
    return std::nullopt;
}

bool ShortcutRegistry::get_global_hotkeys_enabled() {
    std::lock_guard lock(enabled_mu_);
    return enabled_;
}

std::optional<std::string> ShortcutRegistry::shortcut_key(const std::string& text) {
    auto parsed = ps::parse(text);
    // Texts that parse to shortcuts with the same id get the same key, however they are written.
    if (auto* s = std::get_if<ps::Shortcut>(&parsed)) return std::to_string(s->id());
    return std::nullopt;
}

bool ShortcutRegistry::shortcut_registrable(const std::string& text) {
    auto parsed = ps::parse(text);
    auto* s = std::get_if<ps::Shortcut>(&parsed);
    if (!s) return false;
    // This test has to come before the trial below, whose unregister would otherwise take away a
    // registration that is in use.
    if (facility_.is_registered(*s)) return true;
    if (facility_.settles_later()) return true;  // only the desktop can tell, and it answers later
    // A trial registration: an error text means it cannot be held, and a success is undone at
    // once. The empty handler makes a press during the trial do nothing.
    if (facility_.register_shortcut(*s, [](ps::ShortcutState) {})) return false;
    facility_.unregister(*s);
    return true;
}

std::map<std::string, std::string> ShortcutRegistry::registrations() {
    std::lock_guard lock(registrations_mu_);
    return registrations_;
}

std::string installation_token() {
    constexpr const char* kKey = "session_token";
    auto store = platform::KeyValueStore::open("shortcuts.json");
    if (store)
        if (auto v = (*store)->get(kKey); v && v->is_string() && ps::valid_session_token(v->get<std::string>()))
            return v->get<std::string>();
    std::random_device rd;
    std::string token = "tessarindo_";
    char hex[9];
    // Each pass adds eight zero-padded hex digits, and hex has room for them and the terminator.
    // Draws of 0x1a2b and 0xff give "tessarindo_00001a2b000000ff", so small numbers do not shorten
    // the token.
    for (int i = 0; i < 2; ++i) {
        std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(rd()));
        token += hex;
    }
    if (store) (*store)->set_and_save(kKey, token);  // a failed save still answers the token
    return token;
}

EmitFn emit_through(lib::Emitter& emitter) {
    // The emitter is captured by reference and must outlive the returned function.
    return [&emitter](const std::string& event, const json::Value& payload) {
        emitter.emit(event, json::write_compact(payload));
    };
}

void register_shortcut_commands(lib::Registry& r) {
    using lib::Call;
    using lib::Reply;
    using Reg = lib::State<ShortcutRegistry>;
    // Copied into the handlers below, because they are called after this function has returned and
    // its locals are gone.
    auto answer = [](const std::optional<std::string>& error) { return error ? lib::fail(*error) : lib::ok(); };
    r.add("register_global_shortcut", [answer](Call&, Reg reg, std::string sound_id, std::string shortcut) -> Reply {
        return answer(reg->register_global_shortcut(sound_id, shortcut));
    });
    r.add("unregister_global_shortcut", [answer](Call&, Reg reg, std::string shortcut) -> Reply {
        return answer(reg->unregister_global_shortcut(shortcut));
    });
    r.add("unregister_all_shortcuts",
          [answer](Call&, Reg reg) -> Reply { return answer(reg->unregister_all_shortcuts()); });
    r.add("set_global_hotkeys_enabled", [answer](Call&, Reg reg, bool enabled) -> Reply {
        return answer(reg->set_global_hotkeys_enabled(enabled));
    });
    r.add("get_global_hotkeys_enabled",
          [](Call&, Reg reg) -> Reply { return lib::ok(reg->get_global_hotkeys_enabled()); });
}

}  // namespace tsn::shortcuts
