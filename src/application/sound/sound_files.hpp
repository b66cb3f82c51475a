#pragma once
// Small file and text helpers shared by the sound modules.

#include "records/codec.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tsn::sound {

template <class T>
using Result = tsn::records::Result<T>;

// Empty on success, else the English text of what went wrong.
using MaybeError = std::optional<std::string>;

// The system's text for an errno value ("No such file or directory").
std::string system_error_text(int err);

// Largest sound file read or decoded.
inline constexpr std::uint64_t kMaxSoundFileBytes = 1ull << 30;

// Opens a regular file for reading; anything else (a directory, a FIFO, a device) is refused
// before it is opened, without blocking: "Is a directory" or "Not a regular file". A file larger
// than `max_bytes` fails with "File is too large (over N bytes)". The descriptor, or the text.
Result<int> open_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes = kMaxSoundFileBytes);

// The whole regular file, at most `max_bytes` of it, or the error's text as open_regular_file
// gives it (a file that grows past the cap while it is read fails the same way).
Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path,
                                                  std::uint64_t max_bytes = kMaxSoundFileBytes);

// The file name up to its last dot; a name without a dot, or whose only dot is its first
// character, whole. None when the path has no file name or the stem is not valid UTF-8.
std::optional<std::string> file_stem(const std::filesystem::path& path);

// The path as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

bool is_valid_utf8(std::string_view text);

}  // namespace tsn::sound
