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

// The whole file, or the system's error text.
Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path);

// The file name up to its last dot; a name without a dot, or whose only dot is its first
// character, whole. None when the path has no file name or the stem is not valid UTF-8.
std::optional<std::string> file_stem(const std::filesystem::path& path);

// The path as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

bool is_valid_utf8(std::string_view text);

}  // namespace tsn::sound
