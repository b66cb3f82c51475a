#include "infrastructure/paths/paths.hpp"

#include <cstdlib>
#include <string>

namespace tsn::paths {
namespace {

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback_under_home) {
    if (const char* v = std::getenv(variable); v && *v && std::filesystem::path(v).is_absolute())
        return std::filesystem::path(v) / kAppIdentifier;
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home) / fallback_under_home / kAppIdentifier;
}

}  // namespace

std::optional<std::filesystem::path> app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> local_data_dir() { return xdg_dir("XDG_STATE_HOME", ".local/state"); }

}  // namespace tsn::paths
