#pragma once
// The writes that sync made to "soundboard.json" and the front end has not reloaded yet, and
// how a save from the front end takes them back in, so that a stale copy does not undo them.
//
//   if (auto changes = sync::local_changes()) {
//       std::lock_guard lock(changes->mutex);        // before the store's own lock
//       changes->mark(folders);                       // or mark_sounds_changed(*changes, pads)
//       save_store(store, "folders", folders);
//   }
//
// The sync runtime installs its record when it starts; until then there is none and saves go
// straight to the store. Sync's own writers of "soundboard.json" take `mutex` before the store's
// lock and append to `sounds` or `folders`.

#include "json/json_text.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tsn::sync {

// One record that sync wrote: as it was before (none: sync created it) and as sync left it
// (none: sync deleted it), with the data generation of the write.
struct LocalWrite {
    std::string id;
    std::optional<json::Value> before;
    std::optional<json::Value> after;
    std::uint64_t generation = 0;
};

struct LocalChanges {
    std::mutex mutex;
    std::vector<LocalWrite> sounds;
    std::vector<LocalWrite> folders;
    std::uint64_t generation = 0;  // raised by one for every record sync writes

    // Appends one write with the next generation.
    void record(std::vector<LocalWrite>& list, std::string id, std::optional<json::Value> before,
                std::optional<json::Value> after);
    // Drops the entries of the chosen lists up to `generation`.
    void acknowledge(std::uint64_t generation, bool sounds, bool folders);

    // Folds the folder writes into a `folders` array (anything else is left as it is): an
    // element still equal to the before-record takes the after-record, or goes when there is
    // none; a record sync created and the array lacks is appended; every other case stays.
    void mark(json::Value& folders) const;
};

// The same over the members of `sounds` of a `pads` object, keyed by sound id; besides, a sound
// the user changed takes sync's "duration" when its own still equals the before-record's.
void mark_sounds_changed(const LocalChanges& changes, json::Value& pads);

// The running sync's record, or null while sync has not started.
std::shared_ptr<LocalChanges> local_changes();
void set_local_changes(std::shared_ptr<LocalChanges> changes);

}  // namespace tsn::sync
