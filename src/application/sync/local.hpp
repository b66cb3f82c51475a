#pragma once
// Sync's access to this machine's library: the sounds and folders of "soundboard.json", the audio
// settings of "settings.json", the install id and the global shortcuts; and the sync state in
// "sync_state.json" under the key "state".
//
// Every sync write of a sound or folder is recorded in the shared `LocalChanges` with a new data
// generation, under its lock, so that a save from a front end that has not reloaded yet lays it
// back over its copy.

#include "application/sync/engine.hpp"
#include "application/sync/local_changes.hpp"
#include "lib/dispatcher.hpp"

#include <memory>

namespace tsn::sync {

// The twelve audio settings and three device choices that a device profile carries.
extern const std::array<std::string_view, 12> kProfileSettingKeys;
extern const std::array<std::string_view, 3> kProfileDeviceKeys;

// "pads": none, the sound map, or "The sound data is not migrated yet" / "Unexpected sound data".
Result<std::optional<EntryMap>> check_sounds_migrated(const std::optional<json::Value>& pads);
// "folders": none or the folders by text id ("all" left out); "Unexpected folder data".
Result<std::optional<EntryMap>> check_folders_data(const std::optional<json::Value>& folders);

class StoreLibrary final : public LocalLibrary {
public:
    StoreLibrary(lib::AppHandle app, std::shared_ptr<LocalChanges> changes)
        : app_(app), changes_(std::move(changes)) {}

    Error stores_settled() override;
    Result<std::optional<EntryMap>> read_sounds() override;
    Error write_sounds(const std::vector<EntryChange>& changes) override;
    Result<std::optional<json::Value>> read_sound(const std::string& id) override;
    Result<std::optional<json::Value>> stage_sound(const std::string& id, const std::optional<json::Value>& entry) override;
    Error flush_sounds() override;
    Result<std::optional<EntryMap>> read_folders() override;
    Error write_folders(const std::string& id, const std::optional<json::Value>& entry) override;
    Result<std::pair<json::Value, json::Value>> read_settings() override;
    Error apply_settings(const std::optional<json::Value>& settings,
                         const std::optional<json::Value>& devices) override;
    Result<std::string> install_id() override;
    std::string machine_name() override;
    std::optional<std::string> parse_shortcut(const std::string& text) override;
    bool shortcut_registrable(const std::string& text) override;

private:
    lib::AppHandle app_;
    std::shared_ptr<LocalChanges> changes_;
};

// The sync state in the durable store "sync_state.json"; its journal is "sync_state.journal"
// beside it, one JSON entry a line. Only a regular file is read or written as the journal; a
// damaged one is moved to "sync_state.journal.corrupt-" + milliseconds.
class AppStateFileStore final : public SyncStateStore {
public:
    explicit AppStateFileStore(lib::AppHandle app) : app_(app) {}
    Result<records::SyncStateFile> load() override;
    Error save(const records::SyncStateFile& state) override;
    Error append(const json::Value& entry) override;
    Result<std::string> journal_text() override;
    void set_journal_aside() override;

private:
    Result<std::filesystem::path> journal_path();
    lib::AppHandle app_;
};

}  // namespace tsn::sync
