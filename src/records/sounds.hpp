#pragma once
// Sound and folder records of "soundboard.json", held as JSON value trees: the parts that sync
// compares and sends, the cleaned `origin`, shortcuts and images in use, and ordering by the
// time a sound was added.

#include "records/codec.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tsn::records {

inline constexpr std::array<std::string_view, 14> sound_content_keys{
    "name", "customName", "volume", "speed", "folderIds", "image", "duration",
    "addedAt", "trimStart", "trimEnd", "order", "emoji", "hue", "origin"};
inline constexpr std::array<std::string_view, 2> folder_content_keys{"name", "createdAt"};
inline constexpr std::array<std::string_view, 4> origin_providers{"web", "youtube", "freesound", "myinstants"};

// The keys of `keys` that `entry` holds with a value of the accepted kind: `hue`, `order`,
// `trimStart` and `trimEnd` numbers, `emoji` text, `origin` a cleaned origin, anything else not
// null. An entry that is not an object gives an empty object.
json::Value record_field_filter(const json::Value& entry, const std::string_view* keys, std::size_t count);

// The sound content: the sound keys picked, then `folderIds` sorted (non-strings first in their
// order, then the strings bytewise; stable).
json::Value local_sound_fields(const json::Value& entry);
// The folder content: `name` and `createdAt`.
json::Value local_folder_content(const json::Value& folder);
// A local folder entry from cloud data: its content with `id` set.
json::Value local_folder_fields(const std::string& id, const json::Value& data);
// A local sound entry from cloud data: the sound keys picked, with `id`, `path` and, when given,
// `hotkey`.
json::Value local_sound_from_cloud(const std::string& id, const json::Value& data, const std::filesystem::path& file,
                                   const std::optional<std::string>& hotkey);

// The form two versions of a record are compared in: a folder's content; a sound's content
// without `addedAt` and `duration`; any other kind unchanged.
json::Value comparable_record_data(std::string_view kind, const json::Value& data);

// The checked `origin`, or nothing when it is not acceptable.
std::optional<json::Value> sanitize_sound_origin(const json::Value& origin);
// The text unchanged when it is a string of at most 500 characters that parses as an absolute
// http or https URL.
std::optional<std::string> check_origin_url(const json::Value& value);
// A string cut to its first 500 characters; nothing for any other kind.
std::optional<std::string> short_text_field(const json::Value& value);
// The first `max_chars` Unicode characters of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t max_chars);
std::size_t char_count(std::string_view text);

// Exact JSON comparison, except that numbers of which one is a float are close within
// max(|a|, |b|, 1) * 1e-6.
bool json_values_close(const json::Value& a, const json::Value& b);

// The name shown for a sound: its `customName` when it has that key, else its `name`; nothing
// when the value taken is not a string.
std::optional<std::string> display_name(const json::Value& sound);
// The first of the versions given (absent ones skipped) that yields a display name.
std::optional<std::string> conflict_display_name(const std::vector<const json::Value*>& versions);

// Non-empty, not beginning with ".", only ASCII letters, digits, "-", "." and "_".
bool is_valid_file_name(std::string_view name);

// Sound id to `hotkey` for every sound whose `hotkey` is a non-empty string.
std::map<std::string, std::string> sound_hotkey_map(const json::Value& sounds);
// The `localPath` texts of the sounds' images.
std::set<std::string> pad_images_in_use(const json::Value& sounds);

// `addedAt` as a signed 64-bit number; missing or not a number sorts last.
std::int64_t added_at_key(const json::Value& sound);
// Ids sorted by added-at key, stably; an id not in `sounds` sorts first.
void order_by_added_at(std::vector<std::string>& ids, const json::Value& sounds);

}  // namespace tsn::records
