#include "platform/store/key_value_store.hpp"

#include "infrastructure/paths.hpp"
#include "platform/store/durable_file.hpp"
#include "records/node.hpp"

#include <map>

namespace tsn::platform {

KeyValueStore::KeyValueStore(std::filesystem::path path) : path_(std::move(path)) {
    const FileRead read = read_file(path_);
    if (!read.bytes) return;
    auto parsed = records::parse_value(*read.bytes, nullptr);
    if (parsed && parsed->is_object()) data_ = std::move(*parsed);
}

records::Result<std::shared_ptr<KeyValueStore>> KeyValueStore::open(std::string_view file_name) {
    const auto dir = paths::app_data_dir();
    if (!dir) return records::Result<std::shared_ptr<KeyValueStore>>::failure(kNoAppDataFolder);
    return open_path(*dir / std::string(file_name));
}

std::shared_ptr<KeyValueStore> KeyValueStore::open_path(const std::filesystem::path& path) {
    static std::mutex mu;
    static std::map<std::filesystem::path, std::shared_ptr<KeyValueStore>> open_stores;
    const auto key = path.lexically_normal();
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

std::optional<std::string> KeyValueStore::save_locked() const {
    return write_file_durably(path_, json::write_pretty(data_));
}

}  // namespace tsn::platform
