/*
 * Defines the sync values sent to the front end and those kept per account, and ties them to JSON.
 * Each struct has a `Record` specialization that pairs JSON keys with members, and each enum has
 * an `Enum` specialization that pairs values with texts. `SyncStateFile` holds one `UserSyncState`
 * per account, and the functions declared here read that state to give sound statuses, profile
 * lines and lists. A member added to a struct needs a row in `fields()` too, or it takes part in
 * `==` but has no JSON key.
 */
#pragma once
// Cloud sync as the front end sees it (state snapshot, progress, per-sound status, profiles,
// conflicts, held deletions) and the per-account state kept in "sync_state.json".

#include "records/cloud_records.hpp"
#include "records/codec.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tsn::records {

// ---- entries that wait for the user ----

enum class RemovalReason : std::uint8_t { InvalidCombination, AlreadyUsed, RegistrationRefused };

template <>
struct Enum<RemovalReason> {
    static constexpr std::string_view name = "RemovalReason";
    // The array size has to match the rows. With size 4 and three rows this would still compile
    // and leave a zero-filled last pair, that is InvalidCombination with no text.
    static constexpr std::array<std::pair<RemovalReason, std::string_view>, 3> names{{
        {RemovalReason::InvalidCombination, "invalid_combination"},
        {RemovalReason::AlreadyUsed, "already_used"},
        {RemovalReason::RegistrationRefused, "registration_refused"},
    }};
};

// A shortcut of a device profile that this machine cannot use.
struct RemovedShortcut {
    // An account keeps its removed shortcuts in one flat list, so each row has to name its
    // profile.
    std::string profile_id;
    std::string sound_id;
    std::string shortcut;
    // The default is merely the first enumerator; a row built without setting it reads as an
    // invalid combination.
    RemovalReason reason = RemovalReason::InvalidCombination;

    bool operator==(const RemovedShortcut&) const = default;
};

template <>
struct Record<RemovedShortcut> {
    static constexpr std::string_view name = "RemovedShortcut";
    static auto fields() {
        using S = RemovedShortcut;
        return std::make_tuple(required("profile_id", &S::profile_id), required("sound_id", &S::sound_id),
                               required("shortcut", &S::shortcut), required("reason", &S::reason));
    }
};

// Shortcuts of a profile whose sounds are not on this machine yet (sound id to shortcut).
struct PendingShortcuts {
    // profile_info compares this with the profile asked for, so shortcuts waiting for one profile
    // are not counted for another.
    std::string profile_id;
    // Being a map, it holds at most one waiting shortcut per sound, and its size is the pending
    // count that profile_info reports.
    std::map<std::string, std::string> shortcuts;

    bool operator==(const PendingShortcuts&) const = default;
};

template <>
struct Record<PendingShortcuts> {
    static constexpr std::string_view name = "PendingShortcuts";
    static auto fields() {
        return std::make_tuple(required("profile_id", &PendingShortcuts::profile_id),
                               required("shortcuts", &PendingShortcuts::shortcuts));
    }
};

// A record changed both here and in the cloud; a side is none when it was deleted there.
struct SyncConflict {
    // conflict_list returns the entries without their map keys, so what identifies the record has
    // to be in the entry itself.
    std::string kind;
    std::string key;
    std::string name;
    std::optional<json::Value> local;
    std::optional<json::Value> cloud;

    bool operator==(const SyncConflict&) const = default;
};

template <>
struct Record<SyncConflict> {
    static constexpr std::string_view name = "SyncConflict";
    static auto fields() {
        using S = SyncConflict;
        return std::make_tuple(required("kind", &S::kind), required("key", &S::key), required("name", &S::name),
                               optional("local", &S::local), optional("cloud", &S::cloud));
    }
};

// A removal on this machine held back from the cloud until the user confirms it.
struct HeldDeletion {
    // As with a conflict, the entry identifies its record by itself because held_deletion_list
    // drops the map key. It holds no content, so a deleted record cannot be rebuilt from it.
    std::string kind;
    std::string key;
    std::string name;

    bool operator==(const HeldDeletion&) const = default;
};

template <>
struct Record<HeldDeletion> {
    static constexpr std::string_view name = "HeldDeletion";
    static auto fields() {
        return std::make_tuple(required("kind", &HeldDeletion::kind), required("key", &HeldDeletion::key),
                               required("name", &HeldDeletion::name));
    }
};

enum class ConflictChoice : std::uint8_t { ThisMachine, Cloud };

template <>
struct Enum<ConflictChoice> {
    static constexpr std::string_view name = "ConflictChoice";
    static constexpr std::array<std::pair<ConflictChoice, std::string_view>, 2> names{{
        {ConflictChoice::ThisMachine, "this_machine"},
        {ConflictChoice::Cloud, "cloud"},
    }};
};

// What a new device profile takes over from an existing one.
struct ProfileCopy {
    std::string from_profile_id;
    bool shortcuts = false;
    bool settings = false;

    bool operator==(const ProfileCopy&) const = default;
};

template <>
struct Record<ProfileCopy> {
    static constexpr std::string_view name = "ProfileCopy";
    static auto fields() {
        using S = ProfileCopy;
        // Only the source profile is required. An argument of {"from_profile_id": "p1"} is
        // accepted and asks for neither shortcuts nor settings.
        return std::make_tuple(required("from_profile_id", &S::from_profile_id),
                               with_default("shortcuts", &S::shortcuts, false),
                               with_default("settings", &S::settings, false));
    }
};

// The `copy` argument: null gives no copy.
inline Result<std::optional<ProfileCopy>> profile_copy_arg(const json::Value& v) {
    // There are two layers to check: the `Result` tells whether the argument could be read, and
    // the optional inside tells whether a copy was asked for.
    return from_value<std::optional<ProfileCopy>>(v);
}
// Gives the bare enum and not an optional, so unlike the copy argument there is no successful
// answer that means "nothing chosen".
inline Result<ConflictChoice> conflict_choice_arg(const json::Value& v) { return from_value<ConflictChoice>(v); }

// ---- the sync state file ----

// What is known of one cloud record.
struct RecordState {
    // sound_sync_status compares the local sound with this and not with `server`. While it is none
    // the sound is pending, even when `server` has content.
    std::optional<json::Value> base;    // last agreed content
    std::optional<json::Value> server;  // the cloud's content; none while deleted there
    std::int64_t rev = 0;
    std::int64_t seq = 0;

    bool operator==(const RecordState&) const = default;
};

template <>
struct Record<RecordState> {
    static constexpr std::string_view name = "RecordState";
    static auto fields() {
        using S = RecordState;
        // `rev` must be present, while a missing `seq` becomes 0.
        return std::make_tuple(optional("base", &S::base), optional("server", &S::server), required("rev", &S::rev),
                               with_default("seq", &S::seq, std::int64_t{0}));
    }
};

// One account's sync state. Record keys are the kind, "/" and the record's own key.
struct UserSyncState {
    bool enabled = false;
    bool confirmation_required = false;
    std::int64_t cursor = 0;
    bool pulled = false;
    // Keyed by record_key, for example "sound/ab". An entry stored under the bare id "ab" would
    // not be found, and the sound would show as pending.
    std::map<std::string, RecordState> records;
    std::map<std::string, SyncBlob> blobs;
    std::optional<SyncUsage> usage;
    // Keyed by the bare sound id, unlike `records` and `conflicts`. The text is passed on
    // unchanged as the status reason, unless the sound also has a conflict, which is tested first.
    std::map<std::string, std::string> not_synced;  // sound id to reason code
    std::set<std::string> reupload_files;
    // Keyed like `records`. The presence of an entry is enough to make a sound's status a
    // conflict, so it has to be erased once the conflict is settled, whatever the contents then
    // say.
    std::map<std::string, SyncConflict> conflicts;
    // Kept as raw JSON and checked only when read: profile_info takes the name, install id and
    // shortcuts if they are of the expected kind and skips them otherwise.
    std::map<std::string, json::Value> profiles;  // profile id to the profile's content
    // With none here, or with an id that is not in `profiles`, no listed profile is marked as
    // current.
    std::optional<std::string> current_profile_id;
    std::vector<RemovedShortcut> removed_shortcuts;
    std::optional<std::int64_t> last_synced_at;  // milliseconds since 1970
    std::map<std::string, HeldDeletion> held_deletions;
    std::set<std::string> confirmed_deletions;
    std::optional<std::string> unvalidated_profile;
    // There is a single slot, so only one profile at a time can have waiting shortcuts; assigning
    // those of a second profile replaces the first.
    std::optional<PendingShortcuts> pending_shortcuts;
    // None is distinct from an epoch of 0.
    std::optional<std::uint64_t> epoch;
    bool erased_elsewhere = false;

    // Compares each member exactly, without the tolerance json_values_close gives to floats. Two
    // states that differ only in `last_synced_at` are unequal.
    bool operator==(const UserSyncState&) const = default;
};

template <>
struct Record<UserSyncState> {
    static constexpr std::string_view name = "UserSyncState";
    static auto fields() {
        using S = UserSyncState;
        // The fallbacks repeat the member initializers, so an empty JSON object reads as a
        // default-constructed state. A default changed in one place has to be changed in the
        // other, or a new account and a stored one lacking the key would start out differently.
        return std::make_tuple(
            with_default("enabled", &S::enabled, false),
            with_default("confirmation_required", &S::confirmation_required, false),
            with_default("cursor", &S::cursor, std::int64_t{0}), with_default("pulled", &S::pulled, false),
            with_default("records", &S::records, std::map<std::string, RecordState>{}),
            with_default("blobs", &S::blobs, std::map<std::string, SyncBlob>{}),
            with_default("usage", &S::usage, std::optional<SyncUsage>{}),
            with_default("not_synced", &S::not_synced, std::map<std::string, std::string>{}),
            with_default("reupload_files", &S::reupload_files, std::set<std::string>{}),
            with_default("conflicts", &S::conflicts, std::map<std::string, SyncConflict>{}),
            with_default("profiles", &S::profiles, std::map<std::string, json::Value>{}),
            with_default("current_profile_id", &S::current_profile_id, std::optional<std::string>{}),
            with_default("removed_shortcuts", &S::removed_shortcuts, std::vector<RemovedShortcut>{}),
            with_default("last_synced_at", &S::last_synced_at, std::optional<std::int64_t>{}),
            with_default("held_deletions", &S::held_deletions, std::map<std::string, HeldDeletion>{}),
            with_default("confirmed_deletions", &S::confirmed_deletions, std::set<std::string>{}),
            with_default("unvalidated_profile", &S::unvalidated_profile, std::optional<std::string>{}),
            with_default("pending_shortcuts", &S::pending_shortcuts, std::optional<PendingShortcuts>{}),
            with_default("epoch", &S::epoch, std::optional<std::uint64_t>{}),
            with_default("erased_elsewhere", &S::erased_elsewhere, false));
    }
};

// The value under "state"; `users` is keyed by the account id in decimal.
struct SyncStateFile {
    std::optional<std::int64_t> last_user_id;
    // JSON object keys are text, so look-ups go through user_key. The order is that of the text
    // and not of the number: "10" comes before "9".
    std::map<std::string, UserSyncState> users;

    bool operator==(const SyncStateFile&) const = default;
};

template <>
struct Record<SyncStateFile> {
    static constexpr std::string_view name = "SyncStateFile";
    static auto fields() {
        using S = SyncStateFile;
        return std::make_tuple(with_default("last_user_id", &S::last_user_id, std::optional<std::int64_t>{}),
                               with_default("users", &S::users, std::map<std::string, UserSyncState>{}));
    }
};

// Kind "sound" and key "ab" give "sound/ab". Nothing is escaped, so a kind must not contain "/" if
// the results are to stay distinct: "a/b" with "c" and "a" with "b/c" both give "a/b/c".
inline std::string record_key(std::string_view kind, std::string_view key) {
    std::string k(kind);
    k += '/';
    k += key;
    return k;
}
// For example, 42 gives "42", with no padding or prefix. Changing the form would make the stored
// entries of `users` unreachable.
inline std::string user_key(std::int64_t user_id) { return std::to_string(user_id); }

// ---- what the front end is told ----

enum class SyncPhase : std::uint8_t { SignedOut, Disabled, Idle, Syncing, Offline, SessionExpired, Error };

template <>
struct Enum<SyncPhase> {
    static constexpr std::string_view name = "SyncPhase";
    static constexpr std::array<std::pair<SyncPhase, std::string_view>, 7> names{{
        {SyncPhase::SignedOut, "signed_out"},
        {SyncPhase::Disabled, "disabled"},
        {SyncPhase::Idle, "idle"},
        {SyncPhase::Syncing, "syncing"},
        {SyncPhase::Offline, "offline"},
        {SyncPhase::SessionExpired, "session_expired"},
        {SyncPhase::Error, "error"},
    }};
};

// The defaults agree with one another: a default-constructed value describes a signed-out user,
// with no id, sync off and all counts 0.
struct SyncStateDto {
    SyncPhase phase = SyncPhase::SignedOut;
    std::optional<std::int64_t> user_id;
    bool enabled = false;
    bool confirmation_required = false;
    bool erased_elsewhere = false;
    bool profile_required = false;
    std::optional<std::string> current_profile_id;
    // This and the next two members carry only amounts. The conflicts and held deletions
    // themselves come from conflict_list and held_deletion_list.
    std::uint64_t conflict_count = 0;
    std::uint64_t held_deletion_count = 0;
    std::uint64_t not_synced_count = 0;
    std::optional<std::int64_t> last_synced_at;
    std::optional<std::string> last_error;

    bool operator==(const SyncStateDto&) const = default;
};

template <>
struct Record<SyncStateDto> {
    static constexpr std::string_view name = "SyncStateDto";
    static auto fields() {
        using S = SyncStateDto;
        return std::make_tuple(required("phase", &S::phase), optional("user_id", &S::user_id),
                               required("enabled", &S::enabled),
                               required("confirmation_required", &S::confirmation_required),
                               required("erased_elsewhere", &S::erased_elsewhere),
                               required("profile_required", &S::profile_required),
                               optional("current_profile_id", &S::current_profile_id),
                               required("conflict_count", &S::conflict_count),
                               required("held_deletion_count", &S::held_deletion_count),
                               required("not_synced_count", &S::not_synced_count),
                               optional("last_synced_at", &S::last_synced_at), optional("last_error", &S::last_error));
    }
};

enum class SyncStage : std::uint8_t { Pulling, Transferring, Done };
enum class TransferDirection : std::uint8_t { Upload, Download };

template <>
struct Enum<SyncStage> {
    static constexpr std::string_view name = "SyncStage";
    static constexpr std::array<std::pair<SyncStage, std::string_view>, 3> names{{
        {SyncStage::Pulling, "pulling"},
        {SyncStage::Transferring, "transferring"},
        {SyncStage::Done, "done"},
    }};
};

template <>
struct Enum<TransferDirection> {
    static constexpr std::string_view name = "TransferDirection";
    static constexpr std::array<std::pair<TransferDirection, std::string_view>, 2> names{{
        {TransferDirection::Upload, "upload"},
        {TransferDirection::Download, "download"},
    }};
};

// transfer_progress and done_progress fill this by position. `current` and `total` have the same
// type, so swapping their declarations would still compile and silently exchange the two numbers.
struct SyncProgress {
    SyncStage stage = SyncStage::Pulling;
    // Set by transfer_progress only; the pulling and done values leave both this and `name` none,
    // so a reader has to allow for their absence.
    std::optional<TransferDirection> direction;
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::optional<std::string> name;

    bool operator==(const SyncProgress&) const = default;
};

template <>
struct Record<SyncProgress> {
    static constexpr std::string_view name = "SyncProgress";
    static auto fields() {
        using S = SyncProgress;
        return std::make_tuple(required("stage", &S::stage), optional("direction", &S::direction),
                               required("current", &S::current), required("total", &S::total),
                               optional("name", &S::name));
    }
};

// Relies wholly on the member initializers of SyncProgress: stage Pulling, no direction, both
// counters 0 and no name. Changing those initializers changes this answer.
inline SyncProgress pulling_progress() { return {}; }
// One file moved: `total` is never below `current`; the name is the sound's `customName` when it
// has that key, else its `name`, and none when the value taken is not a string.
SyncProgress transfer_progress(TransferDirection direction, std::uint64_t current, std::uint64_t total,
                               const json::Value& sound);
// The end of a cycle: the two transfer counters added up.
inline SyncProgress done_progress(std::uint64_t current, std::uint64_t total) {
    // Both counters go through as given; raising the total to the current count is done in
    // transfer_progress only.
    return {SyncStage::Done, std::nullopt, current, total, std::nullopt};
}

// The flags are independent, so one value can announce changes to several kinds of data at once.
// `generation` is carried as given; nothing in this type advances it.
struct SyncDataChange {
    bool sounds = false;
    bool folders = false;
    bool settings = false;
    std::uint64_t generation = 0;

    bool operator==(const SyncDataChange&) const = default;
};

template <>
struct Record<SyncDataChange> {
    static constexpr std::string_view name = "SyncDataChange";
    static auto fields() {
        using S = SyncDataChange;
        return std::make_tuple(required("sounds", &S::sounds), required("folders", &S::folders),
                               required("settings", &S::settings), required("generation", &S::generation));
    }
};

// Pending covers two cases that the front end cannot tell apart by the status: no content was ever
// agreed, or the local sound has moved away from what was agreed.
enum class SoundSyncState : std::uint8_t { Synced, Pending, Conflict, NotSynced };

template <>
struct Enum<SoundSyncState> {
    static constexpr std::string_view name = "SoundSyncState";
    static constexpr std::array<std::pair<SoundSyncState, std::string_view>, 4> names{{
        {SoundSyncState::Synced, "synced"},
        {SoundSyncState::Pending, "pending"},
        {SoundSyncState::Conflict, "conflict"},
        {SoundSyncState::NotSynced, "not_synced"},
    }};
};

struct SoundSyncStatus {
    SoundSyncState status = SoundSyncState::Pending;
    std::optional<std::string> reason;  // the kept reason code, for NotSynced only

    bool operator==(const SoundSyncStatus&) const = default;
};

template <>
struct Record<SoundSyncStatus> {
    static constexpr std::string_view name = "SoundSyncStatus";
    static auto fields() {
        return std::make_tuple(required("status", &SoundSyncStatus::status),
                               optional("reason", &SoundSyncStatus::reason));
    }
};

// In order: an open conflict, a not-synced entry, no agreed content (pending), then whether the
// agreed content is close to the local sound's comparison form.
SoundSyncStatus sound_sync_status(const UserSyncState& account, const std::string& sound_id,
                                  const json::Value& local_sound);

// The two flags answer different questions and can differ. `is_current` compares the profile id
// with the account's current one, while `is_this_machine` compares the install id stored in the
// profile's content with the one the caller passes.
struct ProfileInfo {
    std::string id;
    std::string name;
    bool is_current = false;
    bool is_this_machine = false;
    // Counts only entries whose value is text: shortcuts of {"a": "F1", "b": null} give 1.
    std::uint64_t shortcut_count = 0;
    // Taken from the account's waiting shortcuts and not from the profile's content. It is not
    // subtracted from `shortcut_count`, so a sound present in both places is counted in each.
    std::uint64_t pending_shortcut_count = 0;

    bool operator==(const ProfileInfo&) const = default;
};

template <>
struct Record<ProfileInfo> {
    static constexpr std::string_view name = "ProfileInfo";
    static auto fields() {
        using S = ProfileInfo;
        return std::make_tuple(required("id", &S::id), required("name", &S::name),
                               required("is_current", &S::is_current), required("is_this_machine", &S::is_this_machine),
                               required("shortcut_count", &S::shortcut_count),
                               required("pending_shortcut_count", &S::pending_shortcut_count));
    }
};

// The line of one profile of the account, from its stored content.
ProfileInfo profile_info(const UserSyncState& account, const std::string& profile_id, const json::Value& content,
                         std::string_view install_id);
// Every profile of the account, by name and then id (bytewise).
std::vector<ProfileInfo> list_profile_infos(const UserSyncState& account, std::string_view install_id);
// Sorts in place by bytes and not by language rules, so "Zoe" comes before "anna". Since the ids
// in an account are unique map keys, the order of its profiles is fully determined.
void sort_profiles(std::vector<ProfileInfo>& profiles);

// Carries the profile's line together with the shortcuts taken out. The list is a plain vector
// under a required key, so "nothing removed" is an empty list and not an absent one.
struct ProfileAnswer {
    ProfileInfo profile;
    std::vector<RemovedShortcut> removed_shortcuts;

    bool operator==(const ProfileAnswer&) const = default;
};

template <>
struct Record<ProfileAnswer> {
    static constexpr std::string_view name = "ProfileAnswer";
    static auto fields() {
        return std::make_tuple(required("profile", &ProfileAnswer::profile),
                               required("removed_shortcuts", &ProfileAnswer::removed_shortcuts));
    }
};

// Applied and pending shortcuts are only counted, while removed ones are listed in full because
// each has its own reason. The members are independent, so whoever fills the answer has to keep
// them consistent.
struct ShortcutCopyAnswer {
    ProfileInfo profile;
    std::uint64_t applied = 0;
    std::uint64_t pending = 0;
    std::vector<RemovedShortcut> removed_shortcuts;

    bool operator==(const ShortcutCopyAnswer&) const = default;
};

template <>
struct Record<ShortcutCopyAnswer> {
    static constexpr std::string_view name = "ShortcutCopyAnswer";
    static auto fields() {
        using S = ShortcutCopyAnswer;
        return std::make_tuple(required("profile", &S::profile), required("applied", &S::applied),
                               required("pending", &S::pending), required("removed_shortcuts", &S::removed_shortcuts));
    }
};

// The lists for the front end, in the byte order of their record keys.
std::vector<SyncConflict> conflict_list(const UserSyncState& account);
// The entries are copies, so changing the returned list leaves the account's held deletions as
// they were.
std::vector<HeldDeletion> held_deletion_list(const UserSyncState& account);

}  // namespace tsn::records
