#pragma once
// Whole-file reads and crash-safe whole-file writes.
//
// `write_file_durably(path, bytes)` creates the folder, writes `path` + ".tmp", flushes it to the
// disk, renames it over `path` and flushes the folder, so after a crash the file holds either the
// old or the new bytes, never a mix. On failure the temporary file is removed and the error's
// text returned; `path` is untouched. Error texts are the system's own ("No space left on device").

#include <cstddef>
#include <cstdint>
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

// The largest file `read_file` reads unless told otherwise.
inline constexpr std::size_t kMaxReadBytes = std::size_t{64} << 20;

// Reads a regular file (or a link to one) of at most `max_bytes`. Anything else is refused at
// once with a reason, and nothing blocks: a FIFO, a device, a folder ("Is a directory"), a larger
// file ("File too large").
FileRead read_file(const std::filesystem::path& path, std::size_t max_bytes = kMaxReadBytes);

std::optional<std::string> write_file_durably(const std::filesystem::path& path, std::string_view bytes);

// Keeps `bytes`, what the damaged file at `path` holds, as `path` + ".corrupt-" + `ms` (the next
// free number when that name is taken), written durably; nothing is written when a copy of the
// same bytes is already kept there, so a file that stays damaged is kept once. The error's text.
std::optional<std::string> keep_damaged_copy(const std::filesystem::path& path, std::string_view bytes,
                                             std::uint64_t ms);

// `path` with `suffix` appended to its file name.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

}  // namespace tsn::platform
