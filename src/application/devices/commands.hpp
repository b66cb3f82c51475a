#pragma once
// The device commands: the device catalogue's lists, each in a CommandResponse envelope.
//   "get_audio_devices"               every device, capture first
//   "get_input_devices"               InputPhysical
//   "get_virtual_output_devices"      OutputVirtual
//   "get_physical_output_devices"     OutputPhysical
//   "get_virtual_outputs_by_priority" OutputVirtual, the best cable first (logged)
//   "check_virtual_driver"            whether an OutputVirtual device exists
// They never fail: a machine without endpoints answers an empty list (or false).

#include "records/devices.hpp"

#include <optional>
#include <vector>

namespace tsn::lib {
class Registry;
}

namespace tsn::devices {

inline constexpr const char* kDeviceCommandsTarget = "tessarindo_lib::application::commands::devices";

// The devices of one type in listing order; all of them when `type` is none.
std::vector<records::AudioDevice> devices_of_type(std::vector<records::AudioDevice> devices,
                                                  std::optional<records::DeviceType> type);

void register_device_commands(lib::Registry& registry);

}  // namespace tsn::devices
