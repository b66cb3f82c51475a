/*
 * Gives sync its view of this machine: sounds and folders, audio settings, shortcuts, and the sync
 * state with its journal. Library reads open a store by file name and fetch one key; the check
 * functions then turn the raw value into an id map or a refusal. Writers of sounds and folders
 * hold the LocalChanges mutex from before the read until the store call returns, and record the
 * replaced and the new entry on the way. For the sync state, append adds lines to the journal,
 * journal_text reads them back, and save stores the whole state before it empties the journal.
 */
#include "application/sync/local.hpp"

#include "application/onboarding/commands.hpp"
#include "application/stores/durable_store.hpp"
#include "application/shortcuts/commands.hpp"
#include "application/engine/state.hpp"
#include "infrastructure/log/log.hpp"
#include "records/settings.hpp"
#include "records/sounds.hpp"

#include "platform/store/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tsn::sync {

// Both read_settings and apply_settings filter through these two lists, so a setting missing here
// is neither sent nor taken over. The array sizes are part of the types declared in the header, so
// a new key means changing the count in both places.
const std::array<std::string_view, 12> kProfileSettingKeys{
    "master_volume",      "mic_volume", "soundboard_volume", "monitoring_volume", "noise_suppression_enabled",
    "noise_suppression",  "voice_gate_enabled", "global_hotkeys_enabled", "echo_cancellation", "low_cut",
    "voice_enhancement",  "ducking_db"};
const std::array<std::string_view, 3> kProfileDeviceKeys{"input_device_id", "output_device_id", "preview_device_id"};

namespace {

constexpr const char* kSoundboard = "soundboard.json";
constexpr const char* kSettings = "settings.json";

// Copies only the listed keys that exist, so absent ones stay absent instead of turning into null:
// {"mic_volume": 1, "other": 2} gives {"mic_volume": 1}. Anything but an object gives an empty
// object.
template <std::size_t N>
json::Value pick_present(const json::Value& from, const std::array<std::string_view, N>& keys) {
    json::Value out = json::Value::object();
    if (!from.is_object()) return out;
    for (auto key : keys)
        if (auto it = from.find(key); it != from.end()) out[std::string(key)] = *it;
    return out;
}

// Unlike pick_present this writes over an existing object: listed keys found in the source replace
// the old values, and everything else in the target stays as it was.
template <std::size_t N>
void copy_present(json::Value& into, const json::Value& from, const std::array<std::string_view, N>& keys) {
    if (!from.is_object()) return;
    for (auto key : keys)
        if (auto it = from.find(key); it != from.end()) into[std::string(key)] = *it;
}

// Keeps three outcomes apart: a failure when the store can't be opened or read, an empty optional
// when the key is not there, and otherwise the value.
Result<std::optional<json::Value>> read_key(lib::AppHandle app, const char* file, const char* key) {
    auto store = stores::open_store(app, file);
    if (!store) return Result<std::optional<json::Value>>::failure(store.error());
    return stores::read_store_key(**store, key);
}

}  // namespace

// An absent map and an empty one are different results: a missing or null "pads" or "sounds" gives
// an empty optional, while {"sounds": {}} gives a map with no entries. Callers that don't care use
// value_or, as write_sounds does.
Result<std::optional<EntryMap>> check_sounds_migrated(const std::optional<json::Value>& pads) {
    using Out = Result<std::optional<EntryMap>>;
    if (!pads || pads->is_null()) return std::optional<EntryMap>{};
    if (!pads->is_object()) return Out::failure("The sound data is not migrated yet");
    auto sounds = pads->find("sounds");
    if (sounds == pads->end() || sounds->is_null()) return std::optional<EntryMap>{};
    if (!sounds->is_object()) return Out::failure("Unexpected sound data");
    EntryMap map;
    for (auto it = sounds->begin(); it != sounds->end(); ++it) map.emplace(it.key(), *it);
    return std::optional<EntryMap>(std::move(map));
}

// Turns the folder array into a map by id, so the position of a folder in the array is not part of
// the result. That is why write_folders edits the array itself.
Result<std::optional<EntryMap>> check_folders_data(const std::optional<json::Value>& folders) {
    using Out = Result<std::optional<EntryMap>>;
    if (!folders || folders->is_null()) return std::optional<EntryMap>{};
    if (!folders->is_array()) return Out::failure("Unexpected folder data");
    EntryMap map;
    for (const auto& folder : *folders) {
        // Elements without a text id are skipped rather than refused, so one odd element does not
        // block the other folders.
        if (!folder.is_object()) continue;
        auto id = folder.find("id");
        if (id == folder.end() || !id->is_string() || *id == "all") continue;
        // Assignment rather than emplace: when two folders share an id, the later one is kept.
        map[id->get<std::string>()] = folder;
    }
    return std::optional<EntryMap>(std::move(map));
}

Error StoreLibrary::stores_settled() {
    auto registry = app_.states().get<stores::StoreRegistry>();
    // Without a registry there is no store to examine, and the result is the same as for healthy
    // stores.
    if (!registry) return std::nullopt;
    for (const char* file : {kSoundboard, kSettings}) {
        auto store = stores::get_store(*registry, file);
        // The first damaged file ends the loop and is named in the error, for example
        // "store_damaged: soundboard.json"; the soundboard is checked before the settings.
        if (stores::store_health(*store) == stores::StoreHealth::Damaged)
            return std::string("store_damaged: ") + file;
    }
    return std::nullopt;
}

Result<std::optional<EntryMap>> StoreLibrary::read_sounds() {
    auto pads = read_key(app_, kSoundboard, "pads");
    if (!pads) return Result<std::optional<EntryMap>>::failure(pads.error());
    return check_sounds_migrated(*pads);
}

Error StoreLibrary::write_sounds(const std::vector<EntryChange>& changes) {
    // Held over the read, the change, the record and the save. A front end save that takes the
    // same mutex therefore runs wholly before or wholly after this one, and never between the read
    // and the save.
    std::lock_guard lock(changes_->mutex);
    auto store = stores::open_store(app_, kSoundboard);
    if (!store) return store.error();
    auto pads = stores::read_store_key(**store, "pads");
    if (!pads) return pads.error();
    auto map = check_sounds_migrated(*pads);
    if (!map) return map.error();
    // No stored map counts as an empty one here, so the first sound can be written to a fresh
    // store.
    EntryMap sounds = map->value_or(EntryMap{});
    for (const auto& [id, entry] : changes) {
        // The old entry is taken out first and put back only if there is a new one, so an entry of
        // none deletes the sound. If one batch changes the same id to X and then to Y, the second
        // record has X as its before-value, which lets the two be replayed as a chain.
        std::optional<json::Value> before;
        if (auto it = sounds.find(id); it != sounds.end()) {
            before = std::move(it->second);
            sounds.erase(it);
        }
        if (entry) sounds[id] = *entry;
        changes_->record(changes_->sounds, id, std::move(before), entry);
    }
    // Rebuilds the JSON object from the map; the entries are moved, so the map must not be used
    // after this loop.
    json::Value object = json::Value::object();
    for (auto& [id, entry] : sounds) object[id] = std::move(entry);
    json::Value value = json::Value::object();
    value["sounds"] = std::move(object);
    return stores::save_store(**store, "pads", std::move(value));
}

namespace {

// The sound map inside "pads" (nullptr: none), or the refusal of `check_sounds_migrated`.
const json::Value* sound_map(const json::Value* pads, std::optional<std::string>& refused) {
    if (!pads || pads->is_null()) return nullptr;
    if (!pads->is_object()) {
        refused = "The sound data is not migrated yet";
        return nullptr;
    }
    auto sounds = pads->find("sounds");
    if (sounds == pads->end() || sounds->is_null()) return nullptr;
    if (!sounds->is_object()) {
        refused = "Unexpected sound data";
        return nullptr;
    }
    return &*sounds;
}

}  // namespace

// Looks the sound up inside the store's value and copies out just that entry, not the whole map as
// read_sounds does. An unknown id is a success with an empty optional.
Result<std::optional<json::Value>> StoreLibrary::read_sound(const std::string& id) {
    using Out = Result<std::optional<json::Value>>;
    auto store = stores::open_store(app_, kSoundboard);
    if (!store) return Out::failure(store.error());
    std::optional<json::Value> found;
    // The callback returns nothing, so a refusal is carried out through this variable and checked
    // once inspect_store_key itself has succeeded.
    std::optional<std::string> refused;
    if (auto err = stores::inspect_store_key(**store, "pads", [&](const json::Value* pads) {
            if (const json::Value* sounds = sound_map(pads, refused))
                if (auto it = sounds->find(id); it != sounds->end()) found = *it;
        }))
        return Out::failure(*err);
    if (refused) return Out::failure(*refused);
    return found;
}

// Changes one sound in the store's own value without rebuilding the map, and returns the entry it
// replaced, or none. flush_sounds is the separate step that follows, so several staged sounds can
// share one flush.
Result<std::optional<json::Value>> StoreLibrary::stage_sound(const std::string& id,
                                                             const std::optional<json::Value>& entry) {
    using Out = Result<std::optional<json::Value>>;
    std::lock_guard lock(changes_->mutex);
    auto store = stores::open_store(app_, kSoundboard);
    if (!store) return Out::failure(store.error());
    std::optional<json::Value> before;
    auto err = stores::stage_store_change(**store, "pads", [&](json::Value& pads) -> std::optional<std::string> {
        std::optional<std::string> refused;
        // Called only for its refusal. It must come before the edits below, so that data of the
        // wrong shape is left untouched.
        sound_map(&pads, refused);
        if (refused) return refused;
        // A null "pads", and then a null "sounds", becomes an object so that the first sound has a
        // place to go. Indexing creates "sounds" when it is missing.
        if (pads.is_null()) pads = json::Value::object();
        json::Value& sounds = pads["sounds"];
        if (sounds.is_null()) sounds = json::Value::object();
        if (auto it = sounds.find(id); it != sounds.end()) {
            before = std::move(*it);
            sounds.erase(it);
        }
        if (entry) sounds[id] = *entry;
        return std::nullopt;
    });
    // Recording waits for the staging to succeed: a refused change must not appear in
    // LocalChanges, where it would later be replayed over a front end save.
    if (err) return Out::failure(*err);
    // The before-value is copied here, not moved, because it is also the return value.
    changes_->record(changes_->sounds, id, before, entry);
    return before;
}

// Takes no LocalChanges lock, since nothing is recorded here; stage_sound has already done that.
Error StoreLibrary::flush_sounds() {
    auto store = stores::open_store(app_, kSoundboard);
    if (!store) return store.error();
    return stores::flush_store(**store);
}

Result<std::optional<EntryMap>> StoreLibrary::read_folders() {
    auto folders = read_key(app_, kSoundboard, "folders");
    if (!folders) return Result<std::optional<EntryMap>>::failure(folders.error());
    return check_folders_data(*folders);
}

// Works on the array and not on the map from check_folders_data, so the order of the folders and
// any elements that function skips are kept.
Error StoreLibrary::write_folders(const std::string& id, const std::optional<json::Value>& entry) {
    std::lock_guard lock(changes_->mutex);
    auto store = stores::open_store(app_, kSoundboard);
    if (!store) return store.error();
    auto stored = stores::read_store_key(**store, "folders");
    if (!stored) return stored.error();
    // Copies the stored array, or starts with an empty one when the key does not exist yet.
    json::Value list = *stored && (*stored)->is_array() ? **stored : json::Value::array();
    std::optional<json::Value> before;
    if (auto map = check_folders_data(list); map && *map)
        if (auto it = (*map)->find(id); it != (*map)->end()) before = it->second;
    // Compares text ids only; the type checks come first because elements may be of any JSON type.
    auto same_id = [&](const json::Value& f) {
        if (!f.is_object()) return false;
        auto fid = f.find("id");
        return fid != f.end() && fid->is_string() && fid->get_ref<const std::string&>() == id;
    };
    auto it = std::find_if(list.begin(), list.end(), same_id);
    if (it != list.end()) {
        // A changed folder keeps its place in the list, a deleted one is removed, and a new one
        // goes to the end. Deleting an id that isn't there leaves the list as it was.
        if (entry) *it = *entry;
        else list.erase(it);
    } else if (entry) {
        list.push_back(*entry);
    }
    changes_->record(changes_->folders, id, std::move(before), entry);
    return stores::save_store(**store, "folders", std::move(list));
}

// Returns the profile settings first and the device choices second, both cut from the same audio
// object.
Result<std::pair<json::Value, json::Value>> StoreLibrary::read_settings() {
    using Out = Result<std::pair<json::Value, json::Value>>;
    auto stored = read_key(app_, kSettings, "app_settings");
    if (!stored) return Out::failure(stored.error());
    json::Value audio;
    // With nothing stored the defaults are reported. If something is stored but has no "audio"
    // member, the value stays null and both halves come out as empty objects.
    if (!*stored) {
        audio = records::audio_settings_to_value(records::AudioSettingsDto{});
    } else if ((*stored)->is_object() && (*stored)->contains("audio")) {
        audio = (**stored)["audio"];
    }
    return std::pair{pick_present(audio, kProfileSettingKeys), pick_present(audio, kProfileDeviceKeys)};
}

Error StoreLibrary::apply_settings(const std::optional<json::Value>& settings,
                                   const std::optional<json::Value>& devices) {
    auto stored = read_key(app_, kSettings, "app_settings");
    if (!stored) return stored.error();
    auto state = app_.states().get<engine::AppState>();
    // The base for the merge is the stored settings, else those of the running engine, else the
    // defaults. Stored settings that can't be parsed end the call, so they are not replaced by
    // defaults.
    records::AppSettingsDto current;
    if (*stored) {
        auto read = records::app_settings_from_value(**stored);
        if (!read) return read.error();
        current = *read;
    } else if (state) {
        current = state->settings.get();
    }
    // Merging is done on the JSON form so that only the listed audio keys change; all other
    // settings keep the values of the base.
    json::Value merged = records::app_settings_to_value(current);
    if (settings) copy_present(merged["audio"], *settings, kProfileSettingKeys);
    if (devices) copy_present(merged["audio"], *devices, kProfileDeviceKeys);
    // Converting back checks the merged values before they are used: a value the conversion
    // refuses reaches neither the running state nor the file.
    auto next = records::app_settings_from_value(merged);
    if (!next) return next.error();
    if (state) {
        state->settings.set(*next);
        state->settings_adopted.store(true);
    }
    auto store = stores::open_store(app_, kSettings);
    if (!store) return store.error();
    return stores::save_store(**store, "app_settings", std::move(merged));
}

Result<std::string> StoreLibrary::install_id() {
    if (auto id = onboarding::get_install_id()) return *id;
    return Result<std::string>::failure("No install id");
}

std::string StoreLibrary::machine_name() {
    // The buffer is zeroed and its last byte is withheld from gethostname, so the name is
    // terminated even if it fills the space. A failure gives an empty name.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::optional<std::string> StoreLibrary::parse_shortcut(const std::string& text) {
    return shortcuts::ShortcutRegistry::shortcut_key(text);
}

// Without a shortcut registry the answer is false.
bool StoreLibrary::shortcut_registrable(const std::string& text) {
    auto registry = app_.states().get<shortcuts::ShortcutRegistry>();
    return registry && registry->shortcut_registrable(text);
}

// Loads only the stored state; journal entries are read separately through journal_text.
Result<records::SyncStateFile> AppStateFileStore::load() {
    using Out = Result<records::SyncStateFile>;
    auto registry = app_.states().get<stores::StoreRegistry>();
    if (!registry) return Out::failure(stores::kStoresNotReady);
    auto store = stores::get_store(*registry, "sync_state.json");
    // Damage is tested before the key is read. Even after a successful reset the call fails, so
    // the caller learns that the former state is gone instead of mistaking it for a first start.
    if (stores::store_health(*store) == stores::StoreHealth::Damaged) {
        auto reset = stores::reset_store(*store);
        if (!reset) return Out::failure(reset.error());
        return Out::failure("The sync state was damaged");
    }
    auto value = stores::read_store_key(*store, "state");
    if (!value) return Out::failure(value.error());
    // No stored state is a normal first start and yields a default one.
    if (!*value) return records::SyncStateFile{};
    return records::from_value<records::SyncStateFile>(**value);
}

namespace {

std::string os_error(int err) { return std::generic_category().message(err); }

// The journal opened without following a link or waiting on a pipe; -1 with errno set, ELOOP or
// EINVAL when something other than a regular file stands there.
int open_journal(const std::filesystem::path& path, int flags, struct stat& st) {
    // The mode 0600 matters only when the caller passes O_CREAT, as append does; the file is then
    // private to its owner.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // The type is checked on the open descriptor, not on the path, so the answer is about the very
    // file that will be read or written.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace

Error AppStateFileStore::save(const records::SyncStateFile& state) {
    auto registry = app_.states().get<stores::StoreRegistry>();
    if (!registry) return std::string(stores::kStoresNotReady);
    auto store = stores::get_store(*registry, "sync_state.json");
    // The state must be stored before the journal is emptied. In the reverse order, a crash
    // between the two steps would lose entries that exist only in the journal; this way they are
    // at worst still there although the state already holds them.
    if (auto err = stores::save_store(*store, "state", records::to_value(state))) return err;
    // The state now holds everything the journal kept.
    auto path = journal_path();
    if (!path) return std::nullopt;
    struct stat st {};
    const int fd = open_journal(*path, O_WRONLY, st);
    // A journal that does not exist counts as emptied, as no entry was ever appended.
    bool emptied = fd >= 0 ? ::ftruncate(fd, 0) == 0 : errno == ENOENT;
    // Kept now because close may change errno before the warning is written.
    int err = errno;
    if (fd >= 0) {
        ::close(fd);
    } else if (!emptied && (err == ELOOP || err == EINVAL || err == ENXIO)) {
        // Not a journal of ours: the next entry starts a new one.
        emptied = ::unlink(path->c_str()) == 0 || errno == ENOENT;
        err = errno;
    }
    // Only a warning, because the state itself has been saved and the caller should not treat the
    // save as failed.
    if (!emptied) TSN_WARN_F(kEngineTarget, (log::Fields{{"error", os_error(err)}}), "Failed to empty the sync journal");
    return std::nullopt;
}

Result<std::filesystem::path> AppStateFileStore::journal_path() {
    auto registry = app_.states().get<stores::StoreRegistry>();
    if (!registry) return Result<std::filesystem::path>::failure(stores::kStoresNotReady);
    return registry->base_dir() / "sync_state.journal";
}

// Adds one entry as a single line and reports success only once the data has been synced to disk.
Error AppStateFileStore::append(const json::Value& entry) {
    auto path = journal_path();
    if (!path) return path.error();
    const std::string line = json::write_compact(entry) + "\n";
    struct stat st {};
    const int fd = open_journal(*path, O_WRONLY | O_APPEND | O_CREAT, st);
    if (fd < 0) return os_error(errno);
    // The new line is counted too, so the file may reach the cap but not pass it: with 10 bytes
    // left, a line of 10 bytes including its newline fits and one of 11 is refused. journal_text
    // applies the same cap when reading.
    if (static_cast<std::uint64_t>(st.st_size) + line.size() > kMaxJournalBytes) {
        ::close(fd);
        return std::string("The sync journal is full");
    }
    std::size_t done = 0;
    // write may take only part of the line, so the loop goes on from the first unwritten byte. An
    // interrupted call is simply repeated.
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string error = os_error(errno);
            ::close(fd);
            return error;
        }
        done += static_cast<std::size_t>(n);
    }
    // fdatasync reports errors that write has not seen, so its result decides the outcome. The
    // error text is built before close, which could change errno.
    const bool synced = ::fdatasync(fd) == 0;
    const std::string error = synced ? std::string() : os_error(errno);
    ::close(fd);
    if (!synced) return error;
    return std::nullopt;
}

Result<std::string> AppStateFileStore::journal_text() {
    using Out = Result<std::string>;
    auto path = journal_path();
    if (!path) return Out::failure(path.error());
    struct stat st {};
    const int fd = open_journal(*path, O_RDONLY, st);
    if (fd < 0) {
        // A journal that was never created reads as empty text, not as an error.
        if (errno == ENOENT) return std::string();
        if (errno == ELOOP || errno == EINVAL || errno == ENXIO) return Out::failure("The sync journal is not a regular file");
        return Out::failure("Failed to read the sync journal: " + os_error(errno));
    }
    // Closes the descriptor on all the return paths below.
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close{fd};
    // Checked before the buffer is allocated, so an oversized file does not cost its size in
    // memory.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxJournalBytes) return Out::failure("The sync journal is too large");
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // Never past the cap, even when the file grows while it is read.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Out::failure("Failed to read the sync journal: " + os_error(errno));
        // End of file before the expected size means the file shrank meanwhile. If it was 100
        // bytes when opened and only 60 arrive, the resize below cuts the text to 60 and leaves no
        // zero bytes at its end.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// Renames the journal instead of deleting it, so its content is kept and the next append starts a
// new file.
void AppStateFileStore::set_journal_aside() {
    auto path = journal_path();
    if (!path) return;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    std::error_code ec;
    std::filesystem::path aside;
    // rename would replace an existing file, so the number is raised until a name is free: if the
    // one ending in 1000 is taken, 1001 is tried. symlink_status does not follow links, so a
    // dangling link counts as taken too.
    for (auto ms = now;; ++ms) {
        aside = platform::with_suffix(*path, ".corrupt-" + std::to_string(ms));
        if (std::filesystem::symlink_status(aside, ec).type() == std::filesystem::file_type::not_found) break;
    }
    if (::rename(path->c_str(), aside.c_str()) != 0 && errno != ENOENT)
        TSN_WARN_F(kEngineTarget, (log::Fields{{"error", os_error(errno)}}), "Failed to set the sync journal aside");
    else
        TSN_WARN_F(kEngineTarget, (log::Fields{{"path", aside.string()}}), "Set the damaged sync journal aside");
}

}  // namespace tsn::sync
