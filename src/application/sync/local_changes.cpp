/*
 * Keeps a list of what sync wrote and replays it over a value the front end is about to save.
 * record numbers the writes, mark and mark_sounds_changed apply them in the order they were made,
 * and acknowledge drops those already seen. None of these take the mutex themselves, so the caller
 * must hold it.
 */
#include "application/sync/local_changes.hpp"

#include <algorithm>

namespace tsn::sync {
namespace {

// Guards only the pointer below; the lists have the record's own mutex.
std::mutex g_mu;
std::shared_ptr<LocalChanges> g_changes;

const json::Value* member(const json::Value& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A held record the user changed keeps the duration sync corrected when its own duration is
// still the one sync replaced.
void carry_duration(json::Value& held, const json::Value& before, const json::Value& after) {
    if (!held.is_object()) return;
    const json::Value* new_duration = after.is_object() ? member(after, "duration") : nullptr;
    if (!new_duration) return;
    const json::Value* held_duration = member(held, "duration");
    const json::Value* old_duration = before.is_object() ? member(before, "duration") : nullptr;
    // Both durations missing counts as equal. If sync changed 10 to 12, a held record with 10
    // takes 12, while one with 8 keeps 8.
    const bool same = (!held_duration && !old_duration) ||
                      (held_duration && old_duration && *held_duration == *old_duration);
    if (same) held["duration"] = *new_duration;
}

}  // namespace

void LocalChanges::mark(json::Value& value) const {
    if (!value.is_array()) return;
    // Order matters for repeated writes: after A to B and B to C, a stale A passes through B and
    // ends as C.
    for (const LocalWrite& write : folders) {
        auto it = std::find_if(value.begin(), value.end(), [&](const json::Value& folder) {
            if (!folder.is_object()) return false;
            const json::Value* id = member(folder, "id");
            return id && id->is_string() && id->get_ref<const std::string&>() == write.id;
        });
        if (it != value.end()) {
            // An element that differs from the before-record was changed elsewhere and wins over
            // sync's write.
            if (!write.before || *it != *write.before) continue;
            if (write.after) *it = *write.after;
            else value.erase(it);
        } else if (!write.before && write.after) {
            value.push_back(*write.after);
        }
    }
}

void mark_sounds_changed(const LocalChanges& changes, json::Value& pads) {
    if (!pads.is_object()) return;
    auto sounds_it = pads.find("sounds");
    if (sounds_it == pads.end() || !sounds_it->is_object()) return;
    json::Value& sounds = *sounds_it;
    // The same replay, but with an edited sound only the duration is carried over. A sound that
    // sync changed and the held copy lacks is not brought back.
    for (const LocalWrite& write : changes.sounds) {
        auto it = sounds.find(write.id);
        if (it != sounds.end()) {
            if (!write.before) continue;
            if (*it == *write.before) {
                if (write.after) *it = *write.after;
                else sounds.erase(it);
            } else if (write.after) {
                carry_duration(*it, *write.before, *write.after);
            }
        } else if (!write.before && write.after) {
            sounds[write.id] = *write.after;
        }
    }
}

void LocalChanges::record(std::vector<LocalWrite>& list, std::string id, std::optional<json::Value> before,
                          std::optional<json::Value> after) {
    // Raised first, so the first write has generation 1 and acknowledging 0 drops nothing. Both
    // lists share this counter.
    ++generation;
    list.push_back({std::move(id), std::move(before), std::move(after), generation});
}

void LocalChanges::acknowledge(std::uint64_t upto, bool ack_sounds, bool ack_folders) {
    // The bound is inclusive: of the generations 5, 6 and 7, acknowledging 6 leaves 7.
    const auto seen = [upto](const LocalWrite& w) { return w.generation <= upto; };
    if (ack_sounds) std::erase_if(sounds, seen);
    if (ack_folders) std::erase_if(folders, seen);
}

// Returns a shared owner, so the record outlives a replacement while the caller still uses it.
std::shared_ptr<LocalChanges> local_changes() {
    std::lock_guard lock(g_mu);
    return g_changes;
}

void set_local_changes(std::shared_ptr<LocalChanges> changes) {
    std::lock_guard lock(g_mu);
    g_changes = std::move(changes);
}

}  // namespace tsn::sync
