#pragma once
// Small JSON stores by file name in the application data folder ("debug.json", "install.json",
// "auth.json"): one JSON object each, read and written by key, saved on request.
//
//   auto store = KeyValueStore::open("install.json");   // error only when the folder is unknown
//   if (!store) return store.error();
//   auto id = (*store)->get("install_id");               // std::optional<json::Value>
//   if (auto err = (*store)->set_and_save("install_id", "..."); err) ...
//
// A file is opened once per process and the instance shared from then on, so what was set stays
// in memory even when a save fails. A missing or unreadable file, or one that does not hold a
// JSON object, opens as an empty store; the next save replaces it. A damaged file is kept first:
// one that does not parse is copied to its name + ".corrupt-" + milliseconds when it is opened
// (once per distinct content), one that cannot be read is moved there by the first save. Saves write the whole object
// as pretty JSON through a temporary file and a rename. Every operation is thread-safe.

#include "records/codec.hpp"
#include "json/json_text.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tsn::platform {

inline constexpr const char* kNoAppDataFolder =
    "The application data folder could not be found (neither XDG_DATA_HOME nor HOME is set)";

class KeyValueStore {
public:
    // The shared store of `file_name` in the application data folder.
    static records::Result<std::shared_ptr<KeyValueStore>> open(std::string_view file_name);
    // The shared store of the file at `path`.
    static std::shared_ptr<KeyValueStore> open_path(const std::filesystem::path& path);

    std::optional<json::Value> get(std::string_view key) const;
    void set(std::string_view key, json::Value value);
    bool remove(std::string_view key);  // true when the key was there

    // Writes the whole store; the error's text on failure (the values set stay in memory).
    std::optional<std::string> save();
    std::optional<std::string> set_and_save(std::string_view key, json::Value value);
    std::optional<std::string> remove_and_save(std::string_view key);

    const std::filesystem::path& path() const { return path_; }

    explicit KeyValueStore(std::filesystem::path path);  // use open / open_path

private:
    std::optional<std::string> save_locked();

    const std::filesystem::path path_;
    mutable std::mutex mu_;
    json::Value data_ = json::Value::object();
    bool unreadable_ = false;  // the file is there but could not be read
};

}  // namespace tsn::platform
