#pragma once
// Short descriptions of sound files the user adds: a name, the duration, and a fresh id or a
// content hash. Nothing is copied or stored. Each call blocks until its probe has finished.

#include "application/sound/sound_import.hpp"

#include <string>

namespace tsn::sound {

// "File not found: {}" when the path has no metadata; probe errors as they are.
Result<SoundFileInfo> load_sound_file_internal(const std::string& path);

// Hashes the whole file, then probes it.
Result<ImportedSound> import_sound_with_hash_internal(const std::string& path);

// probe_sound_file on a task of its own; "Decoding task failed: {}" when the task fails.
Result<SoundProbe> run_sound_blocking_job(const std::string& path);

// "sound_" and 8 lower-case hexadecimal digits of a new random UUID.
std::string new_sound_id();

}  // namespace tsn::sound
