#pragma once
// yt-dlp from its project's releases: the release lookup, the published SHA-256 list, unpacking
// the onedir archive into a staging folder and swapping it into place, the clean-up of leftovers,
// the install and update-check operations, and the start-up maintenance task.

#include "application/tools/binary_manager.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsn::lib {
class AppHandle;
class Registry;
}  // namespace tsn::lib

namespace tsn::tools {

struct GitHubRelease {
    std::string tag_name;
    bool operator==(const GitHubRelease&) const = default;
};
Result<GitHubRelease> parse_github_release(std::string_view body);

Result<GitHubRelease> fetch_latest_ytdlp_release();
bool is_valid_release_tag(std::string_view tag);
std::string ytdlp_release_file_url(const std::optional<std::string>& tag, std::string_view file_name);
// The release's "SHA2-256SUMS" (at most 64 KiB of UTF-8).
Result<std::string> fetch_ytdlp_checksums(const std::optional<std::string>& tag);
// A release's list of SHA-256 sums at `url` (at most 64 KiB of UTF-8); `label` names the tool in
// the failure texts ("yt-dlp", "ffmpeg", "deno").
Result<std::string> fetch_checksum_list(const std::string& url, const std::string& label);
// The hash listed for `file_name` in sha256sum form, lower case; nothing when not listed.
std::optional<std::string> find_checksum_for_asset(std::string_view checksums, std::string_view file_name);
std::string sha256_hex(const std::vector<std::uint8_t>& bytes);
Result<bool> verify_ytdlp_checksum(const std::vector<std::uint8_t>& bytes, std::string_view published);

inline constexpr std::string_view kStagingPrefix = ".yt-dlp-onedir.staging-";
inline constexpr std::string_view kOldPrefix = ".yt-dlp-onedir.old-";

Result<std::filesystem::path> install_ytdlp_onedir(const std::filesystem::path& dir,
                                                   const std::vector<std::uint8_t>& archive,
                                                   const YtdlpAssets& assets = kYtdlpAssets);
Result<bool> extract_ytdlp_archive(const std::vector<std::uint8_t>& archive, const std::filesystem::path& dest,
                                   std::string_view executable_name, const ArchiveLimits& limits = {});
// Up to six attempts, 100 ms doubling between them (`first_wait` in tests).
std::error_code rename_with_retries(const std::filesystem::path& from, const std::filesystem::path& to,
                                    std::chrono::milliseconds first_wait = std::chrono::milliseconds(100));
void remove_ytdlp_leftovers(const std::filesystem::path& dir, const YtdlpAssets& assets = kYtdlpAssets);
void remove_stale_ytdlp_dirs(const std::filesystem::path& dir, const std::vector<std::string_view>& prefixes);
void clean_up_ytdlp_folder(const std::filesystem::path& dir);

// Downloads, checks and installs the newest onedir build and records its version. The caller
// holds TOOL_INSTALL_LOCK.
Result<bool> install_ytdlp(const lib::AppHandle& app);
// Takes TOOL_INSTALL_LOCK and installs, unless another install completed while this one waited
// for the lock (that install is then taken as this one).
Result<bool> install_ytdlp_unless_done(const lib::AppHandle& app);
// The newest release tag when an update is offered, nothing when not.
Result<std::optional<std::string>> ytdlp_update_status();

// Sets the manifest's `ytdlp_version`, the other members as read.
Result<bool> record_ytdlp_version(const std::string& version);

// The start-up maintenance: wait, clean up, migrate a single-file build, check for an update
// and emit "ytdlp-update-available". `ytdlp_startup_task` runs it after 5 s.
void ytdlp_startup_task(const lib::AppHandle& app);
void ytdlp_startup_task(const lib::AppHandle& app, std::chrono::milliseconds first_wait);
// Spawns `ytdlp_startup_task` on the application's runtime and does not wait for it.
void start_startup_tools_task(const lib::AppHandle& app);

void register_ytdlp_commands(lib::Registry& registry);

}  // namespace tsn::tools
