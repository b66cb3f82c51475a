/*
 * Holds the sync state of the accounts in memory and keeps it on disk as a whole state file plus a
 * journal of small entries. On construction the state file is loaded and the journal laid over it;
 * afterwards journal_item and journal_page append the current values of what changed, while
 * save_state writes everything at once. state_mu_ guards the state and status_mu_ the phase and
 * last error. Methods change the state first, then save, then send events, since saving and
 * building the event view take the locks themselves. classify_change compares the last agreed
 * content (base) with the local and cloud ones, and several methods steer its next answer just by
 * changing or clearing a base.
 */
#include "application/sync/engine.hpp"

#include "application/sync/profiles.hpp"
#include "infrastructure/log/log.hpp"
#include "records/codec.hpp"
#include "records/node.hpp"
#include "records/sounds.hpp"

#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace tsn::sync {

namespace fs = std::filesystem;
using records::ConflictChoice;
using records::SyncPhase;
using records::UserSyncState;

namespace {

// An absent value stays absent instead of becoming empty content, so classify_change can tell a
// deleted item from an item with nothing in it.
std::optional<json::Value> comparable(std::string_view kind, const std::optional<json::Value>& v) {
    if (!v) return std::nullopt;
    return records::comparable_record_data(kind, *v);
}

// The slash right after the kind is part of the match: for kind "sound", the key "sound/a" matches
// and "sounds/a" does not.
bool kind_matches(const std::string& key, const std::vector<std::string>& kinds) {
    for (const auto& kind : kinds)
        if (key.size() > kind.size() && key.compare(0, kind.size(), kind) == 0 && key[kind.size()] == '/') return true;
    return false;
}

template <class Map>
void erase_kinds(Map& map, const std::vector<std::string>& kinds) {
    std::erase_if(map, [&](const auto& entry) { return kind_matches(entry.first, kinds); });
}

}  // namespace

// Failure means the sounds could not be read. An empty optional is a good answer: either there is
// no sound collection yet or the id is not in it.
Result<std::optional<json::Value>> LocalLibrary::read_sound(const std::string& id) {
    using Out = Result<std::optional<json::Value>>;
    auto sounds = read_sounds();
    if (!sounds) return Out::failure(sounds.error());
    if (!*sounds) return std::optional<json::Value>{};
    auto it = (*sounds)->find(id);
    if (it == (*sounds)->end()) return std::optional<json::Value>{};
    return std::optional<json::Value>(it->second);
}

// Returns the entry as it was before the write, which is what the "before" of a StagedSound needs.
// If the read fails nothing is written, because a change without a known earlier entry could not
// be replayed safely from the journal.
Result<std::optional<json::Value>> LocalLibrary::stage_sound(const std::string& id,
                                                             const std::optional<json::Value>& entry) {
    using Out = Result<std::optional<json::Value>>;
    auto before = read_sound(id);
    if (!before) return before;
    if (auto err = write_sounds({{id, entry}})) return Out::failure(*err);
    return before;
}

// The sounds folder must stay directly below data_dir: replay_journal takes its parent as the data
// folder when it checks staged paths.
LocalFileContext build_sync_local_context(const std::filesystem::path& data_dir) {
    return {data_dir / "sounds", data_dir / "images", data_dir / "sync_tmp"};
}

// Three-way comparison in which an absent value means the item does not exist on that side.
// LocalChanged means this machine's side moved away from the base, deletion included, and
// CloudChanged the same for the cloud. With base A, local B and cloud A the answer is
// LocalChanged; with local B and cloud C it is Conflict.
ChangeClass classify_change(std::string_view kind, const std::optional<json::Value>& base_in,
                            const std::optional<json::Value>& local_in, const std::optional<json::Value>& server_in) {
    const auto b = comparable(kind, base_in);
    const auto l = comparable(kind, local_in);
    const auto s = comparable(kind, server_in);
    const auto same = [](const json::Value& x, const json::Value& y) { return records::json_values_close(x, y); };
    // Without a base nothing was ever agreed, so a missing side counts as "not there yet" and
    // never as a deletion. Clearing a base is therefore how mark_kinds_reset and restore_deletions
    // bring an item back from whichever side still has it.
    if (!b) {
        if (!l && !s) return ChangeClass::Unchanged;
        if (l && !s) return ChangeClass::LocalChanged;
        if (!l) return ChangeClass::CloudChanged;
        return same(*l, *s) ? ChangeClass::BothSame : ChangeClass::Conflict;
    }
    // Both sides dropped an item they once agreed on, so there is nothing left to transfer.
    if (!l && !s) return ChangeClass::BothSame;
    // The cloud deleted the item. The deletion counts as a plain cloud change only while the local
    // copy still equals the base; a local edit made since then would be lost, so that is a
    // conflict.
    if (!s) return same(*l, *b) ? ChangeClass::CloudChanged : ChangeClass::Conflict;
    // The mirror case: a local deletion is a local change only if the cloud copy has not moved
    // since the base.
    if (!l) return same(*s, *b) ? ChangeClass::LocalChanged : ChangeClass::Conflict;
    const bool local_same = same(*l, *b);
    const bool server_same = same(*s, *b);
    if (local_same && server_same) return ChangeClass::Unchanged;
    if (local_same) return ChangeClass::CloudChanged;
    if (server_same) return ChangeClass::LocalChanged;
    // Both sides moved away from the base. If they arrived at the same content there is nothing to
    // ask the user.
    return same(*l, *s) ? ChangeClass::BothSame : ChangeClass::Conflict;
}

// Forgets what was synced so that the next pull starts from cursor 0. The enabled flag, usage,
// epoch, last sync time, pending shortcuts and removed shortcuts stay; erase_account clears some
// of these on top.
void reset_progress(UserSyncState& a) {
    a.cursor = 0;
    a.pulled = false;
    a.records.clear();
    a.blobs.clear();
    a.not_synced.clear();
    a.reupload_files.clear();
    a.conflicts.clear();
    a.profiles.clear();
    a.held_deletions.clear();
    a.confirmed_deletions.clear();
    a.current_profile_id.reset();
    a.unvalidated_profile.reset();
}

// replay_journal runs inside the constructor and uses the library, the file folders and the store,
// so these members have to be set before the body starts.
SyncRuntime::SyncRuntime(std::shared_ptr<LocalLibrary> library, LocalFileContext files,
                         std::shared_ptr<SyncStateStore> store, std::shared_ptr<SyncEventSink> events)
    : library_(std::move(library)), files_(std::move(files)), store_(std::move(store)), events_(std::move(events)) {
    auto loaded = store_->load();
    if (loaded) {
        state_ = std::move(*loaded);
        replay_journal();
    } else {
        // The journal's entries build on the state that was lost; the first save drops them.
        TSN_ERROR_F(kEngineTarget, (log::Fields{{"error", loaded.error()}}),
                    "Failed to read the sync state, starting over");
    }
}

// The caller must hold state_mu_ for as long as it uses the reference. An account that does not
// exist yet is created with default values, which is why state_view looks accounts up with find
// instead.
UserSyncState& SyncRuntime::account_locked(UserId user) { return state_.users[records::user_key(user)]; }

void SyncRuntime::save_state() {
    std::lock_guard lock(state_mu_);
    save_state_locked();
}

void SyncRuntime::save_state_locked() {
    // The staged sounds first: the save empties the journal that keeps them.
    if (auto err = library_->flush_sounds()) {
        TSN_WARN_F(kEngineTarget, (log::Fields{{"error", *err}}), "Failed to save the sync state");
        return;
    }
    // A failed save is only logged. The state in memory remains complete, so the next save writes
    // these changes as well.
    if (auto err = store_->save(state_))
        TSN_WARN_F(kEngineTarget, (log::Fields{{"error", *err}}), "Failed to save the sync state");
}

// The caller holds state_mu_ and has already changed state_. That lets a set result from append be
// answered with a full save, which contains everything the entry would have said.
void SyncRuntime::append_locked(const json::Value& entry) {
    if (store_->append(entry)) save_state_locked();
}

namespace {

// Null is the journal's sign for "not set". set_optional reads it back as a reset, so the removal
// of a value survives a replay too.
template <class T>
json::Value value_or_null(const std::optional<T>& v) {
    return v ? records::to_value(*v) : json::Value();
}

// A missing key is written as null, which set_entry turns into an erase on replay. An entry can
// thus record that a conflict or a held deletion has gone.
template <class Map>
json::Value entry_or_null(const Map& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? json::Value() : records::to_value(it->second);
}

// Sets `map[key]` from a journal value, or removes it for null. False when the value does not read.
template <class Map>
bool set_entry(Map& map, const std::string& key, const json::Value& v) {
    using T = typename Map::mapped_type;
    if (v.is_null()) {
        map.erase(key);
        return true;
    }
    // Raw JSON is stored as it is. Other types have to parse first, and when they do not, the
    // existing entry is left untouched.
    if constexpr (std::is_same_v<T, json::Value>) {
        map[key] = v;
        return true;
    } else {
        auto read = records::from_value<T>(v);
        if (!read) return false;
        map[key] = std::move(*read);
        return true;
    }
}

template <class T>
bool set_optional(std::optional<T>& field, const json::Value& v) {
    if (v.is_null()) {
        field.reset();
        return true;
    }
    auto read = records::from_value<T>(v);
    if (!read) return false;
    field = std::move(*read);
    return true;
}

// Sets have no value to store, so the journal carries a flag, and false removes the key just as
// null does for the maps.
void set_member(std::set<std::string>& set, const std::string& key, bool present) {
    if (present) set.insert(key);
    else set.erase(key);
}

std::optional<json::Value> optional_of(const json::Value& v) {
    if (v.is_null()) return std::nullopt;
    return v;
}

bool known_kind(std::string_view kind) { return kind == "sound" || kind == "folder" || kind == "device_profile"; }

// A state key of a record ("kind/key") of a known kind. Any key the cloud holds may stand in the
// state; the cycle checks a sound's id before it names a file with it.
bool valid_record_key(std::string_view rk) {
    // Only the first slash separates kind from key, so a key may contain slashes itself:
    // "folder/a/b" is kind "folder" with key "a/b".
    const auto slash = rk.find('/');
    return slash != std::string_view::npos && known_kind(rk.substr(0, slash));
}

bool valid_blob_key(std::string_view bk) {
    const auto slash = bk.find('/');
    return slash != std::string_view::npos && (bk.substr(0, slash) == "sound" || bk.substr(0, slash) == "image");
}

// Accepts only the spelling that user_key produces, because account_locked looks accounts up by
// that text. A second spelling of the same id would create a separate account that no lookup
// reaches.
bool valid_user_key(const std::string& user) {
    if (user.empty() || user.size() > 20) return false;
    try {
        // stoll skips leading blanks, accepts a plus sign and stops at the first character that is
        // not a digit. The checks on the used length and on the text built back from the number
        // refuse such input; a number out of range throws and ends in the catch.
        std::size_t used = 0;
        const long long id = std::stoll(user, &used);
        return used == user.size() && records::user_key(id) == user;
    } catch (const std::exception&) {
        return false;
    }
}

// An absolute path with no "." or ".." in it, below `dir`.
bool inside_folder(const fs::path& path, const fs::path& dir) {
    if (!path.is_absolute()) return false;
    for (const auto& part : path)
        if (part == "." || part == "..") return false;
    // Compares whole path components rather than text, so "/data2/a.wav" is not inside "/data".
    // Something must remain after the folder's own parts, hence the folder itself does not count
    // as inside.
    auto d = dir.begin();
    auto p = path.begin();
    for (; d != dir.end(); ++d, ++p)
        if (p == path.end() || *p != *d) return false;
    return p != path.end();
}

// A sound entry as sync writes it for `id`: its id, its file inside the data folder, an image
// that is a plain file name.
std::optional<std::string> check_staged_sound(const json::Value& sound, const std::string& id, const fs::path& data_dir) {
    // Null stands for "no such sound" and is valid on either side of a staged change: as "before"
    // for a new sound, as "after" for a removed one.
    if (sound.is_null()) return std::nullopt;
    if (!sound.is_object()) return "a sound entry that is not an object";
    // The id, path and image members may be missing; they are checked only when present.
    if (auto it = sound.find("id"); it != sound.end() && !(it->is_string() && it->get_ref<const std::string&>() == id))
        return "a sound entry of another id";
    if (auto it = sound.find("path"); it != sound.end() && !(it->is_string() && inside_folder(it->get<std::string>(), data_dir)))
        return "a sound file outside the data folder";
    if (auto it = sound.find("image"); it != sound.end() && !it->is_null()) {
        // An image that is not an object gets the end iterator here, so it is refused by the same
        // test as an object without a localPath.
        const auto path = it->is_object() ? it->find("localPath") : it->end();
        if (path == it->end() || !path->is_string() || !records::is_valid_file_name(path->get_ref<const std::string&>()))
            return "an image that is not a plain file name";
    }
    return std::nullopt;
}

// One journal entry over the state; the reason when part of it does not read or cannot be.
std::optional<std::string> apply_journal_entry(records::SyncStateFile& state, const json::Value& e,
                                               std::vector<SyncRuntime::StagedSound>& sounds, const fs::path& data_dir) {
    // Entries hold resulting values, not differences, so laying the same entry down twice gives
    // the same state, and for one item the last entry wins. On failure the account may already be
    // partly changed, so the caller has to pass a state it can throw away.
    if (!e.is_object() || !e.contains("user") || !e["user"].is_string() || !valid_user_key(e["user"].get<std::string>()))
        return "an entry without a user";
    UserSyncState& a = state.users[e["user"].get<std::string>()];
    bool ok = true;
    // An entry is either a pulled page or a single item; one with a "page" member is read as a
    // page and the item part below is never reached.
    if (auto page = e.find("page"); page != e.end()) {
        if (!page->is_object()) return "a page that is not an object";
        const json::Value records = page->value("records", json::Value::object());
        const json::Value blobs = page->value("blobs", json::Value::object());
        if (!records.is_object() || !blobs.is_object()) return "a page that does not read";
        // The key is checked before the value is set, so a record with an unknown kind never
        // enters the map. The loop goes on after a bad one, and the entry is refused at the end.
        for (const auto& [rk, v] : records.items()) ok &= valid_record_key(rk) && set_entry(a.records, rk, v);
        for (const auto& [bk, v] : blobs.items()) ok &= valid_blob_key(bk) && set_entry(a.blobs, bk, v);
        if (auto c = page->find("cursor"); c != page->end() && c->is_number_integer()) a.cursor = c->get<std::int64_t>();
        ok &= set_optional(a.usage, page->value("usage", json::Value()));
        ok &= set_optional(a.epoch, page->value("epoch", json::Value()));
        // journal_page does not write this flag; that a page entry exists is proof enough that a
        // pull took place.
        a.pulled = true;
        if (!ok) return "a page that does not read";
        return std::nullopt;
    }
    const json::Value* kind_value = e.contains("kind") ? &e["kind"] : nullptr;
    const json::Value* key_value = e.contains("key") ? &e["key"] : nullptr;
    if (!kind_value || !kind_value->is_string() || !key_value || !key_value->is_string())
        return "an item without a kind or key";
    const std::string kind = kind_value->get<std::string>();
    const std::string key = key_value->get<std::string>();
    const std::string rk = records::record_key(kind, key);
    if (!valid_record_key(rk)) return "an item of an unknown kind";
    // A member missing from the entry reads as null and so erases the stored value. An item entry
    // must therefore describe the item completely, as journal_item does.
    ok &= set_entry(a.records, rk, e.value("record", json::Value()));
    ok &= set_entry(a.conflicts, rk, e.value("conflict", json::Value()));
    ok &= set_entry(a.held_deletions, rk, e.value("held", json::Value()));
    set_member(a.confirmed_deletions, rk, e.value("confirmed", false));
    if (kind == "sound") {
        ok &= set_entry(a.not_synced, key, e.value("not_synced", json::Value()));
        set_member(a.reupload_files, key, e.value("reupload", false));
    }
    const json::Value blobs = e.value("blobs", json::Value::object());
    if (!blobs.is_object()) return "an item whose files do not read";
    // Only the listed files are updated. Unlike the item's own fields, a file that is not
    // mentioned keeps its state.
    for (const auto& [bk, v] : blobs.items()) ok &= valid_blob_key(bk) && set_entry(a.blobs, bk, v);
    // Account-wide profile fields are touched only by entries that carry them; without this block
    // they keep the values from earlier entries.
    if (auto p = e.find("profile_fields"); p != e.end() && p->is_object()) {
        if (kind == "device_profile") ok &= set_entry(a.profiles, key, p->value("profile", json::Value()));
        ok &= set_optional(a.current_profile_id, p->value("current_profile_id", json::Value()));
        ok &= set_optional(a.unvalidated_profile, p->value("unvalidated_profile", json::Value()));
        ok &= set_optional(a.pending_shortcuts, p->value("pending_shortcuts", json::Value()));
        auto removed = records::from_value<std::vector<records::RemovedShortcut>>(
            p->value("removed_shortcuts", json::Value::array()));
        if (removed) a.removed_shortcuts = std::move(*removed);
        else ok = false;
    }
    if (!ok) return "an item that does not read";
    // The staged entry has to belong to the item this journal entry is about. Otherwise a damaged
    // line could change one sound under the name of another.
    if (auto s = e.find("sound"); s != e.end()) {
        const auto id = s->is_object() ? s->find("id") : s->end();
        if (kind != "sound" || id == s->end() || !id->is_string() || id->get_ref<const std::string&>() != key)
            return "a sound entry of another id";
        // valid_record_key accepts any text after the kind, but a staged sound's id is also used
        // to name a file, so the stricter rule applies here.
        if (!records::is_valid_file_name(key)) return "a sound entry for an id that cannot name a file";
        const json::Value before = s->value("before", json::Value());
        const json::Value after = s->value("after", json::Value());
        for (const json::Value* v : {&before, &after})
            if (auto reason = check_staged_sound(*v, key, data_dir)) return reason;
        // Staged sounds are only collected here. The library is not touched until all entries have
        // been read, since a later bad entry rejects the whole journal.
        sounds.push_back({key, optional_of(before), optional_of(after)});
    }
    return std::nullopt;
}

}  // namespace

// Records one item as it stands in the state, so it has to be called after the change. Reading the
// values and appending them happen under one lock, which keeps another thread from slipping a
// newer value in between.
void SyncRuntime::journal_item(UserId user, const std::string& kind, const std::string& key,
                               const std::optional<StagedSound>& sound, bool profile_fields) {
    std::lock_guard lock(state_mu_);
    UserSyncState& a = account_locked(user);
    const std::string rk = records::record_key(kind, key);
    json::Value e = json::Value::object();
    e["user"] = records::user_key(user);
    e["kind"] = kind;
    e["key"] = key;
    e["record"] = entry_or_null(a.records, rk);
    e["conflict"] = entry_or_null(a.conflicts, rk);
    e["held"] = entry_or_null(a.held_deletions, rk);
    e["confirmed"] = a.confirmed_deletions.count(rk) > 0;
    if (kind == "sound") {
        e["not_synced"] = entry_or_null(a.not_synced, key);
        e["reupload"] = a.reupload_files.count(key) > 0;
        json::Value blobs = json::Value::object();
        // Only the files named by the cloud's version of the sound are written along. With a
        // file_sha256 of "ab" the key looked up is "sound/ab"; a file the state does not know is
        // left out, which leaves it unchanged on replay.
        if (auto r = a.records.find(rk); r != a.records.end() && r->second.server && r->second.server->is_object())
            for (const auto& [member, blob_kind] : {std::pair{"file_sha256", "sound"}, std::pair{"image_sha256", "image"}})
                if (auto sha = r->second.server->find(member); sha != r->second.server->end() && sha->is_string()) {
                    const std::string bk = std::string(blob_kind) + "/" + sha->get<std::string>();
                    if (auto b = a.blobs.find(bk); b != a.blobs.end()) blobs[bk] = records::to_value(b->second);
                }
        e["blobs"] = std::move(blobs);
    }
    // Any kind of item can carry the account's profile fields when the caller asks for it, but the
    // profile itself is written only for a device profile, where the key is the profile's id.
    if (kind == "device_profile" || profile_fields) {
        json::Value p = json::Value::object();
        if (kind == "device_profile") p["profile"] = entry_or_null(a.profiles, key);
        p["current_profile_id"] = value_or_null(a.current_profile_id);
        p["unvalidated_profile"] = value_or_null(a.unvalidated_profile);
        p["pending_shortcuts"] = value_or_null(a.pending_shortcuts);
        p["removed_shortcuts"] = records::to_value(a.removed_shortcuts);
        e["profile_fields"] = std::move(p);
    }
    // Null before or after means the sound did not exist on that side; optional_of turns it back
    // into an empty optional on replay.
    if (sound) {
        json::Value s = json::Value::object();
        s["id"] = sound->id;
        s["before"] = sound->before ? *sound->before : json::Value();
        s["after"] = sound->after ? *sound->after : json::Value();
        e["sound"] = std::move(s);
    }
    append_locked(e);
}

// Call this once the page has been merged into the state. The page only says which keys were
// touched; the values come from the state, because a pulled record older than the stored one is
// ignored and must not return through the journal.
void SyncRuntime::journal_page(UserId user, const records::ChangesPage& page) {
    std::lock_guard lock(state_mu_);
    UserSyncState& a = account_locked(user);
    json::Value p = json::Value::object();
    json::Value touched = json::Value::object();
    for (const auto& record : page.records) {
        const std::string rk = records::record_key(record.kind, record.key);
        if (auto it = a.records.find(rk); it != a.records.end()) touched[rk] = records::to_value(it->second);
    }
    json::Value blobs = json::Value::object();
    for (const auto& blob : page.blobs) {
        const std::string bk = blob.kind + "/" + blob.sha256;
        if (auto it = a.blobs.find(bk); it != a.blobs.end()) blobs[bk] = records::to_value(it->second);
    }
    p["records"] = std::move(touched);
    p["blobs"] = std::move(blobs);
    // The cursor travels in the same entry as the records it covers. After a replay the pull goes
    // on behind this page, with neither a gap nor a page counted as read whose records are
    // missing.
    p["cursor"] = a.cursor;
    p["usage"] = value_or_null(a.usage);
    p["epoch"] = value_or_null(a.epoch);
    json::Value e = json::Value::object();
    e["user"] = records::user_key(user);
    e["page"] = std::move(p);
    append_locked(e);
}

// Each entry is one line. Empty text gives an empty list, while a complete line that does not
// parse to an object, a blank one included, fails the whole journal.
Result<std::vector<json::Value>> parse_journal(std::string_view bytes) {
    using Out = Result<std::vector<json::Value>>;
    std::vector<json::Value> out;
    std::size_t start = 0;
    // Text after the last newline is ignored: it is what an append cut off halfway leaves behind.
    // Two full lines followed by half of a third give two entries and no error.
    for (std::size_t end = bytes.find('\n'); end != std::string_view::npos; end = bytes.find('\n', start)) {
        // The stores' reader: strict, and nested no deeper than it allows.
        auto entry = records::parse_value(bytes.substr(start, end - start), nullptr);
        if (!entry || !entry->is_object()) return Out::failure("line " + std::to_string(out.size() + 1) + " is not an entry");
        out.push_back(std::move(*entry));
        start = end + 1;
    }
    return out;
}

// Applies the entries in order and stops at the first bad one, leaving `state` with the entries
// before it already applied. Pass a copy, as replay_journal does.
Result<std::vector<SyncRuntime::StagedSound>> lay_journal_over(records::SyncStateFile& state,
                                                               const std::vector<json::Value>& entries,
                                                               const fs::path& data_dir) {
    using Out = Result<std::vector<SyncRuntime::StagedSound>>;
    std::vector<SyncRuntime::StagedSound> sounds;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::optional<std::string> reason;
        try {
            reason = apply_journal_entry(state, entries[i], sounds, data_dir);
        } catch (const std::exception&) {  // a member of the wrong type
            reason = "an entry that does not read";
        }
        // Entries are counted from 1, and as each line gives one entry, the number matches the
        // journal line reported by parse_journal.
        if (reason) return Out::failure("entry " + std::to_string(i + 1) + ": " + *reason);
    }
    return sounds;
}

// All or nothing for the state: the journal is laid over a copy, which replaces state_ only if
// every entry was good. Staged sounds follow afterwards, one by one, and a sound that fails does
// not hold up the others.
void SyncRuntime::replay_journal() {
    std::size_t count = 0;
    auto laid = [&]() -> Result<std::pair<records::SyncStateFile, std::vector<StagedSound>>> {
        using Out = Result<std::pair<records::SyncStateFile, std::vector<StagedSound>>>;
        auto text = store_->journal_text();
        if (!text) return Out::failure(text.error());
        auto entries = parse_journal(*text);
        if (!entries) return Out::failure(entries.error());
        count = entries->size();
        records::SyncStateFile next = state_;
        auto sounds = lay_journal_over(next, *entries, files_.sounds.parent_path());
        if (!sounds) return Out::failure(sounds.error());
        return std::pair{std::move(next), std::move(*sounds)};
    }();
    if (!laid) {
        // What the journal kept is taken again from the cloud by the next cycle.
        TSN_ERROR_F(kEngineTarget, (log::Fields{{"error", laid.error()}}),
                    "The sync journal is damaged, going on from the state file");
        store_->set_journal_aside();
        return;
    }
    // Nothing was replayed, so the state file is already up to date and needs no save.
    if (count == 0) return;
    state_ = std::move(laid->first);
    // A sound entry goes back only over what it replaced: a later save of the sounds may have
    // written it already, or changed the sound since.
    for (const auto& sound : laid->second) {
        auto current = library_->read_sound(sound.id);
        if (!current) {
            TSN_WARN_F(kEngineTarget, (log::Fields{{"error", current.error()}}), "Failed to replay a sound of the sync journal");
            continue;
        }
        // If the entry turned A into B, it is staged only while the library still holds A. If the
        // library holds B the work is done, and if it holds C a newer change would be overwritten.
        if (*current != sound.before) continue;
        if (auto staged = library_->stage_sound(sound.id, sound.after); !staged)
            TSN_WARN_F(kEngineTarget, (log::Fields{{"error", staged.error()}}), "Failed to replay a sound of the sync journal");
    }
    TSN_INFO_F(kEngineTarget, (log::Fields{{"entries", count}}), "Replayed the sync journal");
    // Folds the replayed entries into the state file, so the next start does not have to go
    // through them again.
    save_state();
}

// The two locks are taken one after the other and never held together here, so no lock order
// arises. In return, the phase and the account data may stem from slightly different moments.
records::SyncStateDto SyncRuntime::state_view(std::optional<UserId> user) const {
    SyncPhase stored;
    std::optional<std::string> error;
    {
        std::lock_guard lock(status_mu_);
        stored = phase_;
        error = last_error_;
    }
    records::SyncStateDto dto;
    dto.user_id = user;
    dto.last_error = std::move(error);
    std::lock_guard lock(state_mu_);
    // Without a user only an expired session is worth telling apart; whatever else the stored
    // phase says is shown as signed out.
    if (!user) {
        dto.phase = stored == SyncPhase::SessionExpired ? SyncPhase::SessionExpired : SyncPhase::SignedOut;
        return dto;
    }
    auto it = state_.users.find(records::user_key(*user));
    // An unknown account is reported as disabled rather than created, as a read must not add
    // accounts to the state.
    if (it == state_.users.end()) {
        dto.phase = stored == SyncPhase::Syncing ? SyncPhase::Syncing : SyncPhase::Disabled;
        return dto;
    }
    const UserSyncState& a = it->second;
    if (stored == SyncPhase::Syncing) {
        dto.phase = SyncPhase::Syncing;
    } else if (a.enabled) {
        // Only phases that tell the user something about a sync that is on are passed through. A
        // leftover such as SignedOut becomes Idle once an enabled account is shown.
        const bool shown = stored == SyncPhase::Offline || stored == SyncPhase::SessionExpired || stored == SyncPhase::Error;
        dto.phase = shown ? stored : SyncPhase::Idle;
    } else {
        dto.phase = SyncPhase::Disabled;
    }
    dto.enabled = a.enabled;
    dto.confirmation_required = a.confirmation_required;
    dto.erased_elsewhere = a.erased_elsewhere;
    // A profile is asked for only after a pull, when the profiles the cloud already has can be
    // offered.
    dto.profile_required = a.enabled && a.pulled && !a.current_profile_id;
    dto.current_profile_id = a.current_profile_id;
    dto.conflict_count = a.conflicts.size();
    dto.held_deletion_count = a.held_deletions.size();
    dto.not_synced_count = a.not_synced.size();
    dto.last_synced_at = a.last_synced_at;
    return dto;
}

void SyncRuntime::emit_state(std::optional<UserId> user) { events_->state_changed(state_view(user)); }

// Replaces the error together with the phase, so passing none clears the message of an earlier
// failure.
void SyncRuntime::set_phase(SyncPhase phase, std::optional<std::string> error) {
    std::lock_guard lock(status_mu_);
    phase_ = phase;
    last_error_ = std::move(error);
}

SyncPhase SyncRuntime::phase() const {
    std::lock_guard lock(status_mu_);
    return phase_;
}

bool SyncRuntime::is_enabled(UserId user) {
    return with_account(user, [](UserSyncState& a) { return a.enabled; });
}

Error SyncRuntime::require_enabled(UserId user) {
    if (is_enabled(user)) return std::nullopt;
    return std::string("Sync is off");
}

// Either choice by the user also answers the open questions: the confirmation request and the
// notice of an erase elsewhere are cleared. The inner block ends before save_state, which takes
// state_mu_ itself.
void SyncRuntime::set_enabled(UserId user, bool enabled) {
    {
        std::lock_guard lock(state_mu_);
        UserSyncState& a = account_locked(user);
        if (enabled) {
            // Only the step from off to on starts over. Enabling an account that is already on
            // keeps its cursor and bases; resetting them would turn every difference between the
            // two sides into a conflict.
            if (!a.enabled) {
                reset_progress(a);
                raise_switch_generation();
            }
            a.enabled = true;
            state_.last_user_id = user;
        } else {
            if (a.enabled) raise_switch_generation();
            a.enabled = false;
        }
        a.confirmation_required = false;
        a.erased_elsewhere = false;
    }
    save_state();
    emit_state(user);
}

// If another account was used last on this machine, sync for the new one is switched off until the
// user confirms. With 7 as the last user, signing in as 9 with sync on gives enabled false and
// confirmation_required true; with no last user stored, nothing is switched off.
void SyncRuntime::set_user(UserId user) {
    bool save = false;
    {
        std::lock_guard lock(state_mu_);
        if (state_.last_user_id && *state_.last_user_id != user) {
            UserSyncState& a = account_locked(user);
            if (a.enabled) {
                a.enabled = false;
                a.confirmation_required = true;
                raise_switch_generation();
            }
        }
        // Has to be worked out before the next assignment makes the two equal. Signing in again as
        // the same user then costs no write.
        save = state_.last_user_id != user;
        state_.last_user_id = user;
    }
    if (save) save_state();
}

// Keeps an expired session visible, because state_view shows that phase even without a user.
// sign_out, by contrast, overwrites it.
void SyncRuntime::note_signed_out() {
    {
        std::lock_guard lock(status_mu_);
        if (phase_ != SyncPhase::SessionExpired) {
            phase_ = SyncPhase::SignedOut;
            last_error_.reset();
        }
    }
    emit_state(std::nullopt);
}

// Raises the session generation before the user is cleared, so a cycle started with the older
// number belongs to a session that has ended and must not touch anything.
void SyncRuntime::sign_out() {
    session_generation_.fetch_add(1);
    set_session_user(std::nullopt);
    set_phase(SyncPhase::SignedOut, std::nullopt);
    emit_state(std::nullopt);
}

// For use when the local data of these kinds has been reset. With its base kept, an item missing
// here but unchanged in the cloud would classify as LocalChanged and its deletion would be pushed;
// without a base it is CloudChanged and comes back. This covers all accounts in the state, not
// just the one signed in.
void SyncRuntime::mark_kinds_reset(const std::vector<std::string>& kinds) {
    {
        std::lock_guard lock(state_mu_);
        for (auto& [id, a] : state_.users) {
            for (auto& [key, record] : a.records)
                if (kind_matches(key, kinds)) record.base.reset();
            erase_kinds(a.conflicts, kinds);
            erase_kinds(a.held_deletions, kinds);
            std::erase_if(a.confirmed_deletions, [&](const std::string& key) { return kind_matches(key, kinds); });
        }
    }
    save_state();
}

namespace {
// Goes further than reset_progress: sync is switched off and the given epoch is stored, so the
// account remembers which erase it has already taken in.
void erase_account(UserSyncState& a, std::uint64_t epoch) {
    reset_progress(a);
    a.pending_shortcuts.reset();
    a.usage.reset();
    a.epoch = epoch;
    a.enabled = false;
}
}  // namespace

// Besides clearing the account this leaves erased_elsewhere set, so the user can be told why sync
// went off. The flag stays until it is dismissed, sync is switched on or off, or reset_after_erase
// runs.
void SyncRuntime::mark_erased_elsewhere(UserId user, std::uint64_t epoch) {
    TSN_WARN_F(kEngineTarget, (log::Fields{{"epoch", epoch}}),
               "The cloud data was erased from another machine, sync is off");
    with_account(user, [&](UserSyncState& a) {
        erase_account(a, epoch);
        a.erased_elsewhere = true;
    });
    raise_switch_generation();
    save_state();
}

// Changes the account in memory only. Unlike mark_erased_elsewhere it neither saves, nor raises
// the switch generation, nor sends an event; that is up to the caller.
void SyncRuntime::reset_after_erase(UserId user, std::uint64_t epoch) {
    with_account(user, [&](UserSyncState& a) {
        erase_account(a, epoch);
        a.erased_elsewhere = false;
    });
}

void SyncRuntime::dismiss_erased_elsewhere(UserId user) {
    with_account(user, [](UserSyncState& a) { a.erased_elsewhere = false; });
    save_state();
    emit_state(user);
}

std::optional<records::SyncUsage> SyncRuntime::usage(UserId user) {
    return with_account(user, [](UserSyncState& a) { return a.usage; });
}

// Ends the session for running cycles like sign_out does, but leaves the phase alone and sends no
// event.
void SyncRuntime::session_changed() {
    session_generation_.fetch_add(1);
    set_session_user(std::nullopt);
}

void SyncRuntime::set_session_user(std::optional<UserId> user) {
    std::lock_guard lock(session_mu_);
    session_user_ = user;
}

std::optional<UserId> SyncRuntime::session_user() const {
    std::lock_guard lock(session_mu_);
    return session_user_;
}

// ---- conflicts ----

std::vector<records::SyncConflict> SyncRuntime::conflicts(UserId user) {
    return with_account(user, [](UserSyncState& a) { return records::conflict_list(a); });
}

// Gives an item in the form that is compared with the cloud's. An empty optional means the item is
// not on this machine, a failure that it could not be read; mixing the two up would make a read
// error look like a deletion. Any kind other than sound and folder is treated as a device profile.
Result<std::optional<json::Value>> SyncRuntime::local_item_content(UserId user, const std::string& kind,
                                                                   const std::string& key) {
    using Out = Result<std::optional<json::Value>>;
    if (kind == "sound") {
        auto sounds = library_->read_sounds();
        if (!sounds) return Out::failure(sounds.error());
        if (!*sounds) return std::optional<json::Value>{};
        auto it = (*sounds)->find(key);
        if (it == (*sounds)->end()) return std::optional<json::Value>{};
        return std::optional<json::Value>(local_sound_content(user, key, it->second));
    }
    if (kind == "folder") {
        auto folders = library_->read_folders();
        if (!folders) return Out::failure(folders.error());
        if (!*folders) return std::optional<json::Value>{};
        auto it = (*folders)->find(key);
        if (it == (*folders)->end()) return std::optional<json::Value>{};
        return std::optional<json::Value>(records::local_folder_content(it->second));
    }
    return local_profile_content(user, key);
}

// Settles a conflict by moving the base, without transferring anything. Choosing this machine sets
// the base to the cloud's version, so only the local side differs and the next cycle sees
// LocalChanged; the other choice sets it to the local content and gives CloudChanged. This also
// works for deletions, since an absent side simply leaves the base empty or unmatched.
Error SyncRuntime::resolve_locked_step(UserId user, const std::string& kind, const std::string& key,
                                       ConflictChoice choice) {
    // Read before state_mu_ is taken, because building the content goes through with_account and
    // reads the library.
    auto local = local_item_content(user, kind, key);
    if (!local) return local.error();
    const std::string rk = records::record_key(kind, key);
    std::lock_guard lock(state_mu_);
    UserSyncState& a = account_locked(user);
    // The conflict may have been settled since the user saw it. The base is then left alone, as
    // moving it would steer an item that is no longer in dispute.
    if (!a.conflicts.erase(rk)) return "No conflict on " + rk;
    records::RecordState& record = a.records[rk];
    record.base = choice == ConflictChoice::ThisMachine ? record.server : *local;
    return std::nullopt;
}

void SyncRuntime::emit_conflicts_and_state(UserId user) {
    events_->conflicts_changed(conflicts(user));
    emit_state(user);
}

Error SyncRuntime::resolve_conflict(UserId user, const std::string& kind, const std::string& key,
                                    ConflictChoice choice) {
    if (auto err = resolve_locked_step(user, kind, key, choice)) return err;
    save_state();
    emit_conflicts_and_state(user);
    return std::nullopt;
}

// Works on a list taken beforehand, as each step removes its conflict from the account. Saving and
// the events come once at the end rather than for each item.
Error SyncRuntime::resolve_all_conflicts(UserId user, ConflictChoice choice) {
    for (const auto& conflict : conflicts(user))
        if (auto err = resolve_locked_step(user, conflict.kind, conflict.key, choice)) return err;
    save_state();
    emit_conflicts_and_state(user);
    return std::nullopt;
}

// ---- held deletions and removed shortcuts ----

std::vector<records::HeldDeletion> SyncRuntime::held_deletions(UserId user) {
    return with_account(user, [](UserSyncState& a) { return records::held_deletion_list(a); });
}

void SyncRuntime::emit_held_and_state(UserId user) {
    events_->deletions_held(held_deletions(user));
    emit_state(user);
}

// Confirms only what the user was shown and what is still held. A deletion held after the list was
// drawn up stays held, and one that is no longer held is not confirmed by a late click.
void SyncRuntime::confirm_deletions(UserId user, const std::vector<records::HeldDeletion>& shown) {
    with_account(user, [&](UserSyncState& a) {
        for (const auto& deletion : shown) {
            const std::string key = records::record_key(deletion.kind, deletion.key);
            if (a.held_deletions.erase(key)) a.confirmed_deletions.insert(key);
        }
    });
    save_state();
    emit_held_and_state(user);
}

// Undoes held deletions by clearing the base. The side that still has the item then counts as the
// only one changed: a copy left in the cloud classifies as CloudChanged and comes back here, a
// copy left here as LocalChanged and goes up again.
void SyncRuntime::restore_deletions(UserId user) {
    with_account(user, [](UserSyncState& a) {
        auto held = std::move(a.held_deletions);
        // A map that has been moved from is valid but not guaranteed to be empty, hence the
        // explicit clear.
        a.held_deletions.clear();
        for (const auto& [key, deletion] : held)
            if (auto it = a.records.find(key); it != a.records.end()) it->second.base.reset();
    });
    save_state();
    emit_held_and_state(user);
}

std::vector<records::RemovedShortcut> SyncRuntime::removed_shortcuts(UserId user) {
    return with_account(user, [](UserSyncState& a) { return a.removed_shortcuts; });
}

void SyncRuntime::dismiss_removed_shortcuts(UserId user) {
    with_account(user, [](UserSyncState& a) { a.removed_shortcuts.clear(); });
    save_state();
}

// ---- local content ----

json::Value SyncRuntime::local_sound_content(UserId user, const std::string& id, const json::Value& entry) {
    json::Value content = records::local_sound_fields(entry);
    auto image = content.find("image");
    if (image == content.end()) return content;
    bool keep = false;
    if (image->is_object()) {
        auto path = image->find("localPath");
        if (path != image->end() && path->is_string() && records::is_valid_file_name(path->get_ref<const std::string&>())) {
            std::error_code ec;
            keep = std::filesystem::is_regular_file(files_.images / path->get_ref<const std::string&>(), ec);
        }
    }
    // If the base already has an image, a missing file is a local gap and not an edit. Dropping
    // the member would make the local content differ from the base and push the loss of the image
    // to the cloud.
    if (!keep) {
        keep = with_account(user, [&](UserSyncState& a) {
            auto it = a.records.find(records::record_key("sound", id));
            return it != a.records.end() && it->second.base && it->second.base->is_object() &&
                   it->second.base->contains("image");
        });
    }
    if (!keep) content.erase("image");
    return content;
}

// An account with sync off gets an empty map, so no sound carries a status.
Result<std::map<std::string, records::SoundSyncStatus>> SyncRuntime::sound_statuses(UserId user) {
    using Out = Result<std::map<std::string, records::SoundSyncStatus>>;
    auto sounds = library_->read_sounds();
    if (!sounds) return Out::failure(sounds.error());
    // The contents are built before with_account is entered, as local_sound_content calls
    // with_account itself.
    EntryMap contents;
    if (*sounds)
        for (const auto& [id, entry] : **sounds) contents.emplace(id, local_sound_content(user, id, entry));
    return with_account(user, [&](UserSyncState& a) {
        std::map<std::string, records::SoundSyncStatus> out;
        if (!a.enabled) return out;
        for (const auto& [id, content] : contents) out.emplace(id, records::sound_sync_status(a, id, content));
        return out;
    });
}

// A profile other than the current one belongs to another setup, so its stored form is returned as
// it is. The current one is rebuilt from the live sounds and settings, which is how a shortcut
// changed here shows up as a local change.
Result<std::optional<json::Value>> SyncRuntime::local_profile_content(UserId user, const std::string& profile_id) {
    using Out = Result<std::optional<json::Value>>;
    std::set<std::string> cloud_sounds;
    std::optional<json::Value> stored;
    bool current = false;
    with_account(user, [&](UserSyncState& a) {
        // "sound/" has six characters, so substr(6) leaves the bare id. Records without a cloud
        // version are skipped, since such a sound cannot arrive from there.
        for (const auto& [key, record] : a.records)
            if (key.rfind("sound/", 0) == 0 && record.server) cloud_sounds.insert(key.substr(6));
        if (auto it = a.profiles.find(profile_id); it != a.profiles.end()) stored = it->second;
        current = a.current_profile_id == profile_id;
    });
    if (!stored || !current) return stored;
    auto sounds = library_->read_sounds();
    if (!sounds) return Out::failure(sounds.error());
    auto settings = library_->read_settings();
    if (!settings) return Out::failure(settings.error());
    std::map<std::string, std::string> shortcuts;
    const EntryMap no_sounds;
    const EntryMap& local = sounds->has_value() ? **sounds : no_sounds;
    // Keeps the shortcut of a sound that the cloud has but this machine does not, for instance one
    // not downloaded yet. Without this the shortcut would look removed and be lost. Shortcuts of
    // sounds found in neither place are dropped.
    for (const auto& [id, text] : profile_shortcuts(*stored))
        if (!local.count(id) && cloud_sounds.count(id)) shortcuts[id] = text;
    // For sounds present here the live entry decides alone: one without a hotkey gets no shortcut
    // even if the stored profile still lists one, so removing a hotkey takes effect.
    for (const auto& [id, entry] : local)
        if (auto hotkey = read_hotkey(entry)) shortcuts[id] = *hotkey;
    auto install = library_->install_id();
    if (!install) return Out::failure(install.error());
    return std::optional<json::Value>(
        build_profile_record(*install, profile_name(*stored), shortcuts, settings->first, settings->second));
}

}  // namespace tsn::sync
