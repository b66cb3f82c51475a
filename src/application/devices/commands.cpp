/*
 * Answers the front end's questions about audio devices by listing them afresh on each call and
 * wrapping the result in a response record. The plain lists share one path, device_list, which
 * filters the catalogue by type. The priority list comes ready ordered from the audio host, and
 * the driver check reduces the catalogue to one bool.
 */
#include "application/devices/commands.hpp"

#include "audio_host/catalogue.hpp"
#include "infrastructure/log/log.hpp"
#include "lib/dispatcher.hpp"

#include <algorithm>

namespace tsn::devices {

using records::AudioDevice;
using records::DeviceType;

// Takes the list by value and filters it in place, so the caller's copy is untouched and the kept
// devices stay in order.
std::vector<AudioDevice> devices_of_type(std::vector<AudioDevice> devices, std::optional<DeviceType> type) {
    if (type)
        std::erase_if(devices, [&](const AudioDevice& d) { return d.device_type != *type; });
    return devices;
}

namespace {

lib::Reply device_list(std::optional<DeviceType> type) {
    return lib::ok(records::DeviceListResponse::ok(devices_of_type(audio_host::list_audio_devices(), type)));
}

}  // namespace

void register_device_commands(lib::Registry& r) {
    r.add("get_audio_devices", [](lib::Call&) { return device_list(std::nullopt); });
    r.add("get_input_devices", [](lib::Call&) { return device_list(DeviceType::InputPhysical); });
    r.add("get_virtual_output_devices", [](lib::Call&) { return device_list(DeviceType::OutputVirtual); });
    r.add("get_physical_output_devices", [](lib::Call&) { return device_list(DeviceType::OutputPhysical); });
    r.add("get_virtual_outputs_by_priority", [](lib::Call&) {
        auto devices = audio_host::list_virtual_outputs_by_priority();
        TSN_INFO(kDeviceCommandsTarget, "[get_virtual_outputs_by_priority] Found {} virtual outputs", devices.size());
        // Logs ranks from 1. This has to come before the reply, which moves the list away.
        for (std::size_t i = 0; i < devices.size(); ++i)
            TSN_INFO(kDeviceCommandsTarget, "[get_virtual_outputs_by_priority]   {}: {}", i + 1, devices[i].name);
        return lib::ok(records::DeviceListResponse::ok(std::move(devices)));
    });
    r.add("check_virtual_driver", [](lib::Call&) {
        const auto devices = audio_host::list_audio_devices();
        // An empty catalogue gives false here, so a machine without devices is answered, not
        // failed.
        const bool any = std::any_of(devices.begin(), devices.end(),
                                     [](const AudioDevice& d) { return d.device_type == DeviceType::OutputVirtual; });
        return lib::ok(records::DriverCheckResponse::ok(any));
    });
}

}  // namespace tsn::devices
