/*
 * Helpers over values the caller hands in: device lists, power series, number text, samples,
 * digests, and the maps behind sound and shortcut sync. No function keeps state between calls, so
 * each can be used alone. What depends on the host, such as a device's rank or whether a shortcut
 * can be registered, comes in as a callback. float_list admits a piece through float_syntax before
 * converting it and reports bad text as a failed Result; the other functions express odd input in
 * their ordinary return value.
 */
#include "records/computations.hpp"

#include "records/sounds.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>

namespace tsn::records {

std::vector<AudioDevice> virtual_outputs_by_priority(std::vector<AudioDevice> devices,
                                                     const std::function<std::uint64_t(std::string_view)>& rank) {
    std::vector<std::pair<std::uint64_t, AudioDevice>> ranked;
    // Each rank is computed once and stored, so the comparator never calls back. std::move(d) is
    // only a cast here: rank has read the name before emplace_back moves the device.
    for (auto& d : devices)
        if (d.device_type == DeviceType::OutputVirtual) ranked.emplace_back(rank(d.name), std::move(d));
    // Lower ranks come first. With ranks 2, 0, 2 the second device leads and the other two keep
    // their order.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<AudioDevice> out;
    out.reserve(ranked.size());
    for (auto& [r, d] : ranked) out.push_back(std::move(d));
    return out;
}

float series_level_db(std::span<const float> powers) {
    constexpr std::size_t warm_up = 10;
    // -inf keeps a series that is too short apart from a silent one, which gives -200. Eleven
    // entries leave just one to average.
    if (powers.size() <= warm_up) return -std::numeric_limits<float>::infinity();
    double sum = 0;
    for (std::size_t i = warm_up; i < powers.size(); ++i) sum += static_cast<double>(powers[i]);
    const double mean = sum / static_cast<double>(powers.size() - warm_up);
    // std::max(NaN, 1e-20) would return the NaN, so it is tested first. The floor also keeps zero
    // and negative means out of log10. A mean of 0.01 gives -20 dB.
    const double floored = std::isnan(mean) ? 1e-20 : std::max(mean, 1e-20);
    return static_cast<float>(10.0 * std::log10(floored));
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // std::tolower is undefined for negative values, hence the casts to unsigned char.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Decimal text with optional sign, fraction and exponent, or inf, infinity and nan in any case.
bool float_syntax(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (iequals(s, "inf") || iequals(s, "infinity") || iequals(s, "nan")) return true;
    // digits counts both sides of the point, so "5." and ".5" pass while "." fails.
    std::size_t i = 0, digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    // Text left over after the number, as in "1.5x", makes the whole piece invalid.
    return i == s.size();
}

}  // namespace

Result<std::vector<float>> float_list(std::string_view key, std::string_view text) {
    std::vector<float> out;
    std::size_t start = 0;
    // Runs once per comma plus once for the rest, so an empty text or a trailing comma yields an
    // empty piece and fails the whole list.
    while (true) {
        const std::size_t comma = text.find(',', start);
        std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.size() - start : comma - start);
        while (!piece.empty() && is_blank(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && is_blank(piece.back())) piece.remove_suffix(1);
        if (piece.empty())
            return Result<std::vector<float>>::failure(std::string(key) + ": cannot parse float from empty string");
        if (!float_syntax(piece))
            return Result<std::vector<float>>::failure(std::string(key) + ": invalid float literal");
        // strtof needs a terminated string, which a view into text is not. A literal too large for
        // a float, such as 1e999, becomes infinity and not a failure.
        const std::string copy(piece);
        out.push_back(std::strtof(copy.c_str(), nullptr));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

void sanitize_samples(std::span<float> samples) {
    for (float& s : samples) s = sanitize_sample(s);
}

// Appends without clearing out; the high half of a byte goes first, so 0x3F adds "3f".
void append_hex(std::string& out, std::span<const std::uint8_t> digest) {
    static constexpr char digits[] = "0123456789abcdef";
    for (std::uint8_t b : digest) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
}

std::string hex_text(std::span<const std::uint8_t> digest) {
    std::string out;
    out.reserve(digest.size() * 2);
    append_hex(out, digest);
    return out;
}

// Keys shorter than the prefix compare unequal and are skipped. "sound/abc" yields "abc".
std::set<std::string> sound_ids_with_cloud_content(const std::map<std::string, RecordState>& records) {
    constexpr std::string_view prefix = "sound/";
    std::set<std::string> ids;
    for (const auto& [key, state] : records)
        if (state.server && key.compare(0, prefix.size(), prefix) == 0) ids.insert(key.substr(prefix.size()));
    return ids;
}

std::vector<DurationRepairItem> duration_repair_items(const json::Value& sounds,
                                                      const std::filesystem::path& sounds_dir) {
    std::vector<DurationRepairItem> items;
    if (!sounds.is_object()) return items;
    for (auto it = sounds.begin(); it != sounds.end(); ++it) {
        // A fresh item per entry: one that is not an object, or has fields of the wrong type,
        // still yields an item with its id and those fields unset.
        DurationRepairItem item;
        item.id = it.key();
        if (it->is_object()) {
            if (auto d = it->find("duration"); d != it->end() && d->is_number()) item.duration = d->get<double>();
            if (auto p = it->find("path"); p != it->end() && p->is_string())
                item.path = std::filesystem::path(p->get<std::string>());
        }
        // The id becomes part of a path here, so ids that do not pass as file names get no
        // normalized_file.
        if (is_valid_file_name(item.id)) item.normalized_file = sounds_dir / (item.id + ".wav");
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<ShortcutPair> merge_shortcut_lists(const std::map<std::string, std::string>& primary,
                                               const std::map<std::string, std::string>& secondary) {
    // Primary {b: X} with secondary {a: Y, b: Z} gives b: X, then a: Y, so the result as a whole
    // is not sorted by id.
    std::vector<ShortcutPair> out(primary.begin(), primary.end());
    for (const auto& entry : secondary)
        if (!primary.count(entry.first)) out.push_back(entry);
    return out;
}

std::optional<RemovalReason> check_shortcut(const std::string& shortcut, const std::vector<std::string>& kept,
                                            const std::function<std::optional<std::string>(const std::string&)>& key_of,
                                            const std::function<bool(const std::string&)>& registrable) {
    // Keys are compared, not texts, so two spellings with one key count as the same shortcut. Kept
    // entries without a key are passed over.
    const auto key = key_of(shortcut);
    if (!key) return RemovalReason::InvalidCombination;
    for (const auto& other : kept)
        if (auto other_key = key_of(other); other_key && *other_key == *key) return RemovalReason::AlreadyUsed;
    // Asked last, so registrable is called only for a shortcut that has a key and clashes with
    // nothing.
    if (!registrable(shortcut)) return RemovalReason::RegistrationRefused;
    return std::nullopt;
}

std::vector<RemovedShortcut> removed_shortcuts_of(const std::string& profile_id,
                                                  const std::vector<ShortcutFinding>& findings) {
    std::vector<RemovedShortcut> out;
    out.reserve(findings.size());
    for (const auto& f : findings) out.push_back({profile_id, f.sound_id, f.shortcut, f.reason});
    return out;
}

}  // namespace tsn::records
