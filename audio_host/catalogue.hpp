#pragma once
// The device catalogue: the machine's active capture and render endpoints as AudioDevice
// records, with virtual-cable detection by name and a ranking of virtual outputs.
//
//   for (const auto& d : list_audio_devices()) ...   // capture endpoints first, then render
//   auto outputs = list_virtual_outputs_by_priority();  // the best virtual cable first
//
// Nothing here fails or keeps state: each call enumerates afresh; an endpoint whose name cannot
// be read is left out, a direction that cannot be enumerated lists nothing.
//
// Names are matched after lower-casing, so ASCII case does not matter. Besides the cable and
// loopback drivers of other systems, the names that Linux virtual cables carry (a null sink
// "CABLE Input" with its "CABLE Output" source, "Null Output", "Virtual Sink", ...) count as
// virtual; "CABLE Input"/"CABLE Output" rank like the cable endpoints of the same names. So does
// any output the sound server itself reports as virtual (a null sink of any name).
//
// A record's `id` is its name, unless several endpoints of a direction share the name: then
// the one with the smallest server id keeps the name and the others get " (2)", " (3)", ...

#include "audio_host/host/wasapi/device.hpp"
#include "records/devices.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsn::audio_host {

std::vector<records::AudioDevice> list_audio_devices();
// The OutputVirtual records of list_audio_devices, smallest rank first (stable; unranked last).
std::vector<records::AudioDevice> list_virtual_outputs_by_priority();

// The endpoint of one direction that a listed record's `id` names.
std::optional<Device> find_listed_device(std::string_view id, bool capture);

bool is_virtual_device_name(std::string_view name);
// One of the virtual cable's own endpoints.
bool is_vb_cable_name(std::string_view name);
// 0 (best) to 6; none for a name that matches no ranked pattern.
std::optional<std::uint32_t> virtual_output_priority(std::string_view name);

// The name lower-cased as far as ASCII patterns can tell: A-Z, and the two non-ASCII letters
// whose lower case is ASCII (KELVIN SIGN to "k", CAPITAL I WITH DOT to "i" and U+0307).
std::string lower_for_matching(std::string_view name);

}  // namespace tsn::audio_host
