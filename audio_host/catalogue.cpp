#include "audio_host/catalogue.hpp"

#include "audio_host/host/com.hpp"
#include "audio_host/host/wasapi/device.hpp"

#include <algorithm>
#include <array>
#include <limits>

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

// One direction of the listing, in enumeration order.
void list_direction(plat::DataFlow flow, const std::optional<std::string>& default_name,
                    std::vector<records::AudioDevice>& out) {
    auto list = enumerate_devices();
    if (!list.ok()) return;
    while (auto device = list->next()) {
        auto f = data_flow(*device);
        if (!f.ok() || f.value() != flow) continue;
        auto name = name_of(*device);
        if (!name) continue;
        const bool is_default = default_name && *default_name == *name;
        const auto type = records::device_type_of(flow == plat::DataFlow::Render, is_virtual_device_name(*name));
        out.push_back(records::make_audio_device(std::move(*name), type, is_default));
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
    for (std::uint32_t rank = 0; rank < kRanked.size(); ++rank)
        if (lower.find(kRanked[rank]) != std::string::npos) return rank;
    if (lower.starts_with("cable output")) return 0;
    if (lower.starts_with("cable input")) return 1;
    return std::nullopt;
}

std::vector<records::AudioDevice> list_audio_devices() {
    ensure_com();
    std::optional<std::string> default_input, default_output;
    if (auto d = default_input_device()) default_input = name_of(*d);
    if (auto d = default_output_device()) default_output = name_of(*d);
    std::vector<records::AudioDevice> out;
    list_direction(plat::DataFlow::Capture, default_input, out);
    list_direction(plat::DataFlow::Render, default_output, out);
    return out;
}

std::vector<records::AudioDevice> list_virtual_outputs_by_priority() {
    std::vector<records::AudioDevice> out;
    for (auto& d : list_audio_devices())
        if (d.device_type == records::DeviceType::OutputVirtual) out.push_back(std::move(d));
    static constexpr auto kUnranked = std::numeric_limits<std::uint32_t>::max();
    std::stable_sort(out.begin(), out.end(), [](const records::AudioDevice& a, const records::AudioDevice& b) {
        return virtual_output_priority(a.name).value_or(kUnranked) < virtual_output_priority(b.name).value_or(kUnranked);
    });
    return out;
}

}  // namespace tsn::audio_host
