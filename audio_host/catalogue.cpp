/*
 * Builds the device listing from the sound server's endpoints and finds a device again from a
 * listed id. Both directions of that go through listed(), which walks the endpoints of one data
 * flow, reads their names and gives out ids; since a lookup repeats the same walk, it numbers
 * shared names by the same rule as the listing. Classification and ranking work on names passed
 * through lower_for_matching, with the server's own report as a second source for render
 * endpoints. The listing and the lookup call ensure_com before they touch a device.
 */
#include "audio_host/catalogue.hpp"

#include "audio_host/host/com.hpp"
#include "audio_host/host/wasapi/device.hpp"

#include "platform/audio/text.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>

namespace tsn::audio_host {

namespace {

bool contains_any(std::string_view lower, std::initializer_list<std::string_view> patterns) {
    for (auto p : patterns)
        if (lower.find(p) != std::string_view::npos) return true;
    return false;
}

// Names the virtual cables of this platform carry: our null sink and its source, and the usual
// names of hand-made null sinks.
constexpr std::array<std::string_view, 7> kLinuxVirtualNames{
    "cable input", "cable output", "null output", "null sink", "virtual sink", "virtual_sink", "virtual source"};

bool starts_with_cable_endpoint(std::string_view lower) {
    return lower.starts_with("cable input") || lower.starts_with("cable output");
}

std::optional<std::string> name_of(const Device& device) {
    auto n = device_name(device);
    if (!n.ok()) return std::nullopt;
    return std::move(n).value();
}

// The server's own verdict: a null sink and the like are virtual whatever they are called.
bool reported_virtual(const Device& device) {
    // A missing endpoint, a property store that cannot be opened, or a value of another type all
    // count as not virtual.
    auto endpoint = resolve_endpoint(device);
    std::shared_ptr<plat::PropertyStore> store;
    if (!endpoint || plat::failed(endpoint->open_property_store(plat::StorageAccess::Read, store)) || !store) return false;
    plat::PropVariant v;
    return plat::succeeded(store->get_value(plat::property::kServerVirtual, v)) && v.type == plat::VarType::UInt32 &&
           v.u32 == 1;
}

std::string endpoint_id(const Device& device) {
    std::u16string id;
    if (device.endpoint()) device.endpoint()->get_id(id);
    return plat::utf16_to_utf8(id);
}

struct Listed {
    Device device;
    std::string name;
    std::string id;
};

// One direction's endpoints in enumeration order, each with its id: its name, or for a name
// that several endpoints share, the name and " (2)", " (3)", ... in the order of the server's
// own ids, so that an id stays with its endpoint however the server lists them.
std::vector<Listed> listed(plat::DataFlow flow) {
    std::vector<Listed> out;
    // Runs parallel to `out`: entry i of both belongs to the same endpoint, because the loop skips
    // unusable endpoints before it pushes to either. The sort below relies on this.
    std::vector<std::string> server_ids;
    auto list = enumerate_devices();
    if (!list.ok()) return out;
    while (auto device = list->next()) {
        auto f = data_flow(*device);
        if (!f.ok() || f.value() != flow) continue;
        auto name = name_of(*device);
        if (!name) continue;
        // The id has to be read here, since the next line moves the device away.
        server_ids.push_back(endpoint_id(*device));
        out.push_back(Listed{std::move(*device), *name, *name});
    }
    // Seeded with every plain name, so that a numbered id cannot collide with a device whose real
    // name already ends in " (2)".
    std::set<std::string> taken;
    for (auto& l : out) taken.insert(l.name);
    std::map<std::string, std::vector<std::size_t>> by_name;
    for (std::size_t i = 0; i < out.size(); ++i) by_name[out[i].name].push_back(i);
    for (auto& [name, at] : by_name) {
        if (at.size() < 2) continue;
        // Sorts the indices and not the entries, so `out` keeps its enumeration order. at[0] is
        // then the endpoint that keeps the bare name.
        std::stable_sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) { return server_ids[a] < server_ids[b]; });
        std::size_t n = 1;
        for (std::size_t k = 1; k < at.size(); ++k) {
            std::string id;
            // With endpoints named "Mic", "Mic" and "Mic (2)", the second "Mic" first tries "Mic
            // (2)", finds it taken and becomes "Mic (3)".
            do id = name + " (" + std::to_string(++n) + ")";
            while (taken.count(id));
            taken.insert(id);
            out[at[k]].id = std::move(id);
        }
    }
    return out;
}

// One direction of the listing, in enumeration order.
void list_direction(plat::DataFlow flow, const std::optional<std::string>& default_name,
                    std::vector<records::AudioDevice>& out) {
    const bool render = flow == plat::DataFlow::Render;
    for (auto& l : listed(flow)) {
        const bool is_default = default_name && *default_name == l.name;
        // A capture endpoint is judged by name alone. A render endpoint is looked up at the server
        // only when its name has not settled the matter.
        const bool is_virtual = is_virtual_device_name(l.name) || (render && reported_virtual(l.device));
        // The name may be moved only now, because both flags above read it.
        auto d = records::make_audio_device(std::move(l.name), records::device_type_of(render, is_virtual), is_default);
        d.id = std::move(l.id);
        out.push_back(std::move(d));
    }
}

}  // namespace

std::string lower_for_matching(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (name.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
            // Three bytes become one; the loop's own increment skips the third. Near the end of
            // the name substr returns fewer bytes, which then simply fail to match.
            out.push_back('k');
            i += 2;
        } else if (name.substr(i, 2) == "\xC4\xB0") {  // U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE
            out += "i\xCC\x87";
            i += 1;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

bool is_virtual_device_name(std::string_view name) {
    const std::string lower = lower_for_matching(name);
    if (contains_any(lower, {"virtual audio", "vb-audio", "voicemeeter", "blackhole", "loopback", "virtual cable"}))
        return true;
    // These match anywhere in the name, so "My CABLE Input" is virtual here, while
    // is_vb_cable_name wants the bare cable names at the start and answers false.
    for (auto p : kLinuxVirtualNames)
        if (lower.find(p) != std::string::npos) return true;
    return false;
}

bool is_vb_cable_name(std::string_view name) {
    const std::string lower = lower_for_matching(name);
    return contains_any(lower, {"cable output (vb-audio", "cable input (vb-audio", "vb-audio virtual cable"}) ||
           starts_with_cable_endpoint(lower);
}

std::optional<std::uint32_t> virtual_output_priority(std::string_view name) {
    static constexpr std::array<std::string_view, 7> kRanked{"cable output (vb-audio", "cable input (vb-audio",
                                                             "vb-audio virtual cable", "voicemeeter", "blackhole",
                                                             "virtual audio", "loopback"};
    const std::string lower = lower_for_matching(name);
    // The first matching entry wins, so the order of the table is the ranking. "CABLE Input
    // (VB-Audio Virtual Cable)" also contains the third pattern but gets rank 1 from the second.
    for (std::uint32_t rank = 0; rank < kRanked.size(); ++rank)
        if (lower.find(kRanked[rank]) != std::string::npos) return rank;
    // Reached only when no table entry matched. The bare cable names get the ranks of their longer
    // forms in the table.
    if (lower.starts_with("cable output")) return 0;
    if (lower.starts_with("cable input")) return 1;
    return std::nullopt;
}

std::vector<records::AudioDevice> list_audio_devices() {
    ensure_com();
    std::optional<std::string> default_input, default_output;
    // If the default or its name cannot be read, this stays empty and no record of that direction
    // is marked as default.
    if (auto d = default_input_device()) default_input = name_of(*d);
    if (auto d = default_output_device()) default_output = name_of(*d);
    std::vector<records::AudioDevice> out;
    list_direction(plat::DataFlow::Capture, default_input, out);
    list_direction(plat::DataFlow::Render, default_output, out);
    return out;
}

std::optional<Device> find_listed_device(std::string_view id, bool capture) {
    ensure_com();
    // The listing is a temporary of this call, so the matching device can be moved out of it.
    for (auto& l : listed(capture ? plat::DataFlow::Capture : plat::DataFlow::Render))
        if (l.id == id) return std::move(l.device);
    return std::nullopt;
}

std::vector<records::AudioDevice> list_virtual_outputs_by_priority() {
    std::vector<records::AudioDevice> out;
    for (auto& d : list_audio_devices())
        if (d.device_type == records::DeviceType::OutputVirtual) out.push_back(std::move(d));
    // An output can be virtual without a ranked name, for example a null sink; this value sorts it
    // behind rank 6.
    static constexpr auto kUnranked = std::numeric_limits<std::uint32_t>::max();
    std::stable_sort(out.begin(), out.end(), [](const records::AudioDevice& a, const records::AudioDevice& b) {
        return virtual_output_priority(a.name).value_or(kUnranked) < virtual_output_priority(b.name).value_or(kUnranked);
    });
    return out;
}

}  // namespace tsn::audio_host
