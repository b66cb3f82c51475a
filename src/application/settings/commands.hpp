#pragma once
// The settings commands and the shared save of "settings.json".

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tsn::records {
struct AppSettingsDto;
}

namespace tsn::lib {
class AppHandle;
class Registry;
}  // namespace tsn::lib

namespace tsn::engine {
class AppState;
}

namespace tsn::settings {

inline constexpr const char* kSettingsStore = "settings.json";

// Held across taking a copy of the in-memory settings and writing it, by every command that
// saves "settings.json", so an older copy is never written after a newer one.
std::mutex& settings_save_lock();

// What a setter changed in the settings.
using SettingsChange = std::function<void(records::AppSettingsDto&)>;

// Writes the front-end copy of the in-memory settings under `app_settings`. The caller holds
// `settings_save_lock()`. `change`, the setter's own change, is made again over the stored record
// when this process takes that record up first (before "load_settings"), so that a value set back
// to its default is saved too. Logs and answers the store's error text on failure.
std::optional<std::string> save_current_settings_locked(const lib::AppHandle& app, engine::AppState& state,
                                                        const SettingsChange& change = {});

// "get_settings", "save_settings", "load_settings", "set_input_device", "set_output_device",
// "set_preview_device" and "set_mic_monitoring".
void register_settings_commands(lib::Registry& registry);

}  // namespace tsn::settings
