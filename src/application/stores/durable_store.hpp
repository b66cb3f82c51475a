#pragma once
// Crash-safe JSON stores ("settings.json", "soundboard.json", "sync_state.json", ...).
//
// Each store is one JSON object in the application data folder, kept in memory behind the store's
// own lock and written to disk on every change: through F.tmp and a rename, after the previous
// version (when it still parses as an object) was copied to F.bak. A file that does not parse at
// start is copied aside to F.corrupt-<ms> and the backup restored (`Recovered`); with no usable
// backup the store is `Damaged` and refuses reads and saves with "store_damaged: F" until
// `reset_store` starts it over.
//
//   auto store = open_store(call.app(), "soundboard.json");   // "The stores are not ready" before setup
//   if (!store) return lib::fail(store.error());
//   auto pads = read_store_key(**store, "pads");              // Result<std::optional<json::Value>>
//   if (auto err = save_store(**store, "pads", value)) return lib::fail(*err);
//
// Store operations may be called from any thread; each takes the store's lock for its whole
// length and never takes the registry's.

#include "records/codec.hpp"
#include "json/json_text.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tsn::lib {
class AppHandle;
class Registry;
}  // namespace tsn::lib

namespace tsn::stores {

inline constexpr const char* kStoresNotReady = "The stores are not ready";

enum class StoreHealth : std::uint8_t { Healthy, Recovered, Damaged };

std::string_view serialize_store_health(StoreHealth health);

class DurableStore {
public:
    explicit DurableStore(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const { return path_; }
    std::string file_name() const { return path_.filename().string(); }

private:
    friend std::shared_ptr<DurableStore> load_store(const std::filesystem::path& path);
    friend records::Result<std::optional<json::Value>> read_store_key(const DurableStore& store, std::string_view key);
    friend std::optional<std::string> save_store(DurableStore& store, std::string_view key, json::Value value);
    friend records::Result<bool> reset_store(DurableStore& store);
    friend StoreHealth store_health(const DurableStore& store);
    friend std::optional<std::string> inspect_store_key(const DurableStore& store, std::string_view key,
                                                        const std::function<void(const json::Value*)>& look);
    friend std::optional<std::string> stage_store_change(DurableStore& store, std::string_view key,
                                                         const std::function<std::optional<std::string>(json::Value&)>& change);
    friend std::optional<std::string> flush_store(DurableStore& store);

    const std::filesystem::path path_;
    mutable std::mutex mu_;
    json::Value data_ = json::Value::object();  // keys in byte order at every level
    StoreHealth health_ = StoreHealth::Healthy;
    bool unsaved_ = false;  // staged changes wait for the next write
};

// Opens the store file at `path`, recovering it from its backup when it does not parse.
std::shared_ptr<DurableStore> load_store(const std::filesystem::path& path);

// A copy of the value under `key`, nothing when absent, or the `store_damaged` error.
records::Result<std::optional<json::Value>> read_store_key(const DurableStore& store, std::string_view key);

// Sets `key` and writes the store before returning. The error: "store_damaged: F", or
// "Failed to save: " and the cause (the change is then undone in memory).
std::optional<std::string> save_store(DurableStore& store, std::string_view key, json::Value value);

// Starts a damaged store over: true when it did, false when the store was not damaged. The error
// of copying aside or removing a file leaves the store damaged and every file in place.
records::Result<bool> reset_store(DurableStore& store);

StoreHealth store_health(const DurableStore& store);

// `look` sees the value under `key` (nullptr when absent) under the store's lock, without a copy.
// The error: "store_damaged: F".
std::optional<std::string> inspect_store_key(const DurableStore& store, std::string_view key,
                                             const std::function<void(const json::Value*)>& look);

// Changes the value under `key` (null when absent) in memory only; the next `save_store` or
// `flush_store` writes it. For many small changes that the caller keeps safe by other means until
// then (the sync journal). A text from `change` is its refusal: nothing is marked unsaved.
std::optional<std::string> stage_store_change(DurableStore& store, std::string_view key,
                                              const std::function<std::optional<std::string>(json::Value&)>& change);

// Writes the store when it holds staged changes; the errors of `save_store`.
std::optional<std::string> flush_store(DurableStore& store);

// "store_damaged: " and the store's file name.
std::string store_damaged_error(const DurableStore& store);

// The stores by file name, each opened on first use and shared until the process ends.
// A managed state, registered by the setup step.
class StoreRegistry {
public:
    explicit StoreRegistry(std::filesystem::path base_dir) : base_dir_(std::move(base_dir)) {}

    const std::filesystem::path& base_dir() const { return base_dir_; }

    // Called with the file name after a damaged store was reset (the sync side brings its
    // records back from the cloud).
    void set_reset_listener(std::function<void(const std::string&)> listener);

private:
    friend std::shared_ptr<DurableStore> get_store(StoreRegistry& registry, std::string_view name);
    friend void note_store_reset(const StoreRegistry& registry, const std::string& name);

    const std::filesystem::path base_dir_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<DurableStore>> stores_;
    std::function<void(const std::string&)> on_reset_;
};

// The store of that file name; never fails (a file that cannot be loaded gives a damaged store).
std::shared_ptr<DurableStore> get_store(StoreRegistry& registry, std::string_view name);

void note_store_reset(const StoreRegistry& registry, const std::string& name);

// The store of that file name through the application's registry, or "The stores are not ready".
records::Result<std::shared_ptr<DurableStore>> open_store(const lib::AppHandle& app, std::string_view name);

// "store_get_health" and "store_reset_damaged".
void register_store_commands(lib::Registry& registry);

}  // namespace tsn::stores
