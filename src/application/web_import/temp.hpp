#pragma once
// The import temp folders ("temp/youtube" and "temp/web" in the application data folder): preview
// file names, and sweeps of stale files. No operation fails towards its caller.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tsn::web_import {

// "preview-" + 32 lower-case hex digits + ".mp3".
std::string new_preview_file_name();
bool is_preview_temp_name(std::string_view name);

// Deletes every preview file in `folder`; the count deleted.
std::uint32_t remove_preview_temp_files(const std::filesystem::path& folder);

// Deletes the files older than their limit: 3,600 s for names starting "preview-" (and longer),
// 86,400 s for the rest. A file changed after `now` stays.
std::uint32_t cleanup_stale_temp_files(const std::filesystem::path& folder,
                                       std::chrono::system_clock::time_point now);

// The start-up sweep of "youtube" and "web" under `app_data`/"temp".
void clean_import_temp_folders(const std::filesystem::path& app_data);

}  // namespace tsn::web_import
