#pragma once
// What a simulated device is made of.

#include "platform/audio/stream_format.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tsn::platform::audio::sim {

struct DeviceSpec {
    std::string id{};                        // generated when empty
    std::string name{};                      // friendly name (UTF-8); empty with has_name=false: none
    bool has_name = true;
    std::optional<std::string> description{};  // the device description property
    bool server_virtual = false;             // reported as virtual by the server
    std::optional<std::vector<char16_t>> raw_name{};  // friendly name units as stored (may lack a zero)
    DataFlow flow = DataFlow::Render;
    SampleKind kind = SampleKind::F32;
    std::uint16_t channels = 2;
    std::uint32_t rate = 48000;
    std::optional<WaveFormatExtensible> mix_override{};  // a mix format as given, even unusual ones
    bool capture_float = true;                         // capture also opens in float at the mix rate
    std::optional<std::pair<Duration100ns, Duration100ns>> buffer_limits{};
    Duration100ns period = 100'000;
    std::string cable_of{};  // capture: fed bit-exactly from this render device's output
    std::string hears{};     // capture: acoustic path from this render device's output
    double acoustic_gain = 0.5;
    std::uint32_t acoustic_delay_frames = 480;
    double tone_hz = 0;
    double tone_amplitude = 0;
};

}  // namespace tsn::platform::audio::sim
