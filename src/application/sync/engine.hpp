#pragma once
// The sync runtime: the per-account sync state of "sync_state.json" behind one lock, the phase
// shown to the front end, the session and switch counters that stop a running cycle, and the
// account-state operations of the sync commands.
//
//   auto runtime = std::make_shared<SyncRuntime>(library, files, store, events);  // loads the state
//   runtime->set_enabled(user, true);        // saves and emits "sync-state-changed"
//   auto view = runtime->state_view(user);
//
// Locks: the state lock, the status lock and the session lock are never held two at once, and
// none while an event is emitted. `save_state` holds the state lock while the store writes.

#include "records/cloud_records.hpp"
#include "records/sync_records.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tsn::sync {

using records::Result;
using Error = std::optional<std::string>;  // none: success
using UserId = std::int64_t;

inline constexpr const char* kEngineTarget = "tessarindo_lib::application::sync::engine";
inline constexpr const char* kCommandsTarget = "tessarindo_lib::application::sync::commands";

// Sound id (or folder id) to entry, ordered bytewise.
using EntryMap = std::map<std::string, json::Value>;
using EntryChange = std::pair<std::string, std::optional<json::Value>>;

// This machine's library as sync reads and writes it.
class LocalLibrary {
public:
    virtual ~LocalLibrary() = default;
    virtual Error stores_settled() = 0;
    // None: no sound data stored.
    virtual Result<std::optional<EntryMap>> read_sounds() = 0;
    virtual Error write_sounds(const std::vector<EntryChange>& changes) = 0;
    // One sound entry; none when it is not stored.
    virtual Result<std::optional<json::Value>> read_sound(const std::string& id);
    // Writes one sound (none: removes it) at the cost of that sound, durable only with the next
    // `flush_sounds` or save of the sounds; the sync journal keeps it safe until then. Gives the
    // entry it replaced.
    virtual Result<std::optional<json::Value>> stage_sound(const std::string& id, const std::optional<json::Value>& entry);
    virtual Error flush_sounds() { return std::nullopt; }
    virtual Result<std::optional<EntryMap>> read_folders() = 0;
    virtual Error write_folders(const std::string& id, const std::optional<json::Value>& entry) = 0;
    // This machine's profile settings and devices.
    virtual Result<std::pair<json::Value, json::Value>> read_settings() = 0;
    virtual Error apply_settings(const std::optional<json::Value>& settings,
                                 const std::optional<json::Value>& devices) = 0;
    virtual Result<std::string> install_id() = 0;
    virtual std::string machine_name() = 0;
    // The identity of a key combination, equal for two spellings of it; none when it is none.
    virtual std::optional<std::string> parse_shortcut(const std::string& text) = 0;
    virtual bool shortcut_registrable(const std::string& text) = 0;
};

// The state file, and beside it a journal of the changes made since it was last written: each
// entry is one applied item or one stored page, so that keeping it safe costs that item only. A
// save writes the whole state and empties the journal; at start the journal is laid over the
// loaded state.
class SyncStateStore {
public:
    virtual ~SyncStateStore() = default;
    virtual Result<records::SyncStateFile> load() = 0;
    virtual Error save(const records::SyncStateFile& state) = 0;
    // Durable when it returns. A store without a journal, or whose journal is full, refuses, and
    // the caller saves instead.
    virtual Error append(const json::Value& entry) { return std::string("No journal"); }
    // The journal's bytes since the last save (at most `kMaxJournalBytes`); a failure when it is
    // not a regular file or is larger.
    virtual Result<std::string> journal_text() { return std::string(); }
    // Moves a damaged journal out of the way, kept beside the state file.
    virtual void set_journal_aside() {}
};

inline constexpr std::uint64_t kMaxJournalBytes = 16 << 20;

class SyncEventSink {
public:
    virtual ~SyncEventSink() = default;
    virtual void state_changed(const records::SyncStateDto& state) = 0;
    virtual void progress(const records::SyncProgress& progress) = 0;
    virtual void data_changed(bool sounds, bool folders, bool settings) = 0;
    virtual void conflicts_changed(const std::vector<records::SyncConflict>& conflicts) = 0;
    virtual void shortcuts_removed(const std::vector<records::RemovedShortcut>& removed) = 0;
    virtual void deletions_held(const std::vector<records::HeldDeletion>& held) = 0;
};

// The folders of file sync, in the application data folder.
struct LocalFileContext {
    std::filesystem::path sounds;
    std::filesystem::path images;
    std::filesystem::path temp;
};
LocalFileContext build_sync_local_context(const std::filesystem::path& data_dir);

// The three-way decision on one record, from its agreed, local and cloud versions.
enum class ChangeClass : std::uint8_t { Unchanged, LocalChanged, CloudChanged, BothSame, Conflict };
ChangeClass classify_change(std::string_view kind, const std::optional<json::Value>& base,
                            const std::optional<json::Value>& local, const std::optional<json::Value>& server);

class SyncRuntime {
public:
    SyncRuntime(std::shared_ptr<LocalLibrary> library, LocalFileContext files, std::shared_ptr<SyncStateStore> store,
                std::shared_ptr<SyncEventSink> events);

    LocalLibrary& library() const { return *library_; }
    SyncEventSink& events() const { return *events_; }
    const LocalFileContext& files() const { return files_; }

    // ---- state and status ----
    // Writes the staged local sounds and the whole state; empties the journal.
    void save_state();
    // Keeps one applied item safe at the cost of that item: its entries of the account's state
    // (record, conflict, held and confirmed deletion, not-synced reason, re-upload mark, the blobs
    // its content names; a device profile's profile fields) and, when given, the sound entry that
    // was staged for it, as one journal entry. Falls back to `save_state`.
    struct StagedSound {
        std::string id;
        std::optional<json::Value> before, after;
    };
    void journal_item(UserId user, const std::string& kind, const std::string& key,
                      const std::optional<StagedSound>& sound = std::nullopt, bool profile_fields = false);
    // Keeps one stored page of the changes feed safe: the record states it touched, its blobs,
    // the cursor, usage and epoch.
    void journal_page(UserId user, const records::ChangesPage& page);
    records::SyncStateDto state_view(std::optional<UserId> user) const;
    void emit_state(std::optional<UserId> user);
    void set_phase(records::SyncPhase phase, std::optional<std::string> error);
    records::SyncPhase phase() const;

    bool is_enabled(UserId user);
    // "Sync is off" when the account's sync is off.
    Error require_enabled(UserId user);
    void set_enabled(UserId user, bool enabled);
    void set_user(UserId user);
    void note_signed_out();
    void sign_out();
    void mark_kinds_reset(const std::vector<std::string>& kinds);
    void mark_erased_elsewhere(UserId user, std::uint64_t epoch);
    void reset_after_erase(UserId user, std::uint64_t epoch);
    void dismiss_erased_elsewhere(UserId user);
    std::optional<records::SyncUsage> usage(UserId user);

    // ---- session ----
    void session_changed();
    void set_session_user(std::optional<UserId> user);
    std::optional<UserId> session_user() const;
    std::uint64_t session_generation() const { return session_generation_.load(); }
    std::uint64_t switch_generation() const { return switch_generation_.load(); }
    void raise_switch_generation() { switch_generation_.fetch_add(1); }
    std::mutex& cycle_lock() { return cycle_lock_; }

    // ---- conflicts, held deletions, removed shortcuts ----
    std::vector<records::SyncConflict> conflicts(UserId user);
    Error resolve_conflict(UserId user, const std::string& kind, const std::string& key,
                           records::ConflictChoice choice);
    Error resolve_all_conflicts(UserId user, records::ConflictChoice choice);
    std::vector<records::HeldDeletion> held_deletions(UserId user);
    // Confirms the held deletions the user was shown; those held since stay held.
    void confirm_deletions(UserId user, const std::vector<records::HeldDeletion>& shown);
    void restore_deletions(UserId user);
    std::vector<records::RemovedShortcut> removed_shortcuts(UserId user);
    void dismiss_removed_shortcuts(UserId user);

    // Sound id to status for every local sound; empty while the account's sync is off.
    Result<std::map<std::string, records::SoundSyncStatus>> sound_statuses(UserId user);

    // A local sound as sync compares and pushes it; its image is kept only while the image file
    // is here or the agreed content has an image.
    json::Value local_sound_content(UserId user, const std::string& id, const json::Value& entry);
    // The profile as this machine would push it (the current one), or its stored content.
    Result<std::optional<json::Value>> local_profile_content(UserId user, const std::string& profile_id);

    // Runs `f` on the account's state (created when missing) under the state lock.
    template <class F>
    auto with_account(UserId user, F&& f) {
        std::lock_guard lock(state_mu_);
        return f(account_locked(user));
    }
    template <class F>
    auto with_state(F&& f) {
        std::lock_guard lock(state_mu_);
        return f(state_);
    }

private:
    records::UserSyncState& account_locked(UserId user);
    void save_state_locked();
    void append_locked(const json::Value& entry);
    // Lays the journal over the loaded state and the local sounds, then saves.
    void replay_journal();
    // The local content of one item for conflict resolution; none when it is not here.
    Result<std::optional<json::Value>> local_item_content(UserId user, const std::string& kind,
                                                          const std::string& key);
    // Removes the conflict and sets the agreed content; no save, no event.
    Error resolve_locked_step(UserId user, const std::string& kind, const std::string& key,
                              records::ConflictChoice choice);
    void emit_conflicts_and_state(UserId user);
    void emit_held_and_state(UserId user);

    std::shared_ptr<LocalLibrary> library_;
    LocalFileContext files_;
    std::shared_ptr<SyncStateStore> store_;
    std::shared_ptr<SyncEventSink> events_;

    mutable std::mutex state_mu_;
    records::SyncStateFile state_;

    mutable std::mutex status_mu_;
    records::SyncPhase phase_ = records::SyncPhase::Idle;
    std::optional<std::string> last_error_;

    mutable std::mutex session_mu_;
    std::optional<UserId> session_user_;

    std::atomic<std::uint64_t> session_generation_{0};
    std::atomic<std::uint64_t> switch_generation_{0};
    std::mutex cycle_lock_;
};

// The entries of the journal's whole lines, in order; an unfinished last line (a crash while it
// was written) is left out. Fails when a whole line is not a JSON object.
Result<std::vector<json::Value>> parse_journal(std::string_view text);
// Lays the entries over `state` and gives the sound entries to stage again, in order. Fails on
// an entry that does not read, for a user or kind that cannot be, or with a sound entry whose id
// cannot name a file or whose file or image is not a plain name inside `data_dir`; `state` is
// then partly changed.
Result<std::vector<SyncRuntime::StagedSound>> lay_journal_over(records::SyncStateFile& state,
                                                               const std::vector<json::Value>& entries,
                                                               const std::filesystem::path& data_dir);

// Resets what an account learnt from the cloud (switching sync on, an erase).
void reset_progress(records::UserSyncState& account);

}  // namespace tsn::sync
