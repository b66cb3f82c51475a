#pragma once
// The soundboard store: "save_soundboard", "load_soundboard", "save_folders" and "load_folders"
// keep the front end's pads and folders in "soundboard.json" exactly as they come, after taking
// back in the writes that sync made since the front end last reloaded.

#include "json/json_text.hpp"

#include <optional>
#include <string>

namespace tsn::lib {
class Registry;
}

namespace tsn::stores {
class DurableStore;
}

namespace tsn::soundboard {

inline constexpr const char* kSoundboardStore = "soundboard.json";

// Write `value` under "pads" or "folders", folding in sync's recorded writes under sync's lock
// when sync runs. The store's error text on failure.
std::optional<std::string> store_pads(stores::DurableStore& store, json::Value value);
std::optional<std::string> store_folders(stores::DurableStore& store, json::Value value);

void register_soundboard_commands(lib::Registry& registry);

}  // namespace tsn::soundboard
