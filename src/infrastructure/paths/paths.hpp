#pragma once
// Where the application keeps its files on Linux.
//   app data:   ${XDG_DATA_HOME:-$HOME/.local/share}/com.tessarindo.app   (stores, sounds, images, tools)
//   local data: ${XDG_STATE_HOME:-$HOME/.local/state}/com.tessarindo.app  (logs, onboarding chime)

#include <filesystem>
#include <optional>
#include <string>

namespace tsn::paths {

inline constexpr const char* kAppIdentifier = "com.tessarindo.app";

// Empty when neither the XDG variable nor HOME is set.
std::optional<std::filesystem::path> app_data_dir();
std::optional<std::filesystem::path> local_data_dir();

// Makes `dir` (and any missing parent) a folder that only its owner may enter: a new one is
// created 0700, an existing one is set to 0700. The error's text.
std::optional<std::string> make_private_folder(const std::filesystem::path& dir);

}  // namespace tsn::paths
