#pragma once
// Whole-file reads and crash-safe whole-file writes.
//
// `write_file_durably(path, bytes)` creates the folder, writes `path` + ".tmp", flushes it to the
// disk, renames it over `path` and flushes the folder, so after a crash the file holds either the
// old or the new bytes, never a mix. On failure the temporary file is removed and the error's
// text returned; `path` is untouched. Error texts are the system's own ("No space left on device").

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tsn::platform {

struct FileRead {
    std::optional<std::string> bytes;  // the contents, when the read succeeded
    bool missing = false;              // the file does not exist
    std::string error;                 // why the read failed
};

FileRead read_file(const std::filesystem::path& path);

std::optional<std::string> write_file_durably(const std::filesystem::path& path, std::string_view bytes);

// `path` with `suffix` appended to its file name.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

}  // namespace tsn::platform
