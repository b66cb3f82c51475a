#pragma once
// The log and crash-report commands of the front end:
//   "log_from_webview" {level, message}, "log_batch_from_webview" {entries}, "get_recent_logs",
//   "open_log_dir", "get_sentry_dsn", "get_app_environment".
// The front end's records are logged under the target `webview`; "error", "warn", "debug" and
// "trace" (exact, case-sensitive) pick those levels and every other text gives INFO.

#include "infrastructure/log/front_end_log.hpp"
#include "infrastructure/log/log.hpp"
#include "infrastructure/log/log_entry.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tsn::lib {

class Emitter;
class Registry;

log::Level webview_level(std::string_view level) noexcept;

void log_from_webview(const std::string& level, const std::string& message);
void log_batch_from_webview(const std::vector<log::WebviewLogEntry>& entries);

// Opens a folder in the file manager; the error text on failure.
using FolderOpener = std::function<std::optional<std::string>(const std::filesystem::path&)>;
// Replaces the opener (by default "xdg-open", waited for). The desktop host and tests set their own.
void set_folder_opener(FolderOpener opener);
// "Log directory unavailable", the creation error, or the opener's error.
std::optional<std::string> open_log_dir();

// Starts the one app-log thread, emitting "app-log" through `emitter` (which must live until the
// process ends). False when it already runs.
bool spawn_app_log_thread(Emitter& emitter);

void register_log_commands(Registry& registry);

}  // namespace tsn::lib
