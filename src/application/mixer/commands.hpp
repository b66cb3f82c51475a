#pragma once
// The mixer configuration commands: "get_mixer_config", "set_master_volume",
// "add_microphone_channel", "add_audio_file_channel", "remove_channel", "set_channel_volume" and
// "toggle_channel_mute".

namespace tsn::lib {
class Registry;
}

namespace tsn::mixer {

void register_mixer_config_commands(lib::Registry& registry);

}  // namespace tsn::mixer
