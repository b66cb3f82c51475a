/*
 * Works out the application's folders from the environment and creates private ones; failures come
 * back as values, not exceptions.
 */
#include "infrastructure/paths/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace tsn::paths {
namespace {

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback_under_home) {
    // A relative value counts as unset, as the XDG rules ask; otherwise the folder would depend on
    // the working directory.
    if (const char* v = std::getenv(variable); v && *v && std::filesystem::path(v).is_absolute())
        return std::filesystem::path(v) / kAppIdentifier;
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home) / fallback_under_home / kAppIdentifier;
}

}  // namespace

std::optional<std::filesystem::path> app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> local_data_dir() { return xdg_dir("XDG_STATE_HOME", ".local/state"); }

std::optional<std::string> make_private_folder(const std::filesystem::path& dir) {
    std::error_code ec;
    // Parents made here get the default mode; only `dir` itself is made private.
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return ec.message();
    // Created with 0700 from the start, so a new folder is never open to others, not even before
    // the chmod.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::generic_category().message(errno);
    // A folder made earlier, or by another program, keeps its mode otherwise.
    if (::chmod(dir.c_str(), 0700) != 0) return std::generic_category().message(errno);
    // An empty result means success.
    return std::nullopt;
}

}  // namespace tsn::paths
