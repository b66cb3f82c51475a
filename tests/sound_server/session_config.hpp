#pragma once
// The session the sound-server tests mix on: the server's microphone to the cable, monitored on
// the speakers, without noise suppression.

#include "application/engine/audio_streams.hpp"

namespace sound_server_test {

inline tsn::engine::SessionConfig cable_session_config() {
    tsn::engine::SessionConfig config;
    config.input_device = "default";
    config.output_device = "CABLE Input";
    config.monitoring_device = "Speakers";
    config.noise_suppression = tsn::records::NoiseSuppression::Off;
    return config;
}

}  // namespace sound_server_test
