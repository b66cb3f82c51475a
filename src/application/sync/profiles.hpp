#pragma once
// Device profiles: one machine's audio settings, devices and pad shortcuts, kept as cloud records
// of kind "device_profile" in the account's sync state, and how this machine attaches to one.

#include "application/sync/engine.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tsn::sync {

using ShortcutMap = std::map<std::string, std::string>;  // sound id to shortcut text
using ShortcutList = std::vector<std::pair<std::string, std::string>>;

// The text members of the record's `shortcuts`.
ShortcutMap profile_shortcuts(const json::Value& record);
// The record's `name` when it is text, else "".
std::string profile_name(const json::Value& record);
json::Value build_profile_record(const std::string& install_id, const std::string& name, const ShortcutMap& shortcuts,
                                 const json::Value& settings, const json::Value& devices);
// The pad's `hotkey` when it is non-empty text.
std::optional<std::string> read_hotkey(const json::Value& pad);
// Sound id to hotkey of every pad that has one.
ShortcutMap pad_hotkeys(const EntryMap& pads);

std::string default_profile_name(std::string_view machine_name);
// 32 lower-case hexadecimal digits, random.
std::string new_profile_id();

// Every entry of `first`, then those of `second` for sounds `first` lacks.
ShortcutList merge_shortcut_lists(const ShortcutMap& first, const ShortcutMap& second);

struct Admission {
    ShortcutMap accepted;
    std::vector<records::RemovedShortcut> rejected;
};
// Walks the list in order; the first sound keeps a combination that two sounds share.
Admission admit_shortcuts(LocalLibrary& library, const std::string& profile_id, const ShortcutList& list);
// None: usable.
std::optional<records::RemovalReason> check_shortcut(LocalLibrary& library, const std::string& text,
                                                     const std::vector<std::string>& in_use);

// Makes every pad's `hotkey` the map's entry for it, or removes it; writes only changed pads.
Error apply_sound_hotkeys(LocalLibrary& library, const ShortcutMap& shortcuts);

Result<std::vector<records::ProfileInfo>> list_profiles(SyncRuntime& runtime, UserId user);
std::optional<json::Value> stored_profile(SyncRuntime& runtime, UserId user, const std::string& profile_id);

// Makes the profile this machine's current one: admits the list, writes the pads' hotkeys,
// stores the record built from this machine, saves and emits.
Result<records::ProfileAnswer> create_or_use_profile(SyncRuntime& runtime, UserId user, const std::string& profile_id,
                                                     const std::string& name, const ShortcutList& list,
                                                     const ShortcutMap& pending);

// The command steps; each answers the user's error text or its result.
Result<records::ProfileAnswer> create_profile(SyncRuntime& runtime, UserId user, const std::optional<std::string>& name,
                                              const std::optional<records::ProfileCopy>& copy);
Result<records::ProfileAnswer> use_profile(SyncRuntime& runtime, UserId user, const std::string& profile_id);
Error rename_profile(SyncRuntime& runtime, UserId user, const std::string& profile_id, const std::string& name);
Error delete_profile(SyncRuntime& runtime, UserId user, const std::string& profile_id);
Result<records::ShortcutCopyAnswer> copy_profile_shortcuts(SyncRuntime& runtime, UserId user,
                                                           const std::string& from_profile_id);

}  // namespace tsn::sync
