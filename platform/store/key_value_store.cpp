/*
 * Loads a JSON object from disk into memory, serves reads and edits from that copy, and writes all
 * of it back on a save. open finds the folder and hands over to open_path, which looks the path up
 * in a process-wide map and constructs the store on first use; the constructor does the reading.
 * The saving calls end in save_locked, which first moves an unreadable file aside.
 */
#include "platform/store/key_value_store.hpp"

#include "infrastructure/log/log.hpp"
#include "infrastructure/paths/paths.hpp"
#include "platform/store/durable_file.hpp"
#include "records/node.hpp"

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <map>
#include <system_error>

namespace tsn::platform {
namespace {

constexpr const char* kTarget = "tessarindo_lib::platform::key_value_store";

std::uint64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge
    // number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

KeyValueStore::KeyValueStore(std::filesystem::path path) : path_(std::move(path)) {
    const FileRead read = read_file(path_);
    if (!read.bytes) {
        // A file that is there but cannot be read is moved aside before the first save replaces it.
        unreadable_ = !read.missing;
        if (unreadable_) TSN_WARN_F(kTarget, (log::Fields{{"path", path_.string()}, {"error", read.error}}),
                                    "A store could not be read");
        return;
    }
    auto parsed = records::parse_value(*read.bytes, nullptr);
    // Valid JSON that is not an object, such as an array, takes the damaged path too, since data_
    // has to stay an object for lookups by key.
    if (parsed && parsed->is_object()) {
        data_ = std::move(*parsed);
        return;
    }
    TSN_WARN_F(kTarget, (log::Fields{{"path", path_.string()}}), "A store did not parse; it starts empty");
    if (auto error = keep_damaged_copy(path_, *read.bytes, now_ms()))
        TSN_WARN_F(kTarget, (log::Fields{{"path", path_.string()}, {"error", *error}}),
                   "Failed to set a damaged store aside");
}

records::Result<std::shared_ptr<KeyValueStore>> KeyValueStore::open(std::string_view file_name) {
    const auto dir = paths::app_data_dir();
    if (!dir) return records::Result<std::shared_ptr<KeyValueStore>>::failure(kNoAppDataFolder);
    return open_path(*dir / std::string(file_name));
}

std::shared_ptr<KeyValueStore> KeyValueStore::open_path(const std::filesystem::path& path) {
    // Never destroyed: threads that run until the process ends open stores, also while the exit
    // handlers run.
    static auto& mu = *new std::mutex;
    static auto& open_stores = *new std::map<std::filesystem::path, std::shared_ptr<KeyValueStore>>;
    // Textual only: "a/./b.json" and "a/b.json" share a store, a symbolic link and its target do
    // not.
    const auto key = path.lexically_normal();
    // Held across the constructor's file read, so two threads asking for one path cannot both load
    // it; the second waits and gets the first one's instance.
    std::lock_guard lock(mu);
    auto& slot = open_stores[key];
    if (!slot) slot = std::make_shared<KeyValueStore>(key);
    return slot;
}

std::optional<json::Value> KeyValueStore::get(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return *it;
}

void KeyValueStore::set(std::string_view key, json::Value value) {
    std::lock_guard lock(mu_);
    data_[std::string(key)] = std::move(value);
}

bool KeyValueStore::remove(std::string_view key) {
    std::lock_guard lock(mu_);
    return data_.erase(std::string(key)) > 0;
}

std::optional<std::string> KeyValueStore::save() {
    std::lock_guard lock(mu_);
    return save_locked();
}

std::optional<std::string> KeyValueStore::set_and_save(std::string_view key, json::Value value) {
    std::lock_guard lock(mu_);
    data_[std::string(key)] = std::move(value);
    return save_locked();
}

std::optional<std::string> KeyValueStore::remove_and_save(std::string_view key) {
    std::lock_guard lock(mu_);
    data_.erase(std::string(key));
    return save_locked();
}

// The caller must hold mu_, which is not recursive.
std::optional<std::string> KeyValueStore::save_locked() {
    if (unreadable_) {
        std::uint64_t ms = now_ms();
        std::filesystem::path aside;
        std::error_code ec;
        do {
            // If ".corrupt-1000" is taken, 1001 is tried next; symlink_status counts a dangling
            // link as taken.
            aside = with_suffix(path_, ".corrupt-" + std::to_string(ms++));
        } while (std::filesystem::symlink_status(aside, ec).type() != std::filesystem::file_type::not_found);
        // ENOENT means the file has since gone and there is nothing to keep. Another error returns
        // before the write, so the file is not replaced and the flag stays set for the next save
        // to try again.
        if (::rename(path_.c_str(), aside.c_str()) != 0 && errno != ENOENT)
            return std::generic_category().message(errno);
        unreadable_ = false;
    }
    return write_file_durably(path_, json::write_pretty(data_));
}

}  // namespace tsn::platform
