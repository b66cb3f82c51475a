// Microphone-to-cable latency, dropouts and CPU of the mixing session with noise suppression off,
// next to the server's own loopback module at latency_msec=20, the CPU of the server's own client
// tools running the same three streams at the same cycle, and the CPU of the same three streams
// with callbacks that only copy, on a private PipeWire server (our native backend) and a private
// PulseAudio server, in one run. Beside each row's own CPU stands the sound server's over the same
// time: a client's buffer settings decide how often the server's devices wake.
//
//   build/bench/audio/audio_latency_bench [seconds per measurement, default 60]
//
// A client's CPU here swings from run to run by more than the engine's own share of it (the same
// streams with copying callbacks measure 1.1-2.2 % of a core on one machine), so after the rows
// ours and the copying callbacks run again in turn, TSN_BENCH_CPU_PAIRS times (default 3) for 20 s
// each, and the medians of those runs are compared.
//
// With TSN_BENCH_TERMS=FILE each measurement of ours writes the estimate's terms every 100 ms
// (ring fill, margin, drift, per-stream latency and cycle size) to FILE.
//
// Clicks played into the microphone feed are recorded from the feed's monitor and from the
// cable's monitor by one client; the delay between the two is the path under test. A dropout is a
// run of at least 1 ms of exact zeros in the cable recording of the microphone's steady tone, less
// those the feed's own recording has.
#include "application/stream_session.hpp"
#include "application/audio_streams.hpp"
#include "audio_host/host/com.hpp"
#include "audio_host/host/wasapi/device.hpp"
#include "audio_host/host/wasapi/stream.hpp"
#include "pulse/monitor_recorder.hpp"
#include "pulse/pulse_support.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using pulse_test::MonitorRecorder;
using pulse_test::clicks_in;
using pulse_test::run;

using namespace std::chrono_literals;

// Runs of 48 or more exact zeros after the signal first started.
std::size_t dropouts_in(const std::vector<float>& x) {
    std::size_t first = 0;
    while (first < x.size() && x[first] == 0.0f) ++first;
    std::size_t last = x.size();
    while (last > first && x[last - 1] == 0.0f) --last;
    std::size_t runs = 0, zeros = 0;
    for (std::size_t i = first; i < last; ++i) {
        if (x[i] == 0.0f) {
            if (++zeros == 48) ++runs;
        } else {
            zeros = 0;
        }
    }
    return runs;
}

// CPU seconds (user and system) in a /proc stat file: fields 14 and 15, counted after the name.
double stat_cpu_seconds(const std::string& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    const std::string stat = text.str();
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 0; i < 13 && fields >> field; ++i)
        if (i == 11 || i == 12) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of this process's threads other than the recorder's and the main thread (which
// only samples the figures).
double session_cpu_seconds() {
    double total = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::getpid()) continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(base + "/comm"), comm);
        if (comm == "bench-recorder") continue;
        total += stat_cpu_seconds(base + "/stat");
    }
    closedir(d);
    return total;
}

// CPU seconds of the sound server's own processes (the daemon, or PipeWire with its session manager
// and PulseAudio server), from the PID files its start script wrote; the feeder and the bus are not
// the server.
double server_cpu_seconds() {
    const char* dir = std::getenv("TSN_AUDIO_SERVER_DIR");
    if (!dir) return 0;
    double total = 0;
    for (const char* name : {"daemon", "pipewire", "wireplumber", "pulse"}) {
        std::string pid;
        std::getline(std::ifstream(std::string(dir) + "/" + name + ".pid"), pid);
        if (!pid.empty()) total += stat_cpu_seconds("/proc/" + pid + "/stat");
    }
    return total;
}

struct Result {
    double median_ms = -1;
    std::size_t clicks = 0, heard = 0, dropouts = 0;
    std::uint64_t ring_underruns = 0;
    double cpu_percent = -1;
    double estimate_ms = -1;
    double server_cpu_percent = -1;
};

// The CPU the server's own client tools take for the session's three streams (the microphone in,
// the cable and the speakers out) at its cycle: the floor this machine puts under any client.
int measure_tools(bool pipewire, int seconds) {
    const std::string f32 = pipewire ? " --format=f32 --rate=48000" : " --format=float32le --rate=48000";
    const std::string rec = pipewire ? "pw-cat --record --latency=256 --target=microphone --channels=1"
                                     : "pacat --record --latency-msec=5 --device=microphone --channels=1";
    const std::string play = pipewire ? "pw-cat --playback --latency=256 --channels=2 --target="
                                      : "pacat --playback --latency-msec=5 --channels=2 --device=";
    const std::string stdio = pipewire ? " -" : "";  // pw-cat names the standard streams "-"
    std::vector<std::string> pids = {
        run(rec + f32 + stdio + " >/dev/null 2>&1 & echo $!"),
        run(play + "cable_input" + f32 + stdio + " </dev/zero >/dev/null 2>&1 & echo $!"),
        run(play + "speakers" + f32 + stdio + " </dev/zero >/dev/null 2>&1 & echo $!"),
    };
    std::this_thread::sleep_for(1500ms);
    auto total = [&] {
        double sum = 0;
        for (const auto& pid : pids) sum += stat_cpu_seconds("/proc/" + pid + "/stat");
        return sum;
    };
    const double cpu0 = total(), server0 = server_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double percent = 100.0 * (total() - cpu0) / wall;
    const double server = 100.0 * (server_cpu_seconds() - server0) / wall;
    for (const auto& pid : pids) run("kill " + pid + " 2>/dev/null");
    std::printf("RESULT ok -1 0 0 0 0 %.2f -1 %.2f\n", percent, server);
    return 0;
}

// The session's three streams opened the same way, through the host layer, with callbacks that
// only copy the microphone to both outputs: what the platform and the server cost a client
// without the engine's processing.
struct BareStreams {
    struct Ring {
        std::array<float, 8192> samples{};
        std::atomic<std::uint64_t> written{0};
    };
    std::shared_ptr<Ring> ring = std::make_shared<Ring>();
    std::vector<tsn::audio_host::Stream> streams;
    std::string error;

    BareStreams() {
        namespace host = tsn::audio_host;
        host::ensure_com();
        auto mic = tsn::app::find_device_by_name("default", true);
        auto cable = tsn::app::find_device_by_name("CABLE Input", false);
        auto speakers = tsn::app::find_device_by_name("Speakers", false);
        if (!mic || !cable || !speakers) {
            error = "a device is missing";
            return;
        }
        auto on_error = [](const host::HostError&) {};
        auto play = [ring = ring](std::span<float> out, const host::PlaybackTimestamp&) {
            std::uint64_t at = ring->written.load(std::memory_order_acquire);
            for (std::size_t i = 0; i + 1 < out.size(); i += 2) out[i] = out[i + 1] = ring->samples[at++ % ring->samples.size()];
        };
        const host::StreamConfig mono{1, 48000, host::BufferSize::default_size()};
        const host::StreamConfig stereo{2, 48000, host::BufferSize::default_size()};
        auto add = [this](host::HostResult<host::Stream> made) {
            if (!error.empty()) return;
            if (!made.ok() || !made->play().ok()) error = "cannot open the streams";
            else streams.push_back(std::move(*made));
        };
        add(host::build_input_stream<float>(
            *mic, mono,
            [ring = ring](std::span<const float> samples, const host::CaptureTimestamp&) {
                std::uint64_t at = ring->written.load(std::memory_order_relaxed);
                for (float x : samples) ring->samples[at++ % ring->samples.size()] = x;
                ring->written.store(at, std::memory_order_release);
            },
            on_error));
        add(host::build_output_stream<float>(*cable, stereo, play, on_error));
        add(host::build_output_stream<float>(*speakers, stereo, play, on_error));
    }
};

// One measurement in this process's environment: "ours", "bare", "loopback" or "tools".
int measure(const std::string& what, int seconds) {
    if (what == "tools") return measure_tools(std::getenv("TSN_AUDIO_BACKEND") == std::string("pipewire"), seconds);
    const std::string dir = run("mktemp -d /tmp/tsn-latency.XXXXXX");
    struct Remove {
        std::string dir;
        ~Remove() { run("rm -rf " + dir); }
    } remove{dir};
    const std::string clicks = dir + "/clicks.wav";
    // A steady 440 Hz tone at -12 dBFS with a full-scale-ish click every half second.
    run("sox -n -r 48000 -c 1 -b 16 " + dir + "/tone.wav synth " + std::to_string(seconds) + " sine 440 vol 0.25");
    {
        run("cp " + dir + "/tone.wav " + clicks);
        std::FILE* fp = std::fopen(clicks.c_str(), "r+b");
        if (!fp) return 1;
        std::fseek(fp, 0, SEEK_END);
        const long bytes = std::ftell(fp) - 44;
        const std::int16_t click = 30000;
        for (long frame = 24000; frame * 2 < bytes; frame += 24000) {
            std::fseek(fp, 44 + frame * 2, SEEK_SET);
            std::fwrite(&click, 2, 1, fp);
        }
        std::fclose(fp);
    }

    Result r;
    std::string module;
    std::shared_ptr<tsn::app::EngineShared> shared;
    std::unique_ptr<tsn::app::StreamSession> session;
    std::optional<BareStreams> bare;
    if (what == "bare") {
        bare.emplace();
        if (!bare->error.empty()) {
            std::printf("RESULT error %s\n", bare->error.c_str());
            return 1;
        }
    } else if (what == "loopback") {
        module = run("pactl load-module module-loopback source=microphone sink=cable_input latency_msec=20 "
                     "source_dont_move=true sink_dont_move=true");
        if (module.empty()) {
            std::printf("RESULT error cannot load the loopback module\n");
            return 1;
        }
    } else {
        tsn::audio_host::ensure_com();
        shared = std::make_shared<tsn::app::EngineShared>(nullptr, nullptr);
        session = std::make_unique<tsn::app::StreamSession>(shared, tsn::app::host_stream_factory());
        tsn::app::SessionConfig config;
        config.input_device = "default";
        config.output_device = "CABLE Input";
        config.monitoring_device = "Speakers";
        config.noise_suppression = tsn::records::NoiseSuppression::Off;
        session->set_config(config, tsn::app::EngineInstant{});
        for (auto role : {tsn::app::StreamRole::Input, tsn::app::StreamRole::Output})
            if (!session->is_open(role)) {
                std::printf("RESULT error %s: %s\n", std::string(tsn::app::role_name(role)).c_str(),
                            session->slot(role).last_error.value_or("not open").c_str());
                return 1;
            }
    }

    MonitorRecorder recorder({"mic_feed.monitor", "cable_input.monitor"});
    if (!recorder.ok()) {
        std::printf("RESULT error cannot record the monitors\n");
        return 1;
    }
    std::this_thread::sleep_for(1500ms);  // monitors deliver after a start-up delay
    if (shared) shared->stats->snapshot();
    const double cpu0 = session_cpu_seconds(), server0 = server_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    // In the background, with its output away from run()'s pipe.
    run("pacat --playback --device=mic_feed --latency-msec=10 --file-format=wav " + clicks + " >/dev/null 2>&1 &");
    std::vector<double> estimates;
    std::vector<std::string> terms;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds) + 500ms) {
        std::this_thread::sleep_for(100ms);
        if (!shared) continue;
        const auto s = shared->stats->snapshot();
        r.ring_underruns = s.output_reader.underruns;  // a running count
        if (s.output_reader.maximum_fill != 0) estimates.push_back(tsn::app::mic_to_output_latency(s).count() / 1000.0);
        if (std::getenv("TSN_BENCH_TERMS")) {
            char line[400];
            std::snprintf(line, sizeof line, "%.1f und %u ring %u..%u margin %u ppm %d | in lat %u frames %u | out lat %u frames %u | cb in %u out %u | calls in %llu out %llu\n",
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), s.output_reader.underruns,
                         s.output_reader.minimum_fill, s.output_reader.maximum_fill, s.output_reader.margin, s.output_reader.correction_ppm,
                         s.input.latency_us, s.input.frames, s.output.latency_us, s.output.frames, s.input.longest_callback_us, s.output.longest_callback_us,
                         static_cast<unsigned long long>(s.input.callbacks), static_cast<unsigned long long>(s.output.callbacks));
            terms.push_back(line);
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (shared || bare) r.cpu_percent = 100.0 * (session_cpu_seconds() - cpu0) / wall;
    r.server_cpu_percent = 100.0 * (server_cpu_seconds() - server0) / wall;
    std::this_thread::sleep_for(500ms);
    const auto tracks = recorder.finish();
    session.reset();
    bare.reset();
    if (!terms.empty())
        if (std::FILE* tf = std::fopen(std::getenv("TSN_BENCH_TERMS"), "w")) {
            for (const auto& t : terms) std::fputs(t.c_str(), tf);
            std::fclose(tf);
        }
    if (!module.empty()) run("pactl unload-module " + module);
    if (what == "bare") {  // its delay is its ring's, of no interest
        std::printf("RESULT ok -1 0 0 0 0 %.2f -1 %.2f\n", r.cpu_percent, r.server_cpu_percent);
        return 0;
    }

    const auto mic = clicks_in(tracks[0].samples);
    const auto cable = clicks_in(tracks[1].samples);
    std::vector<double> delays;
    for (std::size_t m : mic)
        for (std::size_t c : cable)
            if (const double ms = (tracks[1].time_us(c) - tracks[0].time_us(m)) / 1000.0; ms > 0.0 && ms < 500.0) {
                delays.push_back(ms);
                break;
            }
    std::sort(delays.begin(), delays.end());
    std::sort(estimates.begin(), estimates.end());
    r.clicks = mic.size();
    r.heard = delays.size();
    if (!delays.empty()) r.median_ms = delays[delays.size() / 2];
    if (!estimates.empty()) r.estimate_ms = estimates[estimates.size() / 2];
    // Dropouts the feed itself had are not the path's.
    const std::size_t feed = dropouts_in(tracks[0].samples), heard = dropouts_in(tracks[1].samples);
    r.dropouts = heard > feed ? heard - feed : 0;
    std::printf("RESULT ok %.2f %zu %zu %zu %llu %.2f %.2f %.2f\n", r.median_ms, r.clicks, r.heard, r.dropouts,
                static_cast<unsigned long long>(r.ring_underruns), r.cpu_percent, r.estimate_ms, r.server_cpu_percent);
    return 0;
}

struct Row {
    std::string label;
    bool ok = false;
    std::string error;
    Result r;
};

// CPU figures of ours and of the copying callbacks, measured in turn on one server.
struct CpuPairs {
    std::string kind;
    std::vector<double> ours, bare;
};

std::array<double, 3> median_and_range(std::vector<double> x) {
    std::sort(x.begin(), x.end());
    return {x[x.size() / 2], x.front(), x.back()};
}

Row child(const std::string& self, const std::string& env, const std::string& what, int seconds, std::string label) {
    Row row;
    row.label = std::move(label);
    const std::string out = run("sh -c '. " + env + " && " + self + " --measure " + what + " " + std::to_string(seconds) + "'");
    const auto at = out.rfind("RESULT ");
    if (at == std::string::npos) {
        row.error = "no result";
        return row;
    }
    const std::string line = out.substr(at + 7);
    if (line.rfind("ok ", 0) != 0) {
        row.error = line;
        return row;
    }
    unsigned long long under = 0;
    if (std::sscanf(line.c_str() + 3, "%lf %zu %zu %zu %llu %lf %lf %lf", &row.r.median_ms, &row.r.clicks, &row.r.heard,
                    &row.r.dropouts, &under, &row.r.cpu_percent, &row.r.estimate_ms, &row.r.server_cpu_percent) == 8) {
        row.r.ring_underruns = under;
        row.ok = true;
    }
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--measure") == 0) return measure(argv[2], argc >= 4 ? std::atoi(argv[3]) : 60);
    const int seconds = argc >= 2 ? std::max(5, std::atoi(argv[1])) : 60;
    char exe[4096] = {};
    if (::readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return 1;
    const std::string self = exe;
    std::string root = self;
    for (int i = 0; i < 4; ++i) root = root.substr(0, root.rfind('/'));  // <root>/<build>/bench/audio/exe
    const char* source = std::getenv("TSN_SOURCE_DIR");
    const std::string scripts = (source ? std::string(source) : root) + "/scripts";
    const std::string dir = run("mktemp -d /tmp/tsn-latency-bench.XXXXXX");
    std::printf("load average before: %s\n", run("cut -d' ' -f1-3 /proc/loadavg").c_str());

    std::vector<Row> rows;
    const char* pairs_text = std::getenv("TSN_BENCH_CPU_PAIRS");
    const int cpu_pairs = pairs_text ? std::max(0, std::atoi(pairs_text)) : 3;
    std::vector<CpuPairs> cpu;
    struct Server {
        const char* script;
        const char* kind;
        const char* backend;
    };
    for (const Server& s : {Server{"pipewire-server", "PipeWire", "pipewire"}, Server{"audio-server", "PulseAudio", "pulse"}}) {
        const std::string base = dir + "/" + s.backend;
        const std::string env = base + ".env";
        run("mkdir -p " + base);
        const std::string exports = run(scripts + "/" + s.script + " start " + base);
        if (exports.find("PULSE_SERVER") == std::string::npos) {
            std::printf("%s: the private server did not start; skipped\n", s.kind);
            continue;
        }
        std::FILE* f = std::fopen(env.c_str(), "w");
        std::fprintf(f, "%s\nexport TSN_AUDIO_BACKEND=%s\n", exports.c_str(), s.backend);
        std::fclose(f);
        rows.push_back(child(self, env, "ours", seconds, std::string("ours, ") + (s.backend == std::string("pipewire") ? "native PipeWire" : "PulseAudio")));
        rows.push_back(child(self, env, "loopback", seconds, std::string(s.kind) + " loopback module, latency_msec=20"));
        rows.push_back(child(self, env, "tools", std::min(seconds, 20),
                             std::string(s.kind) + "'s client tools, the same 3 streams"));
        rows.push_back(child(self, env, "bare", std::min(seconds, 20), "the same streams, callbacks that only copy"));
        CpuPairs pairs;
        pairs.kind = s.kind;
        for (int i = 0; i < cpu_pairs; ++i) {
            for (const char* what : {"bare", "ours"}) {
                const Row row = child(self, env, what, std::min(seconds, 20), what);
                if (row.ok) (what == std::string("ours") ? pairs.ours : pairs.bare).push_back(row.r.cpu_percent);
            }
        }
        cpu.push_back(std::move(pairs));
        run(scripts + "/" + s.script + " stop " + base);
    }
    run("rm -rf " + dir);

    std::printf("\nmic -> cable, noise suppression off, %d s each\n", seconds);
    std::printf("%-44s %10s %8s %9s %9s %7s %10s %10s\n", "path", "median ms", "clicks", "dropouts", "ring und.", "CPU %",
                "estimate", "server %");
    for (const Row& row : rows) {
        if (!row.ok) {
            std::printf("%-44s failed: %s\n", row.label.c_str(), row.error.c_str());
            continue;
        }
        if (row.r.clicks == 0) {  // CPU only
            std::printf("%-44s %10s %8s %9s %9s %7.2f %10s %10.2f\n", row.label.c_str(), "-", "-", "-", "-", row.r.cpu_percent,
                        "-", row.r.server_cpu_percent);
            continue;
        }
        std::printf("%-44s %10.2f %4zu/%-3zu %9zu %9llu %7.2f %10.2f %10.2f\n", row.label.c_str(), row.r.median_ms,
                    row.r.heard, row.r.clicks, row.r.dropouts, static_cast<unsigned long long>(row.r.ring_underruns),
                    row.r.cpu_percent, row.r.estimate_ms, row.r.server_cpu_percent);
    }
    for (std::size_t i = 0; i + 3 < rows.size(); i += 4) {
        const Row &ours = rows[i], &loopback = rows[i + 1], &tools = rows[i + 2], &bare = rows[i + 3];
        if (ours.ok && loopback.ok && loopback.r.median_ms > 0)
            std::printf("ratio %s / its loopback: %.2f\n", ours.label.c_str(), ours.r.median_ms / loopback.r.median_ms);
        if (ours.ok && tools.ok && tools.r.cpu_percent > 0)
            std::printf("CPU ratio %s / the client tools: %.2f\n", ours.label.c_str(), ours.r.cpu_percent / tools.r.cpu_percent);
        if (ours.ok && bare.ok && bare.r.cpu_percent > 0)
            std::printf("CPU ratio %s / the same streams with copying callbacks: %.2f\n", ours.label.c_str(),
                        ours.r.cpu_percent / bare.r.cpu_percent);
        if (ours.ok && loopback.ok && loopback.r.server_cpu_percent > 0)
            std::printf("server CPU ratio %s / its loopback: %.2f\n", ours.label.c_str(),
                        ours.r.server_cpu_percent / loopback.r.server_cpu_percent);
    }
    for (const CpuPairs& p : cpu) {
        if (p.ours.empty() || p.bare.empty()) continue;
        const auto [ours, ours_low, ours_high] = median_and_range(p.ours);
        const auto [bare, bare_low, bare_high] = median_and_range(p.bare);
        std::printf("%s, %zu runs in turn: CPU %% of ours median %.2f (%.2f-%.2f), copying callbacks median %.2f "
                    "(%.2f-%.2f), ratio %.2f, difference %.2f\n",
                    p.kind.c_str(), p.ours.size(), ours, ours_low, ours_high, bare, bare_low, bare_high,
                    bare > 0 ? ours / bare : 0.0, ours - bare);
    }
    std::printf("load average after: %s\n", run("cut -d' ' -f1-3 /proc/loadavg").c_str());
    return 0;
}
