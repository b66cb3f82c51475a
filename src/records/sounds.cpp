/*
 * Reduces sound and folder records to a fixed set of fields, compares them loosely and answers
 * small questions about collections of sounds. The local and comparable forms go through
 * record_field_filter, which hands an origin to sanitize_sound_origin to be rebuilt from checked
 * parts. Comparable data drops what should not count as a difference, and json_values_close then
 * tolerates rounding in numbers. Malformed input is mostly skipped or replaced by an empty result,
 * not reported as an error. The functions share no mutable state, only the length limits and key
 * lists.
 */
#include "records/sounds.hpp"

#include "records/web_address.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tsn::records {
namespace {

constexpr std::size_t short_text_chars = 500;
constexpr std::size_t attribution_chars = 1000;
// Applies to the whole serialised origin, in bytes, while the two limits above count characters.
// Both are needed: an attribution of 1000 four-byte characters takes 4000 bytes, and a title of
// 100 such characters adds 400, which is over this limit though each field fits its own.
constexpr std::size_t origin_max_bytes = 4096;

bool in_list(std::string_view key, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

// Decides whether a listed field is kept. A null counts as absent, and a wrongly typed number or
// emoji field is dropped; other keys pass with any non-null type.
bool accepted(std::string_view key, const json::Value& v) {
    if (v.is_null()) return false;
    if (in_list(key, {"hue", "order", "trimStart", "trimEnd"})) return v.is_number();
    if (key == "emoji") return v.is_string();
    return true;
}

void sort_folder_ids(json::Value& content) {
    auto it = content.find("folderIds");
    if (it == content.end() || !it->is_array()) return;
    auto& ids = it->get_ref<json::Value::array_t&>();
    // Non-strings go to the front in their old order, since the comparison below may only take
    // string references from strings. For example, ["b", 3, "a"] becomes [3, "a", "b"].
    const auto first_string =
        std::stable_partition(ids.begin(), ids.end(), [](const json::Value& v) { return !v.is_string(); });
    std::stable_sort(first_string, ids.end(), [](const json::Value& a, const json::Value& b) {
        return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
    });
}

}  // namespace

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so "é", bytes C3 A9, counts
// as one. The text is not validated.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string first_chars(std::string_view text, std::size_t max_chars) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Cuts only where the next character starts, so no sequence is split: "aéb" with a
            // limit of 2 stops at byte 3 and gives "aé".
            if (n == max_chars) return std::string(text.substr(0, i));
            ++n;
        }
    }
    return std::string(text);
}

// Copies the listed keys that are present and accepted. The result is an object even when the
// entry is not one, so callers can add keys to it directly.
json::Value record_field_filter(const json::Value& entry, const std::string_view* keys, std::size_t count) {
    json::Value out = json::Value::object();
    if (!entry.is_object()) return out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string key(keys[i]);
        const auto it = entry.find(key);
        if (it == entry.end() || !accepted(key, *it)) continue;
        if (key == "origin") {
            // A refused origin is left out alone; the rest of the record is still kept.
            if (auto cleaned = sanitize_sound_origin(*it)) out[key] = std::move(*cleaned);
            continue;
        }
        out[key] = *it;
    }
    return out;
}

json::Value local_sound_fields(const json::Value& entry) {
    json::Value content = record_field_filter(entry, sound_content_keys.data(), sound_content_keys.size());
    // json_values_close compares arrays by position, so without sorting, the same folders in
    // another order would look like a change.
    sort_folder_ids(content);
    return content;
}

json::Value local_folder_content(const json::Value& folder) {
    return record_field_filter(folder, folder_content_keys.data(), folder_content_keys.size());
}

json::Value local_folder_fields(const std::string& id, const json::Value& data) {
    json::Value folder = local_folder_content(data);
    // Set after filtering, so the id passed in wins over anything in the data.
    folder["id"] = id;
    return folder;
}

json::Value local_sound_from_cloud(const std::string& id, const json::Value& data, const std::filesystem::path& file,
                                   const std::optional<std::string>& hotkey) {
    // Uses the filter directly, so folderIds keep the order they have in the data. The id, path
    // and hotkey are written afterwards and replace any filtered value.
    json::Value sound = record_field_filter(data, sound_content_keys.data(), sound_content_keys.size());
    sound["id"] = id;
    sound["path"] = file.string();
    if (hotkey) sound["hotkey"] = *hotkey;
    return sound;
}

// Gives the part of a record that matters when two versions are compared: for sounds, addedAt and
// duration are left out. A sound that is not an object, or any other kind, comes back unchanged,
// while a folder that is not an object becomes an empty one.
json::Value comparable_record_data(std::string_view kind, const json::Value& data) {
    if (kind == "folder") return local_folder_content(data);
    if (kind == "sound" && data.is_object()) {
        json::Value content = local_sound_fields(data);
        content.erase("addedAt");
        content.erase("duration");
        return content;
    }
    return data;
}

std::optional<std::string> check_origin_url(const json::Value& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    // A long address is refused, not shortened, because a cut address would point somewhere else.
    if (char_count(text) > short_text_chars || !is_http_url(text)) return std::nullopt;
    return text;
}

std::optional<std::string> short_text_field(const json::Value& value) {
    if (!value.is_string()) return std::nullopt;
    return first_chars(value.get_ref<const std::string&>(), short_text_chars);
}

// Builds a new object instead of editing the old one, so unknown keys cannot slip through. A
// listed provider and an accepted url are mandatory; the other parts are dropped one by one when
// unusable.
std::optional<json::Value> sanitize_sound_origin(const json::Value& origin) {
    if (!origin.is_object()) return std::nullopt;
    const auto provider = origin.find("provider");
    if (provider == origin.end() || !provider->is_string()) return std::nullopt;
    const auto& name = provider->get_ref<const std::string&>();
    if (std::find(origin_providers.begin(), origin_providers.end(), name) == origin_providers.end())
        return std::nullopt;
    const auto url_it = origin.find("url");
    if (url_it == origin.end()) return std::nullopt;
    auto url = check_origin_url(*url_it);
    if (!url) return std::nullopt;

    json::Value out = json::Value::object();
    out["provider"] = name;
    out["url"] = std::move(*url);
    for (const char* key : {"title", "author"}) {
        const auto it = origin.find(key);
        if (it != origin.end())
            if (auto text = short_text_field(*it)) out[key] = std::move(*text);
    }
    const auto license = origin.find("license");
    if (license != origin.end() && license->is_object()) {
        const auto code = license->find("code");
        const auto lname = license->find("name");
        auto code_text = code != license->end() ? short_text_field(*code) : std::nullopt;
        auto name_text = lname != license->end() ? short_text_field(*lname) : std::nullopt;
        // A license needs both code and name. Its url may fail the check and is then written as
        // null, so the key is present either way.
        if (code_text && name_text) {
            const auto lurl = license->find("url");
            auto checked = lurl != license->end() ? check_origin_url(*lurl) : std::nullopt;
            out["license"] = {{"code", std::move(*code_text)},
                              {"name", std::move(*name_text)},
                              {"url", checked ? json::Value(std::move(*checked)) : json::Value(nullptr)}};
        }
    }
    const auto attribution = origin.find("attribution");
    if (attribution != origin.end() && attribution->is_string())
        out["attribution"] = first_chars(attribution->get_ref<const std::string&>(), attribution_chars);
    // Checked last, since only the finished object shows its real size.
    if (json::write_compact(out).size() > origin_max_bytes) return std::nullopt;
    return out;
}

bool json_values_close(const json::Value& a, const json::Value& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() || b.is_number_float()) {
            const double x = a.get<double>();
            const double y = b.get<double>();
            // The tolerance is one millionth of the larger magnitude, but at least 0.000001. So
            // 200000.1 and 200000.2 are close (0.1 against about 0.2), while 0.5 and 0.500002 are
            // not. One float is enough to come here, which makes 3 equal to 3.0.
            return std::fabs(x - y) <= std::max({std::fabs(x), std::fabs(y), 1.0}) * 0.000001;
        }
        // Signs are settled before the unsigned comparison, because -1 read as unsigned would
        // equal 18446744073709551615.
        const bool a_negative = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
        const bool b_negative = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
        if (a_negative != b_negative) return false;
        if (a_negative) return a.get<std::int64_t>() == b.get<std::int64_t>();
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_values_close(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object() && b.is_object()) {
        // With equal sizes, finding each key of a in b proves that the key sets match.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !json_values_close(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.type() != b.type()) return false;
    return a == b;
}

std::optional<std::string> display_name(const json::Value& sound) {
    if (!sound.is_object()) return std::nullopt;
    // customName takes precedence; if it is missing or not a string, name is tried.
    for (const char* key : {"customName", "name"})
        if (auto it = sound.find(key); it != sound.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

// The order of the versions is the order of preference; null pointers and versions without a name
// are passed over.
std::optional<std::string> conflict_display_name(const std::vector<const json::Value*>& versions) {
    for (const json::Value* v : versions)
        if (v)
            if (auto name = display_name(*v)) return name;
    return std::nullopt;
}

bool is_valid_file_name(std::string_view name) {
    // Refusing a leading dot rules out "." and ".." as well as hidden names. The characters
    // allowed below include no path separator.
    if (name.empty() || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
}

std::map<std::string, std::string> sound_hotkey_map(const json::Value& sounds) {
    std::map<std::string, std::string> out;
    if (!sounds.is_object()) return out;
    for (auto it = sounds.begin(); it != sounds.end(); ++it) {
        if (!it->is_object()) continue;
        const auto hotkey = it->find("hotkey");
        // An empty hotkey counts as none, so such a sound gets no entry.
        if (hotkey != it->end() && hotkey->is_string() && !hotkey->get_ref<const std::string&>().empty())
            out.emplace(it.key(), hotkey->get<std::string>());
    }
    return out;
}

std::set<std::string> pad_images_in_use(const json::Value& sounds) {
    std::set<std::string> out;
    if (!sounds.is_object()) return out;
    for (const auto& sound : sounds) {
        if (!sound.is_object()) continue;
        const auto image = sound.find("image");
        if (image == sound.end() || !image->is_object()) continue;
        const auto path = image->find("localPath");
        // The set keeps a path once even when several sounds share the image.
        if (path != image->end() && path->is_string()) out.insert(path->get<std::string>());
    }
    return out;
}

// Turns addedAt into a sort key. Sounds without a numeric value get the largest key and so sort
// last; values beyond the range are clamped.
std::int64_t added_at_key(const json::Value& sound) {
    constexpr std::int64_t last = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t first = std::numeric_limits<std::int64_t>::min();
    if (!sound.is_object()) return last;
    const auto it = sound.find("addedAt");
    if (it == sound.end() || !it->is_number()) return last;
    if (it->is_number_unsigned()) {
        const std::uint64_t u = it->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(last) ? last : static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    const double d = std::trunc(it->get<double>());
    if (std::isnan(d)) return 0;
    // As a double this constant rounds up to 2^63, so >= catches the first value that the cast
    // below could not represent.
    if (d >= 9223372036854775807.0) return last;
    if (d <= -9223372036854775808.0) return first;
    return static_cast<std::int64_t>(d);
}

void order_by_added_at(std::vector<std::string>& ids, const json::Value& sounds) {
    std::vector<std::pair<std::int64_t, std::string>> keyed;
    keyed.reserve(ids.size());
    for (auto& id : ids) {
        // An id with no entry in sounds keeps this smallest key and sorts first, unlike an entry
        // lacking addedAt. With a at 5, b undated, c unknown and d at 5, the ids a, b, c, d become
        // c, a, d, b.
        std::int64_t key = std::numeric_limits<std::int64_t>::min();
        if (sounds.is_object()) {
            const auto it = sounds.find(id);
            if (it != sounds.end()) key = added_at_key(*it);
        }
        // The id is moved out only after its lookup; the last loop refills the emptied slots.
        keyed.emplace_back(key, std::move(id));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = std::move(keyed[i].second);
}

}  // namespace tsn::records
