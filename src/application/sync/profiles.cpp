/*
 * Builds, stores and attaches device profiles held in an account's sync state. create_profile and
 * use_profile each assemble an ordered list of shortcuts and pass it to create_or_use_profile,
 * which sorts out the ones this machine can take, writes them to the pads and stores the record.
 * Shortcuts that are turned down are noted in the account as removed, and ones waiting for a sound
 * that is not here as pending. Pads and settings are changed before the account, and saving and
 * events come last, so an early error leaves the account as it was.
 */
#include "application/sync/profiles.hpp"

#include <array>
#include <cstdio>
#include <random>
#include <set>

namespace tsn::sync {

using records::ProfileInfo;
using records::RemovalReason;
using records::RemovedShortcut;
using records::UserSyncState;

namespace {

// Length of the UTF-8 white-space character at the start of `s`, or 0.
std::size_t space_at(std::string_view s) {
    // Reads the first byte, so `s` must not be empty; trim and space_before both see to that.
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    // Spaces longer than one byte. substr stops at the end of the text, so a shorter rest just
    // fails to match.
    static constexpr std::array<std::string_view, 9> wide{"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8",
                                                          "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
                                                          "\xe3\x80\x80", "\xef\xbb\xbf"};
    for (auto w : wide)
        if (s.substr(0, w.size()) == w) return w.size();
    if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80) {
        const auto d = static_cast<unsigned char>(s[2]);
        if (d >= 0x80 && d <= 0x8a) return 3;  // U+2000..U+200A
    }
    return 0;
}

std::size_t space_before(std::string_view s) {
    // Tries the last one, two and three bytes and accepts a suffix only when a single space fills
    // it. For " a" the one-byte suffix is no space, and the two-byte one starts with a space of
    // length 1, not 2, so nothing is cut.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (space_at(s.substr(s.size() - n)) == n) return n;
    return 0;
}

std::string trim(std::string_view s) {
    // The else belongs to the inner if, so each loop ends at the first character that is not a
    // space. Text made of spaces alone becomes empty.
    while (!s.empty())
        if (auto n = space_at(s)) s.remove_prefix(n);
        else break;
    while (!s.empty())
        if (auto n = space_before(s)) s.remove_suffix(n);
        else break;
    return std::string(s);
}

std::vector<std::string> values_of(const ShortcutMap& map) {
    std::vector<std::string> out;
    for (const auto& [id, text] : map) out.push_back(text);
    return out;
}

// Lets callers bind a reference when read_sounds yields no map, without copying the pads when it
// does.
const EntryMap kNoPads;

}  // namespace

ShortcutMap profile_shortcuts(const json::Value& record) {
    ShortcutMap out;
    if (!record.is_object()) return out;
    auto it = record.find("shortcuts");
    if (it == record.end() || !it->is_object()) return out;
    // Members that are not text are skipped, so a malformed record yields fewer shortcuts and not
    // an error.
    for (auto e = it->begin(); e != it->end(); ++e)
        if (e->is_string()) out.emplace(e.key(), e->get<std::string>());
    return out;
}

std::string profile_name(const json::Value& record) {
    if (!record.is_object()) return {};
    auto it = record.find("name");
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json::Value build_profile_record(const std::string& install_id, const std::string& name, const ShortcutMap& shortcuts,
                                 const json::Value& settings, const json::Value& devices) {
    json::Value record = json::Value::object();
    record["install_id"] = install_id;
    record["name"] = name;
    // Made an object up front, so that a profile without shortcuts stores an empty object and not
    // null.
    json::Value map = json::Value::object();
    for (const auto& [id, text] : shortcuts) map[id] = text;
    record["shortcuts"] = std::move(map);
    record["settings"] = settings;
    record["devices"] = devices;
    return record;
}

std::optional<std::string> read_hotkey(const json::Value& pad) {
    if (!pad.is_object()) return std::nullopt;
    auto it = pad.find("hotkey");
    // Empty text counts as no hotkey, which leaves the pad free to receive one in
    // copy_profile_shortcuts.
    if (it == pad.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

ShortcutMap pad_hotkeys(const EntryMap& pads) {
    ShortcutMap out;
    for (const auto& [id, pad] : pads)
        if (auto hotkey = read_hotkey(pad)) out.emplace(id, *hotkey);
    return out;
}

std::string default_profile_name(std::string_view machine_name) {
    std::string name = trim(machine_name);
    constexpr std::string_view suffix = ".local";
    // Removes the suffix as often as it occurs: "mac.local.local" becomes "mac". A name that is
    // nothing but the suffix ends up empty and takes the fallback.
    while (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.resize(name.size() - suffix.size());
    // Cutting the suffix can expose a space: "Studio .local" leaves "Studio " until this second
    // trim.
    name = trim(name);
    return name.empty() ? std::string("My computer") : name;
}

std::string new_profile_id() {
    // One generator per thread, so concurrent calls need no lock.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::array<unsigned char, 16> bytes{};
    // Two 64-bit draws fill the 16 bytes, each spread out from its lowest byte.
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        const auto v = rng();
        for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<unsigned char>(v >> (8 * j));
    }
    // Sets the UUID version and variant bits: 0xab in byte 6 becomes 0x4b, and 0xff in byte 8
    // becomes 0xbf. temporary_download_path relies on this form when it adds the hyphens.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    std::string out;
    char hex[3];
    for (auto b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

ShortcutList merge_shortcut_lists(const ShortcutMap& first, const ShortcutMap& second) {
    // The order sets priority: admit_shortcuts gives a shared combination to the earlier entry, so
    // `first` wins over `second` there too. Two sounds with the same text both stay in the list.
    ShortcutList out(first.begin(), first.end());
    for (const auto& entry : second)
        if (!first.count(entry.first)) out.push_back(entry);
    return out;
}

Admission admit_shortcuts(LocalLibrary& library, const std::string& profile_id, const ShortcutList& list) {
    Admission out;
    std::set<std::string> taken;
    for (const auto& [sound_id, text] : list) {
        std::optional<RemovalReason> reason;
        // Combinations are compared by parsed identity and not by text, so two spellings that
        // parse alike collide.
        auto identity = library.parse_shortcut(text);
        if (!identity) reason = RemovalReason::InvalidCombination;
        else if (taken.count(*identity)) reason = RemovalReason::AlreadyUsed;
        else if (!library.shortcut_registrable(text)) reason = RemovalReason::RegistrationRefused;
        if (reason) {
            out.rejected.push_back({profile_id, sound_id, text, *reason});
        } else {
            // Only an accepted combination is taken. One that was refused registration stays out
            // of the set, so a later sound with the same combination is tested again and not
            // reported as already used.
            taken.insert(*identity);
            out.accepted[sound_id] = text;
        }
    }
    return out;
}

std::optional<RemovalReason> check_shortcut(LocalLibrary& library, const std::string& text,
                                            const std::vector<std::string>& in_use) {
    auto identity = library.parse_shortcut(text);
    if (!identity) return RemovalReason::InvalidCombination;
    // An entry in use that does not parse cannot match, since `identity` holds a value here.
    for (const auto& other : in_use)
        if (library.parse_shortcut(other) == identity) return RemovalReason::AlreadyUsed;
    if (!library.shortcut_registrable(text)) return RemovalReason::RegistrationRefused;
    return std::nullopt;
}

Error apply_sound_hotkeys(LocalLibrary& library, const ShortcutMap& shortcuts) {
    auto pads = library.read_sounds();
    if (!pads) return pads.error();
    // No stored sounds means there is no pad to change.
    if (!*pads) return std::nullopt;
    std::vector<EntryChange> changes;
    for (const auto& [id, pad] : **pads) {
        std::optional<std::string> wanted;
        if (auto it = shortcuts.find(id); it != shortcuts.end()) wanted = it->second;
        std::optional<std::string> current;
        bool non_string = false;
        if (pad.is_object())
            if (auto it = pad.find("hotkey"); it != pad.end()) {
                if (it->is_string()) current = it->get<std::string>();
                else non_string = true;
            }
        // Compares the raw text, so an empty hotkey differs from none: with nothing wanted, a pad
        // holding "" has the member removed.
        if (current == wanted) continue;
        // A hotkey that is not text is left alone when nothing is wanted, and replaced when a
        // shortcut is.
        if (!wanted && non_string) continue;
        json::Value changed = pad;
        // A pad that is not an object cannot hold the member, so its shortcut is not written.
        if (!changed.is_object()) continue;
        if (wanted) changed["hotkey"] = *wanted;
        else changed.erase("hotkey");
        changes.emplace_back(id, std::move(changed));
    }
    if (changes.empty()) return std::nullopt;
    return library.write_sounds(changes);
}

Result<std::vector<ProfileInfo>> list_profiles(SyncRuntime& runtime, UserId user) {
    auto install = runtime.library().install_id();
    if (!install) return Result<std::vector<ProfileInfo>>::failure(install.error());
    return runtime.with_account(user, [&](UserSyncState& a) { return records::list_profile_infos(a, *install); });
}

std::optional<json::Value> stored_profile(SyncRuntime& runtime, UserId user, const std::string& profile_id) {
    // Returns a copy, so the callers can go on using the record after the account callback has
    // ended.
    return runtime.with_account(user, [&](UserSyncState& a) -> std::optional<json::Value> {
        auto it = a.profiles.find(profile_id);
        if (it == a.profiles.end()) return std::nullopt;
        return it->second;
    });
}

Result<records::ProfileAnswer> create_or_use_profile(SyncRuntime& runtime, UserId user, const std::string& profile_id,
                                                     const std::string& name, const ShortcutList& list,
                                                     const ShortcutMap& pending) {
    using Out = Result<records::ProfileAnswer>;
    LocalLibrary& library = runtime.library();
    Admission admission = admit_shortcuts(library, profile_id, list);
    // Walks the pads that exist here, so an accepted shortcut of an absent sound is written to no
    // pad and lives on in the record alone.
    if (auto err = apply_sound_hotkeys(library, admission.accepted)) return Out::failure(*err);
    auto install = library.install_id();
    if (!install) return Out::failure(install.error());
    auto settings = library.read_settings();
    if (!settings) return Out::failure(settings.error());
    // Built from the settings and devices just read back from this machine, which is why callers
    // apply a profile's settings before they come here.
    json::Value record = build_profile_record(*install, name, admission.accepted, settings->first, settings->second);
    records::ProfileAnswer answer;
    answer.removed_shortcuts = admission.rejected;
    runtime.with_account(user, [&](UserSyncState& a) {
        a.profiles[profile_id] = record;
        a.current_profile_id = profile_id;
        // Appended, so removals noted earlier are kept.
        a.removed_shortcuts.insert(a.removed_shortcuts.end(), admission.rejected.begin(), admission.rejected.end());
        // The pending set is replaced as a whole: an empty one also clears what was waiting for
        // another profile.
        if (pending.empty()) a.pending_shortcuts.reset();
        else a.pending_shortcuts = records::PendingShortcuts{profile_id, pending};
        answer.profile = records::profile_info(a, profile_id, record, *install);
    });
    runtime.save_state();
    if (!admission.rejected.empty()) runtime.events().shortcuts_removed(admission.rejected);
    runtime.events().data_changed(true, false, true);
    runtime.emit_state(user);
    return answer;
}

Result<records::ProfileAnswer> create_profile(SyncRuntime& runtime, UserId user, const std::optional<std::string>& name,
                                              const std::optional<records::ProfileCopy>& copy) {
    using Out = Result<records::ProfileAnswer>;
    if (auto err = runtime.require_enabled(user)) return Out::failure(*err);
    std::optional<json::Value> source;
    if (copy) {
        // Looked up before anything is changed, so a missing source fails without effect.
        source = stored_profile(runtime, user, copy->from_profile_id);
        if (!source) return Out::failure("The profile to copy from does not exist");
    }
    LocalLibrary& library = runtime.library();
    auto pads = library.read_sounds();
    if (!pads) return Out::failure(pads.error());
    const EntryMap& local = pads->has_value() ? **pads : kNoPads;
    const ShortcutMap hotkeys = pad_hotkeys(local);
    ShortcutMap present, pending;
    // Splits the source's shortcuts by whether the sound is here. With shortcuts for A and B and a
    // pad for A alone, A goes to `present` and B to `pending`.
    if (copy && copy->shortcuts)
        for (const auto& [id, text] : profile_shortcuts(*source)) (local.count(id) ? present : pending)[id] = text;
    if (copy && copy->settings) {
        json::Value settings = json::Value::object();
        if (auto it = source->find("settings"); it != source->end()) settings = *it;
        // Passes the source's settings but no devices; the new record takes its devices from this
        // machine.
        if (auto err = library.apply_settings(settings, std::nullopt)) return Out::failure(*err);
    }
    const std::string id = new_profile_id();
    // A name of spaces alone counts as none and gets the default.
    std::string chosen = name ? trim(*name) : std::string();
    if (chosen.empty()) chosen = default_profile_name(library.machine_name());
    // The pads' own hotkeys come first, so a copied shortcut neither replaces one nor takes its
    // combination.
    return create_or_use_profile(runtime, user, id, chosen, merge_shortcut_lists(hotkeys, present), pending);
}

Result<records::ProfileAnswer> use_profile(SyncRuntime& runtime, UserId user, const std::string& profile_id) {
    using Out = Result<records::ProfileAnswer>;
    if (auto err = runtime.require_enabled(user)) return Out::failure(*err);
    auto record = stored_profile(runtime, user, profile_id);
    if (!record) return Out::failure("This profile does not exist");
    // A missing member becomes an empty object, so apply_settings is given a value for both.
    const auto member = [&](const char* key) {
        if (record->is_object())
            if (auto it = record->find(key); it != record->end()) return *it;
        return json::Value(json::Value::object());
    };
    LocalLibrary& library = runtime.library();
    if (auto err = library.apply_settings(member("settings"), member("devices"))) return Out::failure(*err);
    auto pads = library.read_sounds();
    if (!pads) return Out::failure(pads.error());
    const EntryMap& local = pads->has_value() ? **pads : kNoPads;
    // The reverse of create_profile: the profile's shortcuts come first, and a pad's own hotkey is
    // kept only if the profile has none for that sound and the combination is still free.
    const auto list = merge_shortcut_lists(profile_shortcuts(*record), pad_hotkeys(local));
    // Nothing is passed as pending, because shortcuts of absent sounds are already in the list and
    // stay in the record.
    return create_or_use_profile(runtime, user, profile_id, profile_name(*record), list, {});
}

Error rename_profile(SyncRuntime& runtime, UserId user, const std::string& profile_id, const std::string& name) {
    const std::string trimmed = trim(name);
    if (trimmed.empty()) return std::string("A profile needs a name");
    Error err = runtime.with_account(user, [&](UserSyncState& a) -> Error {
        auto it = a.profiles.find(profile_id);
        if (it == a.profiles.end()) return std::string("This profile does not exist");
        if (!it->second.is_object()) return std::string("This profile is invalid");
        it->second["name"] = trimmed;
        return std::nullopt;
    });
    // The lambda changes nothing when it reports an error, so there is nothing to save.
    if (err) return err;
    runtime.save_state();
    return std::nullopt;
}

Error delete_profile(SyncRuntime& runtime, UserId user, const std::string& profile_id) {
    Error err = runtime.with_account(user, [&](UserSyncState& a) -> Error {
        if (!a.profiles.erase(profile_id)) return std::string("This profile does not exist");
        // Both references to the erased profile are cleared; otherwise the account would name a
        // current profile that is gone. The pads keep their hotkeys.
        if (a.current_profile_id == profile_id) a.current_profile_id.reset();
        if (a.pending_shortcuts && a.pending_shortcuts->profile_id == profile_id) a.pending_shortcuts.reset();
        return std::nullopt;
    });
    if (err) return err;
    runtime.save_state();
    runtime.emit_state(user);
    return std::nullopt;
}

Result<records::ShortcutCopyAnswer> copy_profile_shortcuts(SyncRuntime& runtime, UserId user,
                                                           const std::string& from_profile_id) {
    using Out = Result<records::ShortcutCopyAnswer>;
    constexpr const char* kNoProfile = "This computer has no profile yet";
    if (auto err = runtime.require_enabled(user)) return Out::failure(*err);
    std::optional<std::string> current;
    std::optional<json::Value> from;
    ShortcutMap current_shortcuts;
    // Takes copies of all it needs in a single callback, so the checks below work on one
    // consistent view of the account.
    runtime.with_account(user, [&](UserSyncState& a) {
        current = a.current_profile_id;
        if (auto it = a.profiles.find(from_profile_id); it != a.profiles.end()) from = it->second;
        if (current)
            if (auto it = a.profiles.find(*current); it != a.profiles.end())
                current_shortcuts = profile_shortcuts(it->second);
    });
    if (!current) return Out::failure(kNoProfile);
    if (from_profile_id == *current) return Out::failure("Choose another profile to copy from");
    if (!from) return Out::failure("The profile to copy from does not exist");
    LocalLibrary& library = runtime.library();
    auto pads = library.read_sounds();
    if (!pads) return Out::failure(pads.error());
    // A copy of its own, because the loop writes each granted hotkey into it for later turns to
    // see.
    EntryMap local = pads->has_value() ? **pads : EntryMap{};

    std::vector<EntryChange> changed;
    std::vector<RemovedShortcut> refused;
    ShortcutMap pending;
    for (const auto& [id, text] : profile_shortcuts(*from)) {
        auto pad = local.find(id);
        if (pad != local.end()) {
            // A pad that already has a hotkey keeps it.
            if (read_hotkey(pad->second)) continue;
            // In use: the other pads' hotkeys and the profile's shortcuts of sounds not here.
            ShortcutMap in_use = pad_hotkeys(local);
            // Collected anew on each turn, so it includes hotkeys granted earlier in this loop: if
            // two source sounds share a combination, the first gets it and the second is refused
            // as already used.
            for (const auto& [sid, s] : current_shortcuts)
                if (!local.count(sid)) in_use.emplace(sid, s);
            in_use.erase(id);
            if (auto reason = check_shortcut(library, text, values_of(in_use))) {
                refused.push_back({*current, id, text, *reason});
            } else if (pad->second.is_object()) {
                pad->second["hotkey"] = text;
                changed.emplace_back(id, pad->second);
            }
        } else if (!current_shortcuts.count(id)) {
            // The sound is not here and the current profile has no shortcut for it, so the text
            // waits in the account.
            pending[id] = text;
        }
    }
    // Written before the account is touched, so a failed write leaves no trace there.
    if (!changed.empty())
        if (auto err = library.write_sounds(changed)) return Out::failure(*err);
    auto install = library.install_id();
    if (!install) return Out::failure(install.error());
    auto info = runtime.with_account(user, [&](UserSyncState& a) -> std::optional<ProfileInfo> {
        a.removed_shortcuts.insert(a.removed_shortcuts.end(), refused.begin(), refused.end());
        ShortcutMap merged;
        // Earlier pending shortcuts are kept only if they belong to the current profile, and the
        // new text wins for the same sound.
        if (a.pending_shortcuts && a.pending_shortcuts->profile_id == *current) merged = a.pending_shortcuts->shortcuts;
        for (const auto& [id, text] : pending) merged[id] = text;
        if (merged.empty()) a.pending_shortcuts.reset();
        else a.pending_shortcuts = records::PendingShortcuts{*current, std::move(merged)};
        auto it = a.profiles.find(*current);
        // Looked up again because this is a separate callback from the one that read the current
        // id.
        if (it == a.profiles.end()) return std::nullopt;
        return records::profile_info(a, *current, it->second, *install);
    });
    if (!info) return Out::failure(kNoProfile);
    runtime.save_state();
    if (!refused.empty()) runtime.events().shortcuts_removed(refused);
    if (!changed.empty()) runtime.events().data_changed(true, false, false);
    runtime.emit_state(user);
    // The second number counts what this call found pending, not the merged total in the account.
    return records::ShortcutCopyAnswer{*info, changed.size(), pending.size(), refused};
}

}  // namespace tsn::sync
