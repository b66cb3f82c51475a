/*
 * Looks for a virtual audio cable among the audio devices and, when there is none, builds one by
 * loading two sound-server modules through `pactl`. Detection goes by device name, and
 * installation starts with the same check, so a cable already present is left alone. The sink is
 * loaded first and then a source that records from its monitor; if the second load fails, the
 * first is unloaded. Both operations are offered as dispatcher commands.
 */
#include "application/commands/virtual_cable.hpp"

#include "application/commands/process.hpp"
#include "audio_host/catalogue.hpp"
#include "infrastructure/log.hpp"
#include "lib/dispatcher.hpp"

#include <cstdlib>
#include <filesystem>

namespace tsn::vb_cable {

namespace {

constexpr const char* kTarget = "tessarindo_lib::application::commands::vb_cable";
constexpr auto kPactlDeadline = std::chrono::seconds(30);
constexpr const char* kSinkName = "tessarindo_cable";

using records::DeviceType;

bool is_render(DeviceType t) { return t == DeviceType::OutputPhysical || t == DeviceType::OutputVirtual; }
bool is_virtual(DeviceType t) { return t == DeviceType::InputVirtual || t == DeviceType::OutputVirtual; }

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Searches PATH in order. A name with a slash is used as it is, an empty entry means the current
// directory, and a name found nowhere is returned unchanged.
std::filesystem::path resolve_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // `<=` lets a trailing colon count as a last empty entry: "/a:" tries "/a" and then ".".
    while (start <= dirs.size()) {
        const std::size_t colon = dirs.find(':', start);
        const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // With an error code, a directory that cannot be examined counts as no match instead of
        // throwing.
        std::error_code ec;
        const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return name;
}

// One `pactl` call: its standard output, or its failure text.
records::Result<std::string> pactl(std::vector<std::string> args) {
    using R = records::Result<std::string>;
    // Never cancelled here, so the 30-second deadline is what bounds the wait.
    web_import::CancelToken token;
    auto run = tools::run_tool_with_deadline({resolve_program(pactl_program()), std::move(args)}, kPactlDeadline, token);
    if (!run.output) {
        if (run.error.kind == tools::ToolRunErrorKind::TimedOut)
            return R::failure("Failed to load the virtual cable: pactl did not answer");
        return R::failure("Failed to launch installer: " + run.error.text);
    }
    if (run.output->status != 0) return R::failure("Failed to load the virtual cable: " + trimmed(run.output->err));
    // For `load-module` this is the new module's index, trimmed so it can be handed back to
    // `unload-module`.
    return trimmed(run.output->out);
}

}  // namespace

// The first matching name in list order wins, and an empty list gives "not installed".
records::CableCheckDto find_cable(const std::vector<records::AudioDevice>& devices) {
    std::size_t render = 0;
    for (const auto& d : devices) render += is_render(d.device_type) ? 1 : 0;
    TSN_INFO(kTarget, "[check_vb_cable] Found {} output devices:", render);
    for (const auto& d : devices)
        if (is_render(d.device_type))
            TSN_INFO(kTarget, "[check_vb_cable]   - {} (virtual: {}, vb-cable: {})", d.name, is_virtual(d.device_type),
                     audio_host::is_vb_cable_name(d.name));
    for (const auto& d : devices) {
        // Devices of every type are checked, so a capture end alone also counts as the cable.
        if (!audio_host::is_vb_cable_name(d.name)) continue;
        TSN_INFO(kTarget, "[check_vb_cable] VB-Cable found: {}", d.name);
        return {true, d.name};
    }
    TSN_INFO(kTarget, "[check_vb_cable] VB-Cable NOT found (other virtual devices may exist)");
    return {false, std::nullopt};
}

records::CableCheckDto check_vb_cable_installed() {
    TSN_INFO(kTarget, "[check_vb_cable] Starting VB-Cable detection");
    return find_cable(audio_host::list_audio_devices());
}

std::string pactl_program() {
    const char* v = std::getenv("TSN_PACTL");
    // An empty variable counts as unset.
    return v && *v ? std::string(v) : std::string("pactl");
}

records::Result<bool> download_and_install_vb_cable() {
    using R = records::Result<bool>;
    TSN_INFO(kTarget, "Starting VB-Cable installation");
    if (find_cable(audio_host::list_audio_devices()).installed) {
        TSN_INFO(kTarget, "VB-Cable installation completed");
        return true;
    }
    const std::string sink = std::string("sink_name=") + kSinkName;
    // A null sink plays to no hardware, but its monitor carries what is played. The inner quotes
    // keep "CABLE Input", with its space, one value in the module's arguments.
    auto input = pactl({"load-module", "module-null-sink", sink, "rate=48000",
                        "sink_properties='device.description=\"CABLE Input\"'"});
    if (!input) return R::failure(input.error());
    // The master is the monitor of the sink loaded above, "tessarindo_cable.monitor", so this load
    // must come second.
    auto output = pactl({"load-module", "module-remap-source", "source_name=tessarindo_cable_output",
                         std::string("master=") + kSinkName + ".monitor",
                         "source_properties='device.description=\"CABLE Output\"'"});
    if (!output) {
        // Without its capture end the cable is not installed; a retry must not find half of it.
        if (!input->empty()) (void)pactl({"unload-module", *input});
        // The caller gets the reason the second load failed; the result of the unload is ignored.
        return R::failure(output.error());
    }
    TSN_INFO(kTarget, "VB-Cable installation completed");
    return true;
}

void register_virtual_cable_commands(lib::Registry& r) {
    r.add("check_vb_cable_installed", [](lib::Call&) -> lib::Reply { return lib::ok(check_vb_cable_installed()); });
    // Success carries no value, both for a fresh installation and for a cable that was already
    // there.
    r.add("download_and_install_vb_cable", [](lib::Call&) -> lib::Reply {
        auto done = download_and_install_vb_cable();
        if (!done) return lib::fail(done.error());
        return lib::ok();
    });
}

}  // namespace tsn::vb_cable
