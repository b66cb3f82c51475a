#pragma once
// The sound commands: playback ("play_sound", "preload_sounds", "stop_sound", "stop_all_sounds"),
// levels ("set_mic_volume", "set_mic_muted", "set_soundboard_volume", "set_monitoring_volume",
// "set_playing_sound_volume") and sound files ("load_sound_file", "load_multiple_sound_files",
// "hash_file", "import_sound_with_hash", "import_multiple_sounds_with_hash",
// "import_and_normalize_sound", "get_sounds_dir", "migrate_sound_to_normalized").
//
// "play_sound" answers true when the sound went to the engine and false when a "stop_all_sounds"
// moved the playback generation while it was decoded or before it reached the engine.

#include "records/sound_files.hpp"

#include <string>

namespace tsn::lib {
class AppHandle;
class Registry;
}  // namespace tsn::lib

namespace tsn::sound {

// The whole of "import_and_normalize_sound": the file hashed and normalised into the sounds
// folder of the application data folder.
records::Result<records::ImportedSound> run_import_normalized(const lib::AppHandle& app, const std::string& path);

void register_sound_commands(lib::Registry& registry);

}  // namespace tsn::sound
