/*
 * Connects the front end's four soundboard commands to the durable store. A save goes through
 * store_folded, which merges sync's recorded changes into the value before it is written, and then
 * asks for a sync soon. A load reads one key back. Pads and folders share this path and differ
 * only in their key and fold function.
 */
#include "application/soundboard/commands.hpp"

#include "application/stores/durable_store.hpp"
#include "application/sync/local_changes.hpp"
#include "application/sync/requests.hpp"
#include "infrastructure/log/log.hpp"
#include "lib/dispatcher.hpp"

namespace tsn::soundboard {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::commands::soundboard";

using lib::Call;
using lib::Reply;
using Fold = void (*)(const sync::LocalChanges&, json::Value&);

std::optional<std::string> store_folded(stores::DurableStore& store, const char* key, json::Value value,
                                        Fold fold) {
    // Without sync there is nothing to fold and the value is stored as it came.
    const auto changes = sync::local_changes();
    // Declared outside the if so that sync's lock is held until save_store returns; otherwise a
    // change recorded between fold and write would be missing from the saved value. Sync's lock is
    // thus taken before the store's, an order other code must keep.
    std::unique_lock<std::mutex> lock;
    if (changes) {
        lock = std::unique_lock(changes->mutex);
        fold(*changes, value);
    }
    return stores::save_store(store, key, std::move(value));
}

// Gives the member call the plain function shape that Fold needs.
void fold_folders(const sync::LocalChanges& changes, json::Value& folders) { changes.mark(folders); }

Reply save(Call& call, json::Value value, decltype(&store_pads) writer, const char* saved) {
    auto store = stores::open_store(call.app(), kSoundboardStore);
    if (!store) return lib::fail(store.error());
    if (auto err = writer(**store, std::move(value))) return lib::fail(*err);
    // Reached only once the write succeeded, so a failed save requests no sync.
    sync::request_sync_soon();
    TSN_DEBUG(kTarget, "{}", saved);
    return lib::ok();
}

Reply load(Call& call, const char* key, const char* loaded) {
    auto store = stores::open_store(call.app(), kSoundboardStore);
    if (!store) return lib::fail(store.error());
    auto value = stores::read_store_key(**store, key);
    if (!value) return lib::fail(value.error());
    TSN_DEBUG(kTarget, "{}: {}", loaded, value->has_value());
    // A key that was never saved is a success without a value, not an error.
    return value->has_value() ? lib::ok(**value) : lib::ok();
}

}  // namespace

std::optional<std::string> store_pads(stores::DurableStore& store, json::Value value) {
    return store_folded(store, "pads", std::move(value), &sync::mark_sounds_changed);
}

std::optional<std::string> store_folders(stores::DurableStore& store, json::Value value) {
    return store_folded(store, "folders", std::move(value), &fold_folders);
}

void register_soundboard_commands(lib::Registry& r) {
    r.add("save_soundboard", [](Call& call, json::Value pads) -> Reply {
        return save(call, std::move(pads), &store_pads, "Soundboard state saved");
    });
    r.add("load_soundboard", [](Call& call) -> Reply { return load(call, "pads", "Soundboard state loaded"); });
    r.add("save_folders", [](Call& call, json::Value folders) -> Reply {
        return save(call, std::move(folders), &store_folders, "Folders saved");
    });
    r.add("load_folders", [](Call& call) -> Reply { return load(call, "folders", "Folders loaded"); });
}

}  // namespace tsn::soundboard
