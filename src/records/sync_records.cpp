/*
 * Turns one account's stored state, and a sound in transfer, into the values the front end shows;
 * the state is only read. A sound's status weighs the conflict, not-synced and record maps against
 * the local entry. A profile's line combines its stored content with the account's current and
 * pending profile ids, and the full list is built line by line and then sorted. Conflicts and held
 * deletions are copied out of their maps.
 */
#include "records/sync_records.hpp"

#include "records/sounds.hpp"

#include <algorithm>

namespace tsn::records {

SyncProgress transfer_progress(TransferDirection direction, std::uint64_t current, std::uint64_t total,
                               const json::Value& sound) {
    // A count that passes the given total raises it: current 5 of total 3 is reported as 5 of 5.
    return {SyncStage::Transferring, direction, current, std::max(total, current), display_name(sound)};
}

SoundSyncStatus sound_sync_status(const UserSyncState& account, const std::string& sound_id,
                                  const json::Value& local_sound) {
    const std::string key = record_key("sound", sound_id);
    if (account.conflicts.count(key)) return {SoundSyncState::Conflict, std::nullopt};
    // `not_synced` is keyed by the bare sound id, while `conflicts` and `records` take the
    // "sound/" key.
    if (auto it = account.not_synced.find(sound_id); it != account.not_synced.end())
        return {SoundSyncState::NotSynced, it->second};
    const auto state = account.records.find(key);
    if (state == account.records.end() || !state->second.base) return {SoundSyncState::Pending, std::nullopt};
    // The comparison forms drop `addedAt` and `duration`, so a change in those alone stays synced.
    // A volume of 0.5 against 0.5000001 also counts as the same, being within 1e-6.
    const bool same = json_values_close(comparable_record_data("sound", *state->second.base),
                                        comparable_record_data("sound", local_sound));
    return {same ? SoundSyncState::Synced : SoundSyncState::Pending, std::nullopt};
}

ProfileInfo profile_info(const UserSyncState& account, const std::string& profile_id, const json::Value& content,
                         std::string_view install_id) {
    ProfileInfo info;
    info.id = profile_id;
    info.is_current = account.current_profile_id == profile_id;
    // Content that is not an object leaves the name empty and the shortcut count 0, but the
    // current flag and the pending count are still filled.
    if (content.is_object()) {
        if (auto name = content.find("name"); name != content.end() && name->is_string())
            info.name = name->get<std::string>();
        if (auto install = content.find("install_id"); install != content.end() && install->is_string())
            info.is_this_machine = install->get_ref<const std::string&>() == install_id;
        if (auto shortcuts = content.find("shortcuts"); shortcuts != content.end() && shortcuts->is_object())
            info.shortcut_count = static_cast<std::uint64_t>(
                std::count_if(shortcuts->begin(), shortcuts->end(), [](const json::Value& v) { return v.is_string(); }));
    }
    if (account.pending_shortcuts && account.pending_shortcuts->profile_id == profile_id)
        info.pending_shortcut_count = account.pending_shortcuts->shortcuts.size();
    return info;
}

void sort_profiles(std::vector<ProfileInfo>& profiles) {
    // Profiles may share a name, so the id settles ties.
    std::stable_sort(profiles.begin(), profiles.end(), [](const ProfileInfo& a, const ProfileInfo& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.id < b.id;
    });
}

std::vector<ProfileInfo> list_profile_infos(const UserSyncState& account, std::string_view install_id) {
    std::vector<ProfileInfo> out;
    out.reserve(account.profiles.size());
    for (const auto& [id, content] : account.profiles) out.push_back(profile_info(account, id, content, install_id));
    sort_profiles(out);
    return out;
}

std::vector<SyncConflict> conflict_list(const UserSyncState& account) {
    std::vector<SyncConflict> out;
    for (const auto& [key, conflict] : account.conflicts) out.push_back(conflict);
    return out;
}

std::vector<HeldDeletion> held_deletion_list(const UserSyncState& account) {
    std::vector<HeldDeletion> out;
    for (const auto& [key, held] : account.held_deletions) out.push_back(held);
    return out;
}

}  // namespace tsn::records
