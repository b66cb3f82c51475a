#pragma once
// The virtual cable: "check_vb_cable_installed" looks for its endpoints among the audio devices;
// "download_and_install_vb_cable" creates it on the sound server as a null sink "CABLE Input"
// with a source "CABLE Output" that records what is played into it (through `pactl`).

#include "records/codec.hpp"
#include "records/devices.hpp"
#include "records/updates.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tsn::lib {
class Registry;
}

namespace tsn::vb_cable {

// The first device (in listing order) whose name marks the cable.
records::CableCheckDto find_cable(const std::vector<records::AudioDevice>& devices);
records::CableCheckDto check_vb_cable_installed();

// The `pactl` program: $TSN_PACTL, else "pactl" from PATH.
std::string pactl_program();
// Creates the cable unless it is there already.
records::Result<bool> download_and_install_vb_cable();

void register_virtual_cable_commands(lib::Registry& registry);

}  // namespace tsn::vb_cable
