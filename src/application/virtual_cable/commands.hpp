#pragma once
// The virtual cable: "check_vb_cable_installed" looks for its endpoints among the audio devices;
// "download_and_install_vb_cable" creates it on the sound server as a null sink "CABLE Input"
// with a source "CABLE Output" that records what is played into it (through `pactl`), and keeps
// it in the user's sound-server configuration so the server loads it at every start: a
// pipewire-pulse drop-in on PipeWire, a block in the user's default.pa (which takes in the
// system's script) on PulseAudio. Nothing asks for elevation.

#include "records/codec.hpp"
#include "records/devices.hpp"
#include "records/updates.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tsn::lib {
class Registry;
}

namespace tsn::virtual_cable {

// The first device (in listing order) whose name marks the cable.
records::CableCheckDto find_cable(const std::vector<records::AudioDevice>& devices);
records::CableCheckDto check_vb_cable_installed();

// The `pactl` program: $TSN_PACTL where test overrides count, else "pactl" from PATH.
std::string pactl_program();

// Where the cable is kept for a sound server.
struct CableConfig {
    std::filesystem::path path;
    bool pipewire = false;
};
// $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path user_config_dir();
// The system script a user default.pa takes in: $TSN_PULSE_SYSTEM_SCRIPT where test
// overrides count, else /etc/pulse/default.pa.
std::filesystem::path pulse_system_script();
CableConfig cable_config_for(bool pipewire);
// Whether the configuration holds the cable.
bool cable_config_present(const CableConfig& config);
// Puts the cable into the configuration (once); the failure's text otherwise.
std::optional<std::string> write_cable_config(const CableConfig& config);
// Whether the server `pactl info` reaches is PipeWire's.
records::Result<bool> running_on_pipewire();

// Keeps the cable in the configuration and creates it now unless it is there already.
records::Result<bool> download_and_install_vb_cable();
// At start: loads an installed cable that the server is missing; true when it loaded it.
bool restore_installed_cable();

void register_virtual_cable_commands(lib::Registry& registry);

}  // namespace tsn::virtual_cable
