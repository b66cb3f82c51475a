#pragma once
// Where the application keeps its files on Linux.
//   app data:   ${XDG_DATA_HOME:-$HOME/.local/share}/com.tessarindo.app   (stores, sounds, images, tools)
//   local data: ${XDG_STATE_HOME:-$HOME/.local/state}/com.tessarindo.app  (logs, onboarding chime)

#include <filesystem>
#include <optional>

namespace tsn::paths {

inline constexpr const char* kAppIdentifier = "com.tessarindo.app";

// Empty when neither the XDG variable nor HOME is set.
std::optional<std::filesystem::path> app_data_dir();
std::optional<std::filesystem::path> local_data_dir();

}  // namespace tsn::paths
