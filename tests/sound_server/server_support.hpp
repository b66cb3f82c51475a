#pragma once
// Shared by the sound-server tests and benchmarks: the private server started by scripts/audio-server,
// shell access to pactl, opening event-driven streams, and threads' CPU time.

#include "platform/audio/pulse/pulse_backend.hpp"
#include "platform/audio/stream_core.hpp"
#include "platform/audio/text.hpp"
#include "sound_server/rig_priority.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

namespace sound_server_test {

namespace plat = tsn::platform::audio;

// True when scripts/audio-server's private daemon is what PULSE_SERVER names.
inline bool private_server_running() {
    const char* dir = std::getenv("TSN_AUDIO_SERVER_DIR");
    const char* server = std::getenv("PULSE_SERVER");
    return dir && server && std::string(server).rfind("unix:", 0) == 0;
}

// True when the shared private server is a PipeWire one (scripts/pipewire-server).
inline bool server_is_pipewire() {
    const char* kind = std::getenv("TSN_AUDIO_SERVER_KIND");
    return kind && std::string(kind) == "pipewire";
}

// The fields of a /proc stat file after the name (the first of them is field 3); none when it
// cannot be read.
inline std::vector<std::string> stat_fields(const std::string& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    const std::string stat = text.str();
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) return {};
    std::istringstream in(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    return fields;
}

// CPU seconds (user and system) in a /proc stat file: fields 14 and 15.
inline double stat_cpu_seconds(const std::string& path) {
    const auto fields = stat_fields(path);
    if (fields.size() < 13) return 0;
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs a shell command and answers its standard output.
inline std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// A bench's own program and the scripts folder that starts its private servers: the source
// tree's (TSN_SOURCE_DIR), or the one the program was built from (<root>/<build>/bench/audio/exe).
struct BenchPaths {
    std::string self, scripts;
};
inline std::optional<BenchPaths> bench_paths() {
    char exe[4096] = {};
    if (::readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return std::nullopt;
    BenchPaths paths{exe, exe};
    std::string& root = paths.scripts;
    for (int i = 0; i < 4; ++i) root = root.substr(0, root.rfind('/'));
    if (const char* source = std::getenv("TSN_SOURCE_DIR")) root = source;
    root += "/scripts";
    return paths;
}

// Prefixes a rig command (a feeder or recorder) so that it runs at the rig's priority where the
// system allows it.
inline std::string rig_priority() {
    static const std::string prefix = "chrt -f " + std::to_string(kRigPriority) + " ";
    static const bool allowed = std::system((prefix + "true >/dev/null 2>&1").c_str()) == 0;
    return allowed ? prefix : "";
}

// A sink's monitor, recorded in the background into `raw` (float at 48 kHz, stereo through parecord,
// mono through PipeWire's own pw-record on the sink itself) until `stop`. Wait for it to start
// before playing what it should hear: on a busy machine parecord takes seconds to begin.
class MonitorRecording {
public:
    enum class Client { Pulse, PipeWire };
    explicit MonitorRecording(std::filesystem::path raw, const std::string& monitor = "cable_input.monitor",
                              Client client = Client::Pulse)
        : raw_(std::move(raw)), pid_(raw_.string() + ".pid"), done_(raw_.string() + ".done") {
        std::filesystem::remove(done_);
        std::filesystem::remove(pid_);
        const std::string out = " '" + raw_.string() + "'";
        const std::string recorder =
            client == Client::Pulse
                ? "parecord --device=" + monitor + " --raw --format=float32le --rate=48000 --channels=2 --latency-msec=20" + out
                : "pw-record --target=" + monitor + " -P '{ stream.capture.sink = true }' --rate=48000 --channels=1"
                  " --format=f32 --latency=10ms - >" + out;
        run("(" + rig_priority() + "timeout 900 " + recorder + " & echo $! >'" + pid_.string() + "'; wait; touch '" +
            done_.string() + "') >/dev/null 2>&1 &");
    }
    MonitorRecording(const MonitorRecording&) = delete;
    MonitorRecording& operator=(const MonitorRecording&) = delete;
    ~MonitorRecording() { stop(); }

    // True once the first samples are in the file.
    bool wait_started(std::chrono::seconds timeout = std::chrono::seconds(20)) const {
        return wait([&] { return non_empty(raw_); }, timeout);
    }
    // Ends the recording; true once parecord has written all and ended.
    bool stop() {
        if (!stopped_) {
            stopped_ = true;
            if (!wait([&] { return non_empty(pid_); }, std::chrono::seconds(20))) return false;
            pid_t pid = 0;
            std::ifstream(pid_) >> pid;
            if (pid > 0) ::kill(pid, SIGTERM);
        }
        return wait([&] { return std::filesystem::exists(done_); }, std::chrono::seconds(20));
    }

private:
    static bool non_empty(const std::filesystem::path& file) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        return !ec && size > 0;
    }
    template <class Pred>
    static bool wait(Pred pred, std::chrono::seconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::filesystem::path raw_, pid_, done_;
    bool stopped_ = false;
};

// Plays a WAV file into a sink over and over until the test process ends, at real-time priority
// where allowed, in a process group of its own.
class LoopFeeder {
public:
    LoopFeeder(const std::filesystem::path& wav, const std::string& sink) {
        pid_ = run("setsid bash -c 'while kill -0 " + std::to_string(::getpid()) + " 2>/dev/null; do " + rig_priority() +
                   "pacat --playback --device=" + sink + " --latency-msec=20 --file-format=wav \"" + wav.string() +
                   "\" || sleep 0.1; done' </dev/null >/dev/null 2>&1 & echo $!");
    }
    ~LoopFeeder() {
        if (!pid_.empty()) run("kill -TERM -- -" + pid_ + " 2>/dev/null");
    }
    LoopFeeder(const LoopFeeder&) = delete;
    LoopFeeder& operator=(const LoopFeeder&) = delete;
    bool ok() const { return !pid_.empty(); }

private:
    std::string pid_;
};

// Server modules loaded for a test or a measurement, unloaded in reverse order when it ends.
class LoadedModules {
public:
    LoadedModules() = default;
    LoadedModules(const LoadedModules&) = delete;
    LoadedModules& operator=(const LoadedModules&) = delete;
    ~LoadedModules() {
        for (auto it = ids_.rbegin(); it != ids_.rend(); ++it) run("pactl unload-module " + *it);
    }
    // `pactl load-module args`; false when the server refused it.
    bool load(const std::string& args) {
        const std::string id = run("pactl load-module " + args);
        if (id.empty()) return false;
        ids_.push_back(id);
        return true;
    }

private:
    std::vector<std::string> ids_;
};

inline std::shared_ptr<plat::Endpoint> endpoint_by_id(plat::DeviceEnumerator& e, const std::string& id) {
    std::shared_ptr<plat::EndpointCollection> c;
    if (plat::failed(e.enum_audio_endpoints(plat::DataFlow::All, plat::device_state::kActive, c))) return nullptr;
    std::uint32_t n = 0;
    c->get_count(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        std::shared_ptr<plat::Endpoint> ep;
        c->item(i, ep);
        std::u16string w;
        ep->get_id(w);
        if (plat::utf16_to_utf8(w) == id) return ep;
    }
    return nullptr;
}

struct Stream {
    std::shared_ptr<plat::AudioClient> client;
    plat::Event event;
    std::shared_ptr<plat::RenderClient> render;
    std::shared_ptr<plat::CaptureClient> capture;
    std::shared_ptr<plat::AudioClock> clock;
    std::uint32_t buffer_frames = 0;
    plat::Status status = 0;
};

// Initialises an event-driven stream, in float stereo at 48 kHz unless told (buffer 0: the least).
inline Stream open_stream(std::shared_ptr<plat::AudioClient> client, std::uint32_t flags = 0,
                          plat::Duration100ns buffer_duration = 0,
                          plat::StreamFormat format = {plat::SampleKind::F32, 2, 48000, 8, 4}) {
    Stream s;
    s.client = std::move(client);
    s.event = plat::create_event_handle();
    auto wf = plat::make_wave_format(format);
    s.status = s.client->initialize(plat::ShareMode::Shared, plat::stream_flag::kEventCallback | flags, buffer_duration, 0, &wf->format,
                                    nullptr);
    if (plat::failed(s.status)) return s;
    s.client->set_event_handle(s.event);
    s.client->get_buffer_size(s.buffer_frames);
    s.client->get_service(s.render);
    s.client->get_service(s.capture);
    s.client->get_service(s.clock);
    return s;
}

}  // namespace sound_server_test
