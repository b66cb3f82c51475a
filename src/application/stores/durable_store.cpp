/*
 * Keeps JSON objects in files that survive a bad write or a damaged file. load_store reads a file,
 * falls back to its ".bak" copy and records the outcome as the store's health; a Damaged store
 * refuses reads and changes until reset_store clears it. Changes are either saved at once with
 * save_store or staged in memory and written later by flush_store. The store's own lock covers its
 * data, health and unsaved mark, while StoreRegistry has a second lock and hands out one shared
 * store per name.
 */
#include "application/stores/durable_store.hpp"

#include "infrastructure/log/log.hpp"
#include "lib/dispatcher.hpp"
#include "platform/store/durable_file.hpp"
#include "records/node.hpp"

#include <chrono>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tsn::records {

template <>
struct Enum<stores::StoreHealth> {
    static constexpr std::string_view name = "StoreHealth";
    static constexpr std::array<std::pair<stores::StoreHealth, std::string_view>, 3> names{{
        {stores::StoreHealth::Healthy, "healthy"},
        {stores::StoreHealth::Recovered, "recovered"},
        {stores::StoreHealth::Damaged, "damaged"},
    }};
};

}  // namespace tsn::records

namespace tsn::stores {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::durable_store";

using platform::read_file;
using platform::with_suffix;
using platform::write_file_durably;

log::Fields path_field(const std::filesystem::path& path) { return {{"path", path.string()}}; }
log::Fields path_error(const std::filesystem::path& path, const std::string& error) {
    return {{"path", path.string()}, {"error", error}};
}

// Only a JSON object counts as a good store: a file holding a valid array or number is treated
// like one that does not parse.
std::optional<json::Value> parse_object(const std::string& bytes) {
    auto v = records::parse_value(bytes, nullptr);
    if (v && v->is_object()) return v;
    return std::nullopt;
}

std::optional<std::string> write_store_file(const std::filesystem::path& path, std::string_view bytes) {
    return write_file_durably(path, bytes);
}

std::filesystem::path store_path_with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    return with_suffix(path, suffix);
}

// A clock set before 1970 gives 0 instead of a huge unsigned number.
std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Copies the file (it stays in place) to its name + ".corrupt-" + milliseconds, flushed to disk,
// unless a copy of the same bytes is already kept.
std::optional<std::string> set_aside_damaged_store(const std::filesystem::path& path) {
    auto read = read_file(path);
    std::optional<std::string> error;
    if (!read.bytes) error = read.error;
    else error = platform::keep_damaged_copy(path, *read.bytes, now_ms());
    if (error) TSN_WARN_F(kTarget, path_error(path, *error), "Failed to set a damaged store aside");
    return error;
}

std::optional<json::Value> restore_store_from_backup(const std::filesystem::path& path) {
    const auto backup = store_path_with_suffix(path, ".bak");
    auto read = read_file(backup);
    if (!read.bytes) return std::nullopt;
    // The backup is parsed before anything is written, so a bad backup does not replace the main
    // file.
    auto object = parse_object(*read.bytes);
    if (!object) return std::nullopt;
    // A failed write is only logged: the parsed backup is still returned, and the store works from
    // memory.
    if (auto error = write_store_file(path, *read.bytes))
        TSN_WARN_F(kTarget, path_error(path, *error), "Failed to restore a store's file");
    TSN_WARN_F(kTarget, path_field(path), "Restored a store from its backup");
    return object;
}

// Copies the file aside and removes it; the error leaves it in place.
std::optional<std::string> set_aside_and_remove(const std::filesystem::path& path) {
    // The copy comes first, and without it the original is not removed.
    if (auto error = set_aside_damaged_store(path)) return error;
    if (::unlink(path.c_str()) != 0) return std::generic_category().message(errno);
    return std::nullopt;
}

// Looks at the name itself and does not follow links, so a link to a missing target still counts
// as existing. A failed check counts as not there.
bool file_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

}  // namespace

std::string_view serialize_store_health(StoreHealth health) { return records::enum_name(health); }

std::string store_damaged_error(const DurableStore& store) { return "store_damaged: " + store.file_name(); }

// Sets the health by case: a good file is used as it is, an unparsable one or a missing one with a
// backup goes through recover, and one that cannot be read becomes Damaged. No lock is needed, as
// nobody else has the store yet.
std::shared_ptr<DurableStore> load_store(const std::filesystem::path& path) {
    auto store = std::make_shared<DurableStore>(path);
    auto recover = [&] {
        if (auto object = restore_store_from_backup(path)) {
            store->data_ = std::move(*object);
            store->health_ = StoreHealth::Recovered;
        } else {
            store->health_ = StoreHealth::Damaged;
        }
    };
    auto read = read_file(path);
    if (read.bytes) {
        if (auto object = parse_object(*read.bytes)) {
            store->data_ = std::move(*object);
        } else {
            TSN_ERROR_F(kTarget, path_field(path), "A store did not parse");
            // Done before recover, which may write the backup's content over this file.
            set_aside_damaged_store(path);
            recover();
        }
    } else if (read.missing) {
        // With neither file nor backup this is a first start, and the store stays as constructed.
        if (file_exists(store_path_with_suffix(path, ".bak"))) {
            TSN_ERROR_F(kTarget, path_field(path), "A store is gone but its backup is here");
            recover();
        }
    } else {
        TSN_ERROR_F(kTarget, path_error(path, read.error), "A store could not be read");
        // The content is unknown here and may be intact, so the backup is not put over it; being
        // Damaged also keeps later saves from doing so.
        store->health_ = StoreHealth::Damaged;
    }
    return store;
}

// Gives out a copy, so the caller can use it after the lock is gone. A missing key is an empty
// optional, a Damaged store a failure.
records::Result<std::optional<json::Value>> read_store_key(const DurableStore& store, std::string_view key) {
    std::lock_guard lock(store.mu_);
    if (store.health_ == StoreHealth::Damaged)
        return records::Result<std::optional<json::Value>>::failure(store_damaged_error(store));
    auto it = store.data_.find(key);
    if (it == store.data_.end()) return std::optional<json::Value>{};
    return std::optional<json::Value>{*it};
}

namespace {

// Writes the whole store; the caller holds its lock.
std::optional<std::string> write_store_locked(const std::filesystem::path& path, const json::Value& data) {
    const std::string bytes = json::write_pretty(data);
    // The version on disk becomes the backup, unless it is not a good one.
    if (auto current = read_file(path); current.bytes && parse_object(*current.bytes)) {
        // After saving A, B and C in turn, the file holds C and the backup B. A failed backup is
        // only logged and does not stop the save; an unparsable current file is passed over, so it
        // cannot replace a good backup.
        if (auto error = write_store_file(store_path_with_suffix(path, ".bak"), *current.bytes))
            TSN_WARN_F(kTarget, path_error(path, *error), "Failed to back up a store");
    }
    if (auto error = write_store_file(path, bytes)) {
        TSN_ERROR_F(kTarget, path_error(path, *error), "Failed to save a store");
        return "Failed to save: " + *error;
    }
    return std::nullopt;
}

}  // namespace

// Changes the value in memory first, because the whole store is written each time, and undoes the
// change if the write fails, so memory does not run ahead of the disk.
std::optional<std::string> save_store(DurableStore& store, std::string_view key, json::Value value) {
    std::lock_guard lock(store.mu_);
    if (store.health_ == StoreHealth::Damaged) return store_damaged_error(store);
    const std::string k(key);
    std::optional<json::Value> previous;
    // The old value is moved out, not copied; its place is filled again on the next line.
    if (auto it = store.data_.find(k); it != store.data_.end()) previous = std::move(*it);
    store.data_[k] = std::move(value);
    if (auto error = write_store_locked(store.path_, store.data_)) {
        // A key that existed gets its old value back, a new one disappears again.
        if (previous) store.data_[k] = std::move(*previous);
        else store.data_.erase(k);
        return error;
    }
    // The write took in the whole store, including changes staged earlier, so nothing is left to
    // flush.
    store.unsaved_ = false;
    return std::nullopt;
}

// Lets the caller look at a value without copying it. The look function gets null for a missing
// key and runs under the store's lock; it must not keep the pointer, since a later save may
// replace the value.
std::optional<std::string> inspect_store_key(const DurableStore& store, std::string_view key,
                                             const std::function<void(const json::Value*)>& look) {
    std::lock_guard lock(store.mu_);
    if (store.health_ == StoreHealth::Damaged) return store_damaged_error(store);
    auto it = store.data_.find(key);
    look(it == store.data_.end() ? nullptr : &*it);
    return std::nullopt;
}

std::optional<std::string> stage_store_change(DurableStore& store, std::string_view key,
                                              const std::function<std::optional<std::string>(json::Value&)>& change) {
    std::lock_guard lock(store.mu_);
    if (store.health_ == StoreHealth::Damaged) return store_damaged_error(store);
    const std::string k(key);
    // Remembered because the indexing below creates an entry for a missing key, which has to go
    // again if the change is refused.
    const bool had = store.data_.contains(k);
    // The change edits the stored value in place. A refusal does not restore a value that existed
    // before, so the function must decide before it edits.
    if (auto refused = change(store.data_[k])) {
        if (!had) store.data_.erase(k);
        return refused;
    }
    // The change is visible to readers now but reaches the disk only with the next flush_store or
    // save_store.
    store.unsaved_ = true;
    return std::nullopt;
}

std::optional<std::string> flush_store(DurableStore& store) {
    std::lock_guard lock(store.mu_);
    // Tested before the health, so a flush with nothing staged succeeds even on a Damaged store.
    if (!store.unsaved_) return std::nullopt;
    if (store.health_ == StoreHealth::Damaged) return store_damaged_error(store);
    // On failure the unsaved mark stays set and the staged data stays in memory, so a later flush
    // tries again.
    if (auto error = write_store_locked(store.path_, store.data_)) return error;
    store.unsaved_ = false;
    return std::nullopt;
}

// Answers true only if it really reset the store, false if there was nothing to repair; an error
// leaves it Damaged.
records::Result<bool> reset_store(DurableStore& store) {
    std::lock_guard lock(store.mu_);
    if (store.health_ != StoreHealth::Damaged) return false;
    // Each file is copied aside before it is removed; when the copy fails, it stays.
    for (const auto& file : {store.path_, store_path_with_suffix(store.path_, ".bak")}) {
        // Also lets a repeated call carry on after a failure: if the main file went but the backup
        // could not, the next try skips the first.
        if (!file_exists(file)) continue;
        if (auto error = set_aside_and_remove(file)) return records::Result<bool>::failure(*error);
    }
    // Only memory is emptied here; a new file appears with the next save.
    store.data_ = json::Value::object();
    store.health_ = StoreHealth::Healthy;
    store.unsaved_ = false;
    return true;
}

StoreHealth store_health(const DurableStore& store) {
    std::lock_guard lock(store.mu_);
    return store.health_;
}

void StoreRegistry::set_reset_listener(std::function<void(const std::string&)> listener) {
    std::lock_guard lock(mu_);
    on_reset_ = std::move(listener);
}

// Loads a store on first use and keeps it. The load runs under the registry's lock, so two callers
// asking at once get the same object and not two that overwrite each other's file.
std::shared_ptr<DurableStore> get_store(StoreRegistry& registry, std::string_view name) {
    std::lock_guard lock(registry.mu_);
    auto& slot = registry.stores_[std::string(name)];
    if (!slot) slot = load_store(registry.base_dir_ / std::string(name));
    return slot;
}

// The listener is copied under the lock and called outside it, so it may itself use the registry,
// for example through get_store.
void note_store_reset(const StoreRegistry& registry, const std::string& name) {
    std::function<void(const std::string&)> listener;
    {
        std::lock_guard lock(registry.mu_);
        listener = registry.on_reset_;
    }
    if (listener) listener(name);
}

// Fails with kStoresNotReady while the application has no registry in its states.
records::Result<std::shared_ptr<DurableStore>> open_store(const lib::AppHandle& app, std::string_view name) {
    auto registry = app.states().get<StoreRegistry>();
    if (!registry) return records::Result<std::shared_ptr<DurableStore>>::failure(kStoresNotReady);
    return get_store(*registry, name);
}

namespace {

constexpr std::string_view kSoundboard = "soundboard.json";
constexpr std::string_view kSettings = "settings.json";

struct StoreHealthEntry {
    std::string store;
    StoreHealth health = StoreHealth::Healthy;
};

}  // namespace
}  // namespace tsn::stores

template <>
struct tsn::records::Record<tsn::stores::StoreHealthEntry> {
    static constexpr std::string_view name = "StoreHealthEntry";
    static auto fields() {
        using E = tsn::stores::StoreHealthEntry;
        return std::make_tuple(required("store", &E::store), required("health", &E::health));
    }
};

namespace tsn::stores {

void register_store_commands(lib::Registry& registry) {
    registry.add("store_get_health", [](lib::Call& call) {
        auto stores = call.app().states().get<StoreRegistry>();
        if (!stores) return lib::fail(kStoresNotReady);
        std::vector<StoreHealthEntry> entries;
        // Asking for the health loads a store that is not open yet, so recovery from a backup can
        // happen here.
        for (auto name : {kSoundboard, kSettings})
            entries.push_back({std::string(name), store_health(*get_store(*stores, name))});
        return lib::ok(entries);
    });
    registry.add("store_reset_damaged", [](lib::Call& call, std::string name) {
        // The name becomes part of a file path in get_store, which does not check it, so only the
        // two known stores pass.
        if (name != kSoundboard && name != kSettings) return lib::fail("Unknown store");
        auto stores = call.app().states().get<StoreRegistry>();
        if (!stores) return lib::fail(kStoresNotReady);
        auto reset = reset_store(*get_store(*stores, name));
        if (!reset) return lib::fail(reset.error());
        // Listeners hear only of a real reset; on a store that is not Damaged the command succeeds
        // and changes nothing.
        if (*reset) note_store_reset(*stores, name);
        return lib::ok();
    });
}

}  // namespace tsn::stores
