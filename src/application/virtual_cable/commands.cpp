/*
 * Creates a virtual audio cable on the sound server by running pactl, stores it in the user's
 * sound-server configuration and recognises it among the audio devices. An install first asks the
 * server whether it is PipeWire's, which picks the configuration file and its format, then writes
 * that file, and loads the two modules only when no cable device is listed. The live load and both
 * file formats take their module arguments from the same two functions, so all three stay in step.
 * The restore step relies on the stored configuration alone to know that the cable was installed.
 * Failures travel back as texts in the results.
 */
#include "application/virtual_cable/commands.hpp"

#include "application/tools/process.hpp"
#include "audio_host/catalogue.hpp"
#include "infrastructure/log/log.hpp"
#include "infrastructure/overrides/overrides.hpp"
#include "lib/dispatcher.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tsn::virtual_cable {

namespace {

constexpr const char* kTarget = "tessarindo_lib::application::commands::vb_cable";
// The limit holds for one pactl call, not for a whole install. An install that fails at its second
// module makes four calls (info, two loads, one unload), so it can take close to two minutes.
constexpr auto kPactlDeadline = std::chrono::seconds(30);
// Both modules use this name: the sink is created under it, and the source reads from its monitor.
// Changing it in only one place would leave the source without a master.
constexpr const char* kSinkName = "tessarindo_cable";
// This exact text is how an existing default.pa is recognised as holding the cable. With a changed
// marker, a file written earlier would no longer match and would get a second block.
constexpr const char* kBlockStart = "### Tessarindo virtual cable";
constexpr const char* kBlockEnd = "### end of the Tessarindo virtual cable";

// The two modules of the cable, as `load-module` arguments.
std::vector<std::string> input_module() {
    // Each element is one argument for pactl. The quotes inside the last one keep "CABLE Input",
    // with its space, a single value once the words are joined into a line of a configuration
    // file.
    return {"module-null-sink", std::string("sink_name=") + kSinkName, "rate=48000",
            "sink_properties='device.description=\"CABLE Input\"'"};
}
std::vector<std::string> output_module() {
    // The master is the sink's monitor, here tessarindo_cable.monitor, which carries whatever is
    // played into the sink. The sink therefore has to exist before this module is loaded.
    return {"module-remap-source", "source_name=tessarindo_cable_output", fmt::format("master={}.monitor", kSinkName),
            "source_properties='device.description=\"CABLE Output\"'"};
}
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

using records::DeviceType;

bool is_render(DeviceType t) { return t == DeviceType::OutputPhysical || t == DeviceType::OutputVirtual; }
bool is_virtual(DeviceType t) { return t == DeviceType::InputVirtual || t == DeviceType::OutputVirtual; }

// Strips only the end of the text. pactl ends its output with a line break, and load_cable hands
// that output on as an argument, where the break would be in the way.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Searches PATH as a shell does. A name with a slash is taken as a path and returned unsearched,
// an unset PATH counts as /usr/bin:/bin, and a name found nowhere comes back unchanged, so the
// failure shows up when the program is started.
std::filesystem::path resolve_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The bound includes the size so that a trailing colon still yields its empty last entry: for
    // "/bin:" the second round starts at 5, which is the length, and gets an empty string.
    while (start <= dirs.size()) {
        const std::size_t colon = dirs.find(':', start);
        const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        std::error_code ec;
        // An empty entry in PATH stands for the current folder, so "/usr/bin::/bin" looks in "."
        // between the other two.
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
    // Nothing in this function cancels the token; it is there because the call needs one, and the
    // deadline is what ends a pactl that hangs.
    web_import::CancelToken token;
    auto run = tools::run_tool_with_deadline({resolve_program(pactl_program()), std::move(args)}, kPactlDeadline, token);
    if (!run.output) {
        if (run.error.kind == tools::ToolRunErrorKind::TimedOut)
            return R::failure("Failed to load the virtual cable: pactl did not answer");
        return R::failure("Failed to launch installer: " + run.error.text);
    }
    // pactl ran but refused: its own error output becomes the reason given to the user.
    if (run.output->status != 0) return R::failure("Failed to load the virtual cable: " + trimmed(run.output->err));
    return trimmed(run.output->out);
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes `text` through a temporary file in the same folder, so a reader never sees half of it.
std::optional<std::string> write_text(const std::filesystem::path& p, const std::string& text) {
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return ec.message();
    // The temporary file sits beside the target because a rename replaces a file in one step only
    // within one file system.
    const auto temp = p.parent_path() / (p.filename().string() + ".tessarindo-new");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        // Flushing before the test brings out write errors, such as a full disk, that buffering
        // would hide. The enclosing block then closes the file before it is renamed.
        out.flush();
        if (!out) return std::string("cannot write ") + temp.string();
    }
    std::filesystem::rename(temp, p, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        return ec.message();
    }
    return std::nullopt;
}

std::string pipewire_drop_in() {
    // The arguments stand inside a double-quoted string of the drop-in, so quotes and backslashes
    // get a backslash: device.description="CABLE Input" is written as device.description=\"CABLE
    // Input\".
    auto quote = [](const std::vector<std::string>& words) {
        std::string out;
        for (char c : joined(words)) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out;
    };
    // The sink's line comes first because the source depends on it. The nofail flag lets the
    // server start even when a module cannot be loaded.
    return "# The Tessarindo virtual cable: pipewire-pulse loads it at every start.\n"
           "pulse.cmd = [\n"
           "    { cmd = \"load-module\" args = \"" + quote(input_module()) + "\" flags = [ \"nofail\" ] }\n"
           "    { cmd = \"load-module\" args = \"" + quote(output_module()) + "\" flags = [ \"nofail\" ] }\n"
           "]\n";
}

// Between .nofail and .fail a failing load does not stop the script, so a broken cable cannot keep
// the sound server from starting. The closing .fail brings back strict handling for whatever the
// user adds below.
std::string pulse_block() {
    return fmt::format("{}\n.nofail\nload-module {}\nload-module {}\n.fail\n{}\n", kBlockStart, joined(input_module()),
                       joined(output_module()), kBlockEnd);
}

}  // namespace

std::filesystem::path user_config_dir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the XDG specification asks. Without a usable HOME
    // the result is /.config.
    if (xdg && *xdg == '/') return xdg;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / ".config";
}

std::filesystem::path pulse_system_script() {
    return overrides::test_override_or("TSN_PULSE_SYSTEM_SCRIPT", "/etc/pulse/default.pa");
}

CableConfig cable_config_for(bool pipewire) {
    if (pipewire) return {user_config_dir() / "pipewire" / "pipewire-pulse.conf.d" / "tessarindo-cable.conf", true};
    return {user_config_dir() / "pulse" / "default.pa", false};
}

bool cable_config_present(const CableConfig& config) {
    std::error_code ec;
    if (!std::filesystem::exists(config.path, ec)) return false;
    // The PipeWire drop-in belongs to the cable alone, so its existence is enough. A default.pa
    // may be the user's own file, so there the block's start marker has to be found.
    return config.pipewire || read_text(config.path).find(kBlockStart) != std::string::npos;
}

std::optional<std::string> write_cable_config(const CableConfig& config) {
    // The drop-in holds nothing of the user's and is simply written anew at each install.
    if (config.pipewire) return write_text(config.path, pipewire_drop_in());
    std::error_code ec;
    std::string text;
    if (std::filesystem::exists(config.path, ec)) {
        text = read_text(config.path);
        if (text.find(kBlockStart) != std::string::npos) return std::nullopt;
        // Completes an unfinished last line first, so the block cannot run into the user's text;
        // the next line then adds a blank line between them.
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += '\n';
    } else {
        // A user script replaces the system one, so it starts by taking that in.
        text = "# Written by Tessarindo: the system's sound set-up, then the virtual cable.\n.include " +
               pulse_system_script().string() + "\n\n";
    }
    return write_text(config.path, text + pulse_block());
}

records::Result<bool> running_on_pipewire() {
    auto info = pactl({"info"});
    if (!info) return records::Result<bool>::failure(info.error());
    // "Server Name: PulseAudio (on PipeWire 0.3.65)"
    std::istringstream lines(*info);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Server Name:", 0) == 0) return line.find("PipeWire") != std::string::npos;
    // An answer without a server name line counts as PulseAudio.
    return false;
}

records::CableCheckDto find_cable(const std::vector<records::AudioDevice>& devices) {
    std::size_t render = 0;
    for (const auto& d : devices) render += is_render(d.device_type) ? 1 : 0;
    TSN_INFO(kTarget, "[check_vb_cable] Found {} output devices:", render);
    for (const auto& d : devices)
        if (is_render(d.device_type))
            TSN_INFO(kTarget, "[check_vb_cable]   - {} (virtual: {}, vb-cable: {})", d.name, is_virtual(d.device_type),
                     audio_host::is_vb_cable_name(d.name));
    // Matches by name and not by device type, so either end of the cable is enough, and a cable
    // that something else created counts as well.
    for (const auto& d : devices) {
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

std::string pactl_program() { return overrides::test_override_or("TSN_PACTL", "pactl"); }

namespace {

// Loads the cable's two modules now.
records::Result<bool> load_cable() {
    using R = records::Result<bool>;
    auto with = [&](std::vector<std::string> module) {
        std::vector<std::string> a{"load-module"};
        a.insert(a.end(), module.begin(), module.end());
        return a;
    };
    // On success pactl prints the index of the new module, which is kept for the unload below.
    auto input = pactl(with(input_module()));
    if (!input) return R::failure(input.error());
    auto output = pactl(with(output_module()));
    if (!output) {
        // Without its capture end the cable is not installed; a retry must not find half of it.
        if (!input->empty()) (void)pactl({"unload-module", *input});
        return R::failure(output.error());
    }
    return true;
}

}  // namespace

records::Result<bool> download_and_install_vb_cable() {
    using R = records::Result<bool>;
    TSN_INFO(kTarget, "Starting VB-Cable installation");
    const auto pipewire = running_on_pipewire();
    if (!pipewire) return R::failure(pipewire.error());
    const CableConfig config = cable_config_for(*pipewire);
    // The configuration is written before anything is loaded. When the load then fails, the file
    // stays, and restore_installed_cable will find it and try again.
    if (auto error = write_cable_config(config)) return R::failure("Failed to save the virtual cable: " + *error);
    TSN_INFO(kTarget, "The virtual cable is kept in {}", config.path.string());
    // Loading again while the cable is listed would create a second pair of devices.
    if (!find_cable(audio_host::list_audio_devices()).installed)
        if (auto loaded = load_cable(); !loaded) return R::failure(loaded.error());
    TSN_INFO(kTarget, "VB-Cable installation completed");
    return true;
}

bool restore_installed_cable() {
    // Looks at both possible files instead of asking the server which kind it is, so no pactl
    // process is started when the cable was never installed.
    const bool installed = cable_config_present(cable_config_for(false)) || cable_config_present(cable_config_for(true));
    if (!installed || find_cable(audio_host::list_audio_devices()).installed) return false;
    auto loaded = load_cable();
    if (!loaded) {
        TSN_WARN(kTarget, "The installed virtual cable could not be loaded again: {}", loaded.error());
        // A failed load is only logged; the caller gets the same false as when there was nothing
        // to do.
        return false;
    }
    TSN_INFO(kTarget, "The installed virtual cable was missing and is loaded again");
    return true;
}

void register_virtual_cable_commands(lib::Registry& r) {
    r.add("check_vb_cable_installed", [](lib::Call&) -> lib::Reply { return lib::ok(check_vb_cable_installed()); });
    r.add("download_and_install_vb_cable", [](lib::Call&) -> lib::Reply {
        auto done = download_and_install_vb_cable();
        if (!done) return lib::fail(done.error());
        return lib::ok();
    });
}

}  // namespace tsn::virtual_cable
