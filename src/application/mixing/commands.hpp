#pragma once
// The mixing commands: "start_mixing", "stop_mixing", "is_mixing", "get_audio_engine_status",
// "set_spectrum_enabled", and "apply_saved_levels", which hands the saved levels to the engine
// and the preview engine without touching the settings file.

#include "application/engine/audio_engine.hpp"
#include "records/settings.hpp"

#include <string>
#include <vector>

namespace tsn::lib {
class Registry;
}

namespace tsn::mixing {

// SetMicVolume, SetMasterVolume (at most 1.0), SetSoundboardVolume, SetMonitoringVolume and
// SetVoiceEffects of the settings, in the order they are sent.
std::vector<engine::EngineCommand> saved_level_commands(const records::AudioSettings& settings);

// The preview device when it is set and not empty, else "default".
std::string monitoring_device_of(const records::AudioSettings& settings);

// The mode a session starts with. `checked` is the mode whose cost was checked and `decided` what
// that check allowed; when the settings say `now` instead, that mode is used, except that a
// model mode that was not checked runs as Standard.
records::NoiseSuppression session_mode(records::NoiseSuppression checked, records::NoiseSuppression decided,
                                       records::NoiseSuppression now);

void register_mixing_commands(lib::Registry& registry);

}  // namespace tsn::mixing
