#pragma once
// Small fixed computations over records that other parts of the program run: ordering virtual
// outputs, folding measurement series into levels, reading number lists, cleaning samples, digest
// text, and the record and shortcut lists of sync.

#include "records/codec.hpp"
#include "records/devices.hpp"
#include "records/sync_records.hpp"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tsn::records {

// ---- devices ----

// The OutputVirtual devices, in the host's order, stably sorted by the rank of their names.
std::vector<AudioDevice> virtual_outputs_by_priority(std::vector<AudioDevice> devices,
                                                     const std::function<std::uint64_t(std::string_view)>& rank);

// ---- levels ----

// The level in dB of a series of linear powers: -inf with 10 entries or fewer; otherwise the mean
// of the entries after the first 10, floored at 1e-20 (-200 dB; NaN takes the floor).
float series_level_db(std::span<const float> powers);

// 10*log10 of band `band`'s power in each frame after the first `skip`, in frame order; nothing
// when a visited frame has no measurement for the band. `power(frame, band)` reads a frame.
template <class Frame, class Power>
std::optional<std::vector<float>> band_levels(const std::vector<Frame>& frames, std::size_t band, std::size_t skip,
                                              Power power) {
    std::vector<float> out;
    for (std::size_t i = skip; i < frames.size(); ++i) {
        const std::optional<float> p = power(frames[i], band);
        if (!p) return std::nullopt;
        out.push_back(10.0f * std::log10(*p));
    }
    return out;
}

// ---- model configuration ----

// Comma-separated 32-bit floats, blanks around each trimmed. Fails with "<key>: <reason>".
Result<std::vector<float>> float_list(std::string_view key, std::string_view text);

// ---- samples and digests ----

// Non-finite samples become 0, others are clamped to -1..1.
inline float sanitize_sample(float s) {
    if (!std::isfinite(s)) return 0.0f;
    return s < -1.0f ? -1.0f : (s > 1.0f ? 1.0f : s);
}
void sanitize_samples(std::span<float> samples);

// Two lower-case hex digits per byte.
void append_hex(std::string& out, std::span<const std::uint8_t> digest);
std::string hex_text(std::span<const std::uint8_t> digest);

// ---- sync ----

// Ids of the sounds whose record state holds cloud content (keys "sound/<id>").
std::set<std::string> sound_ids_with_cloud_content(const std::map<std::string, RecordState>& records);

struct DurationRepairItem {
    std::string id;
    std::optional<double> duration;
    std::optional<std::filesystem::path> path;
    std::optional<std::filesystem::path> normalized_file;  // "<sounds dir>/<id>.wav", safe ids only

    bool operator==(const DurationRepairItem&) const = default;
};

// One item per entry of the sounds object, in id order.
std::vector<DurationRepairItem> duration_repair_items(const json::Value& sounds,
                                                      const std::filesystem::path& sounds_dir);

using ShortcutPair = std::pair<std::string, std::string>;  // sound id, shortcut text

// The primary map's pairs, then the secondary's whose sound id the primary lacks.
std::vector<ShortcutPair> merge_shortcut_lists(const std::map<std::string, std::string>& primary,
                                               const std::map<std::string, std::string>& secondary);

// The finding for one shortcut against those already kept: no key, a kept shortcut with the same
// key, or a refused registration; nothing when it may stay. `key_of` gives nothing for a text
// that names no key combination.
std::optional<RemovalReason> check_shortcut(const std::string& shortcut, const std::vector<std::string>& kept,
                                            const std::function<std::optional<std::string>(const std::string&)>& key_of,
                                            const std::function<bool(const std::string&)>& registrable);

struct ShortcutFinding {
    std::string sound_id;
    std::string shortcut;
    RemovalReason reason = RemovalReason::InvalidCombination;
};

std::vector<RemovedShortcut> removed_shortcuts_of(const std::string& profile_id,
                                                  const std::vector<ShortcutFinding>& findings);

}  // namespace tsn::records
