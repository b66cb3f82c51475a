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
//   build/bench/audio/audio_latency_bench --loaded SECONDS
//   build/bench/audio/audio_latency_bench --modes SECONDS
//
// --modes: the session end to end with each noise suppression mode (off, standard, strong,
// advanced) on each server, once with the clicks and once with speech (espeak-ng), whose delay is
// found by correlating 200 ms windows of the feed with the cable's recording: the modes that take
// the clicks out as noise leave the speech. Beside each, the engine's own estimate of the delay.
//
// Under load: per server, one session of ours and the loopback module (into a null sink of its
// own, from the same microphone) run side by side and are measured together for SECONDS idle, then
// under `stress-ng --cpu <cores>` at normal priority, then again 60 s after the hog ended: the
// clicks heard, median and 95th-percentile delay, dropouts, ours' mic ring underruns, cuts and
// margin, the longest gap between ours' output callbacks and between the recorder's chunks, the
// machine's busy share, and the policy, priority and average run-queue wait of every thread of
// ours, of the server's processes and of the rig; then whether ours meets the goals (dropouts and
// underruns no more than the loopback's dropouts, loaded median within 1.5 times the idle one, the
// median 60 s after within 2 ms of the idle one). The loopback's underruns show only as its
// dropouts. The recorder and the click feeder run at real-time priority where allowed, and connect
// once for all three phases. On one 8-core virtual machine shared with other work, --loaded 60
// measured PipeWire: ours 11.1 / 11.1 / 11.1 ms median, the loopback 24.8 / 24.7 / 24.8 ms;
// PulseAudio: ours 27.3 / 27.2 / 27.2 ms, the loopback 20.2 / 19.7 / 20.2 ms; no dropout or
// underrun on either, while a FIFO thread woke up to 4.9 ms late from 1 ms sleeps.
//
//   build/bench/audio/audio_latency_bench --floor SECONDS
//
// Per server, ours beside the loopback module (into a cable of its own) from one microphone,
// smooth (the rig's feed) and bursty (a pipe source written in chunks of 5 to 40 ms), in each
// noise suppression mode changed on the running session, quiet and then under `stress-ng --cpu
// <cores>`: the delay of each by speech correlation, the dropouts of each and of the microphone's
// recording (the rig's pulse-protocol clients), ours' ring underruns and cuts and its cycle. The
// goals: on PipeWire, whose module runs at its default latency, each mode within 5 ms of the
// module beyond its filter's own delay (Advanced's worker's 15 ms more); on PulseAudio noise
// off no later than the module at latency_msec=20. Exits non-zero when one is missed. Beside
// each window stand the parts of the delay: the server's queue of each path's playback stream
// and its sink's latency, ours' playback latency as its stream reads it, and the mic ring's
// fill, margin and drift correction.
// TSN_BENCH_MODES=off (a comma-separated list) measures those modes alone.
//
//   build/bench/audio/audio_latency_bench --switches CYCLES [loaded]
//
// Per server, the holes a listener recording the cable hears when the session changes its noise
// filter: CYCLES times through the panel's modes with the voice gate and the echo cancellation
// switched between them (eight changes a cycle, 3 s apart), quiet or under `stress-ng --cpu
// <cores>`; the median and longest hole, entering Advanced among them, beside the same figures for
// the windows between the changes. TSN_BENCH_SERVER=pipewire or pulse measures one server alone.
//
//   build/bench/audio/audio_latency_bench --stalls COUNT [MS, default 60]
//
// On PulseAudio, the mic ring through COUNT stalls of the server's main thread alone (pinned to a
// core where a real-time thread spins for MS), 2 s apart, and through as many of 1 ms, whose
// figures are the machine's own stalls; PipeWire has no such thread and is skipped.
//
//   build/bench/audio/audio_latency_bench --advanced SECONDS [loaded]
//
// Per server, the mic ring through SECONDS of mixing with Advanced noise suppression, speech into
// the microphone and a pad every 5 s, quiet or under the same hog: no underrun, cut or overflow
// may follow the first 3 s.
//
// With TSN_BENCH_TERMS=FILE each measurement of ours writes the estimate's terms every 100 ms
// (ring fill, margin, drift, per-stream latency and cycle size, longest callback and gap) to FILE;
// under load also where and how long each of ours' dropouts was.
//
// Clicks played into the microphone feed are recorded from the feed's monitor and from the
// cable's monitor by one client; the delay between the two is the path under test. A dropout is a
// run of at least 1 ms of exact zeros in the cable recording of the microphone's steady tone that
// no dropout the feed's own recording had shortly before explains.
#include "application/engine/stream_session.hpp"
#include "application/engine/audio_streams.hpp"
#include "application/dsp/model_status.hpp"
#include "records/modes.hpp"
#include "audio_host/host/com.hpp"
#include "audio_host/host/wasapi/device.hpp"
#include "audio_host/host/wasapi/stream.hpp"
#include "sound_server/bursty_feeder.hpp"
#include "sound_server/monitor_recorder.hpp"
#include "sound_server/server_support.hpp"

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
#include <random>
#include <fcntl.h>
#include <iterator>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using sound_server_test::MonitorRecorder;
using sound_server_test::clicks_in;
using sound_server_test::run;
using sound_server_test::stat_cpu_seconds;

using namespace std::chrono_literals;

// Where runs of 48 or more exact zeros start, after the signal first started.
std::vector<std::size_t> dropout_starts(const std::vector<float>& x) {
    std::size_t first = 0;
    while (first < x.size() && x[first] == 0.0f) ++first;
    std::size_t last = x.size();
    while (last > first && x[last - 1] == 0.0f) --last;
    std::vector<std::size_t> runs;
    std::size_t zeros = 0;
    for (std::size_t i = first; i < last; ++i) {
        if (x[i] == 0.0f) {
            if (++zeros == 48) runs.push_back(i - 47);
        } else {
            zeros = 0;
        }
    }
    return runs;
}

// Calls `f` with the name of each entry of a directory but "." and "..".
template <class F>
void each_entry(const std::string& path, F f) {
    DIR* d = opendir(path.c_str());
    if (!d) return;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') f(std::string(e->d_name));
    closedir(d);
}

// CPU seconds of this process's threads other than the recorder's and the main thread (which
// only samples the figures).
double session_cpu_seconds() {
    double total = 0;
    each_entry("/proc/self/task", [&](const std::string& tid) {
        if (std::atoi(tid.c_str()) == ::getpid()) return;
        const std::string base = "/proc/self/task/" + tid;
        std::string comm;
        std::getline(std::ifstream(base + "/comm"), comm);
        if (comm != "bench-recorder") total += stat_cpu_seconds(base + "/stat");
    });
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

// A steady 440 Hz tone at -12 dBFS with a full-scale-ish click every half second, as a WAV file
// in `dir`; empty when it cannot be made.
std::string make_clicks(const std::string& dir, int seconds) {
    const std::string clicks = dir + "/clicks.wav";
    run("sox -n -r 48000 -c 1 -b 16 " + dir + "/tone.wav synth " + std::to_string(seconds) + " sine 440 vol 0.25");
    run("cp " + dir + "/tone.wav " + clicks);
    std::FILE* fp = std::fopen(clicks.c_str(), "r+b");
    if (!fp) return {};
    std::fseek(fp, 0, SEEK_END);
    const long bytes = std::ftell(fp) - 44;
    const std::int16_t click = 30000;
    for (long frame = 24000; frame * 2 < bytes; frame += 24000) {
        std::fseek(fp, 44 + frame * 2, SEEK_SET);
        std::fwrite(&click, 2, 1, fp);
    }
    std::fclose(fp);
    return clicks;
}

// The clicks of the feed's recording found again in a path's, and the path's own dropouts: those
// that no dropout of the feed shortly before explains.
struct PathFigures {
    std::size_t clicks = 0, heard = 0, dropouts = 0;
    double median_ms = -1, p95_ms = -1;
    std::vector<double> dropout_us;  // the path's own, on the monotonic clock
    std::vector<std::size_t> dropout_frames;  // their lengths
};

PathFigures path_figures(const MonitorRecorder::Track& feed, const MonitorRecorder::Track& path) {
    PathFigures f;
    const auto sent = clicks_in(feed.samples);
    const auto delays = sound_server_test::click_delays_ms(feed, sent, path, 500.0);
    f.clicks = sent.size();
    f.heard = delays.size();
    if (!delays.empty()) {
        f.median_ms = delays[delays.size() / 2];
        f.p95_ms = delays[std::min(delays.size() - 1, (delays.size() * 95 + 99) / 100 - 1)];
    }
    std::vector<double> fed;
    for (std::size_t i : dropout_starts(feed.samples)) fed.push_back(feed.time_us(i));
    for (std::size_t i : dropout_starts(path.samples)) {
        const double t = path.time_us(i);
        if (std::none_of(fed.begin(), fed.end(), [t](double u) { return t - u > -20e3 && t - u < 500e3; })) {
            f.dropout_us.push_back(t);
            std::size_t end = i;
            while (end < path.samples.size() && path.samples[end] == 0.0f) ++end;
            f.dropout_frames.push_back(end - i);
        }
    }
    f.dropouts = f.dropout_us.size();
    return f;
}

// Speech for the modes that take clicks out as noise: a spoken sentence again and again.
std::string make_speech(const std::string& dir, int seconds) {
    const std::string speech = dir + "/speech.wav";
    run("espeak-ng -w " + dir + "/said.wav 'Sound check. The quick brown fox jumps over the lazy dog, twice. One two three.'");
    run("sox " + dir + "/said.wav -r 48000 -c 1 -b 16 " + dir + "/said48.wav gain -n -6");
    run("sox " + dir + "/said48.wav " + speech + " repeat " + std::to_string(seconds / 3 + 1) + " trim 0 " + std::to_string(seconds));
    return speech;
}

// The delay of the path behind the feed, found by correlating 200 ms of speech of the feed with
// the path's recording at every lag up to 300 ms, a window every half second: coarse lags every 8
// frames first, then every frame around the best.
std::vector<double> speech_delays_ms(const MonitorRecorder::Track& feed, const MonitorRecorder::Track& path) {
    constexpr std::size_t kWindow = 9600, kMaxLag = 14400, kStep = 24000;
    std::vector<double> out;
    auto correlation = [&](std::size_t i, std::size_t j, std::size_t stride) {
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t k = 0; k < kWindow; k += stride) {
            const double x = feed.samples[i + k], y = path.samples[j + k];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
    };
    for (std::size_t i = kStep; i + kWindow < feed.samples.size(); i += kStep) {
        double energy = 0;
        for (std::size_t k = 0; k < kWindow; ++k) energy += double(feed.samples[i + k]) * feed.samples[i + k];
        if (energy / kWindow < 1e-4) continue;  // a pause between sentences
        const double t = feed.time_us(i);
        const std::size_t j0 = path.frame_at(t);
        if (j0 + kMaxLag + kWindow >= path.samples.size()) break;
        std::size_t best = 0;
        double best_c = -1;
        for (std::size_t lag = 0; lag < kMaxLag; lag += 8)
            if (const double c = correlation(i, j0 + lag, 4); c > best_c) best_c = c, best = lag;
        const std::size_t from = best > 8 ? best - 8 : 0;
        for (std::size_t lag = from; lag < best + 8 && lag < kMaxLag; ++lag)
            if (const double c = correlation(i, j0 + lag, 1); c > best_c) best_c = c, best = lag;
        if (best_c > 0.25) out.push_back((path.time_us(j0 + best) - t) / 1000.0);
    }
    // The delays that agree: the largest group within 4 ms of each other. A denoiser changes the
    // speech, so a window may match best somewhere else (a word said again) now and then.
    std::sort(out.begin(), out.end());
    std::size_t from = 0, size = 0;
    for (std::size_t a = 0, b = 0; a < out.size(); ++a) {
        while (b < out.size() && out[b] - out[a] <= 4.0) ++b;
        if (b - a > size) from = a, size = b - a;
    }
    return std::vector<double>(out.begin() + static_cast<std::ptrdiff_t>(from), out.begin() + static_cast<std::ptrdiff_t>(from + size));
}

// The recorder's thread at the rig's real-time priority, where the system allows it, so that a
// busy machine does not starve the measurement.
void raise_recorder() {
    each_entry("/proc/self/task", [](const std::string& tid) {
        std::string comm;
        std::getline(std::ifstream("/proc/self/task/" + tid + "/comm"), comm);
        sched_param p{};
        p.sched_priority = 10;
        if (comm == "bench-recorder") ::sched_setscheduler(std::atoi(tid.c_str()), SCHED_FIFO, &p);
    });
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
        auto mic = tsn::engine::find_device_by_name("default", true);
        auto cable = tsn::engine::find_device_by_name("CABLE Input", false);
        auto speakers = tsn::engine::find_device_by_name("Speakers", false);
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

// The estimate's terms at one moment, `t0` the start of the measurement.
std::string terms_line(std::chrono::steady_clock::time_point t0, const tsn::dsp::StatsSnapshot& s) {
    char line[400];
    std::snprintf(line, sizeof line,
                  "%.1f und %u ring %u..%u margin %u ppm %d | in lat %u frames %u | out lat %u frames %u | cb in %u out %u | "
                  "gap in %u out %u | calls in %llu out %llu\n",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), s.output_reader.underruns,
                  s.output_reader.minimum_fill, s.output_reader.maximum_fill, s.output_reader.margin, s.output_reader.correction_ppm,
                  s.input.latency_us, s.input.frames, s.output.latency_us, s.output.frames, s.input.longest_callback_us,
                  s.output.longest_callback_us, s.input.longest_gap_us, s.output.longest_gap_us,
                  static_cast<unsigned long long>(s.input.callbacks), static_cast<unsigned long long>(s.output.callbacks));
    return line;
}

// The mixing session from the microphone to the cable with noise suppression off; null, with
// the reason in `error`, when its input or output did not open.
std::unique_ptr<tsn::engine::StreamSession> open_session(const std::shared_ptr<tsn::engine::EngineShared>& shared,
                                                              std::string& error) {
    tsn::audio_host::ensure_com();
    auto session = std::make_unique<tsn::engine::StreamSession>(shared, tsn::engine::host_stream_factory());
    tsn::engine::SessionConfig config;
    config.input_device = "default";
    config.output_device = "CABLE Input";
    config.monitoring_device = "Speakers";
    // TSN_BENCH_NOISE names another noise suppression mode ("standard", "strong", "advanced").
    const char* mode = std::getenv("TSN_BENCH_NOISE");
    config.noise_suppression = tsn::records::enum_from_name<tsn::records::NoiseSuppression>(mode ? mode : "off")
                                   .value_or(tsn::records::NoiseSuppression::Off);
    session->set_config(config, tsn::engine::EngineInstant{});
    for (auto role : {tsn::engine::StreamRole::Input, tsn::engine::StreamRole::Output})
        if (!session->is_open(role)) {
            error = std::string(tsn::engine::role_name(role)) + ": " +
                    session->slot(role).last_error.value_or("not open");
            return nullptr;
        }
    return session;
}

// The same, or null after printing "failed: " and the reason.
std::unique_ptr<tsn::engine::StreamSession> open_session_or_say(
    const std::shared_ptr<tsn::engine::EngineShared>& shared) {
    std::string error;
    auto session = open_session(shared, error);
    if (!session) std::printf("failed: %s\n", error.c_str());
    return session;
}

// A folder of its own for a measurement, removed with it.
struct ScratchDir {
    std::string path;
    explicit ScratchDir(const std::string& pattern) : path(run("mktemp -d " + pattern)) {}
    ~ScratchDir() { run("rm -rf " + path); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
};

// One measurement in this process's environment: "ours", "bare", "loopback" or "tools".
int measure(const std::string& what, int seconds) {
    if (what == "tools") return measure_tools(std::getenv("TSN_AUDIO_BACKEND") == std::string("pipewire"), seconds);
    const ScratchDir scratch("/tmp/tsn-latency.XXXXXX");
    const std::string& dir = scratch.path;
    // TSN_BENCH_SIGNAL=speech feeds speech, whose delay is found by correlation, for the modes
    // that take the clicks out.
    const bool speech = std::getenv("TSN_BENCH_SIGNAL") && std::getenv("TSN_BENCH_SIGNAL") == std::string("speech");
    const std::string clicks = speech ? make_speech(dir, seconds) : make_clicks(dir, seconds);
    if (clicks.empty()) return 1;

    Result r;
    std::string module;
    std::shared_ptr<tsn::engine::EngineShared> shared;
    std::unique_ptr<tsn::engine::StreamSession> session;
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
        shared = std::make_shared<tsn::engine::EngineShared>(nullptr, nullptr);
        std::string error;
        session = open_session(shared, error);
        if (!session) {
            std::printf("RESULT error %s\n", error.c_str());
            return 1;
        }
    }

    MonitorRecorder recorder({"mic_feed.monitor", "cable_input.monitor"});
    if (!recorder.ok()) {
        std::printf("RESULT error cannot record the monitors\n");
        return 1;
    }
    raise_recorder();
    std::this_thread::sleep_for(1500ms);  // monitors deliver after a start-up delay
    if (shared) shared->stats->snapshot();
    const double cpu0 = session_cpu_seconds(), server0 = server_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    // In the background, with its output away from run()'s pipe.
    run(sound_server_test::rig_priority() + "pacat --playback --device=mic_feed --latency-msec=10 --file-format=wav " + clicks +
        " >/dev/null 2>&1 &");
    std::vector<double> estimates;
    std::vector<std::string> terms;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds) + 500ms) {
        std::this_thread::sleep_for(100ms);
        if (!shared) continue;
        const auto s = shared->stats->snapshot();
        r.ring_underruns = s.output_reader.underruns;  // a running count
        if (s.output_reader.maximum_fill != 0) estimates.push_back(tsn::engine::mic_to_output_latency(s).count() / 1000.0);
        if (std::getenv("TSN_BENCH_TERMS")) terms.push_back(terms_line(t0, s));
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

    const PathFigures path = path_figures(tracks[0], tracks[1]);
    std::sort(estimates.begin(), estimates.end());
    r.clicks = path.clicks;
    r.heard = path.heard;
    r.median_ms = path.median_ms;
    r.dropouts = path.dropouts;
    if (speech) {
        const auto delays = speech_delays_ms(tracks[0], tracks[1]);
        r.clicks = static_cast<std::size_t>(2 * seconds);  // the windows tried
        r.heard = delays.size();
        r.median_ms = delays.empty() ? -1 : delays[delays.size() / 2];
    }
    if (!estimates.empty()) r.estimate_ms = estimates[estimates.size() / 2];
    std::printf("RESULT ok %.2f %zu %zu %zu %llu %.2f %.2f %.2f\n", r.median_ms, r.clicks, r.heard, r.dropouts,
                static_cast<unsigned long long>(r.ring_underruns), r.cpu_percent, r.estimate_ms, r.server_cpu_percent);
    return 0;
}

// ---------- under load ----------

// The fields of a /proc stat file after the name: the state first.
std::vector<std::string> stat_fields(const std::string& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    const std::string stat = text.str();
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) return {};
    std::istringstream fields(stat.substr(close + 2));
    return {std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
}

// A thread's scheduling, and the time it has waited on a run queue (its schedstat).
struct Task {
    std::string process, tid, name;
    int policy = 0, rt_priority = 0, nice = 0;
    double waited_ns = 0, slices = 0;
    bool realtime() const { return policy == SCHED_FIFO || policy == SCHED_RR; }
    std::string policy_text() const {
        const char* names[] = {"OTHER", "FIFO", "RR", "BATCH", "ISO", "IDLE", "DEADLINE"};
        const std::string p = policy >= 0 && policy < 7 ? names[policy] : std::to_string(policy);
        return name + " " + p + (realtime() ? " " + std::to_string(rt_priority) : " nice " + std::to_string(nice));
    }
};

void add_tasks(std::vector<Task>& out, const std::string& process, const std::string& proc) {
    each_entry(proc + "/task", [&](const std::string& tid) {
        const std::string base = proc + "/task/" + tid;
        const auto f = stat_fields(base + "/stat");
        if (f.size() < 39) return;  // f[0] is field 3 (the state)
        Task t;
        t.process = process;
        t.tid = tid;
        std::getline(std::ifstream(base + "/comm"), t.name);
        t.nice = std::atoi(f[16].c_str());
        t.rt_priority = std::atoi(f[37].c_str());
        t.policy = std::atoi(f[38].c_str());
        double ran = 0;
        std::ifstream(base + "/schedstat") >> ran >> t.waited_ns >> t.slices;
        out.push_back(std::move(t));
    });
}

// The threads of this process, of the sound server's processes, of the mic feeder's process group
// and of the click feeder (when given).
std::vector<Task> audio_tasks(const std::string& click_feeder) {
    std::vector<Task> out;
    add_tasks(out, "ours (pid " + std::to_string(::getpid()) + ")", "/proc/self");
    if (const char* dir = std::getenv("TSN_AUDIO_SERVER_DIR"))
        for (const char* name : {"daemon", "pipewire", "wireplumber", "pulse", "feeder"}) {
            std::string pid;
            std::getline(std::ifstream(std::string(dir) + "/" + name + ".pid"), pid);
            if (pid.empty()) continue;
            if (std::string(name) != "feeder") {
                add_tasks(out, std::string(name) + " (pid " + pid + ")", "/proc/" + pid);
                continue;
            }
            // The feeder loop and the pacat it runs, by their process group.
            each_entry("/proc", [&](const std::string& process) {
                if (process[0] < '0' || process[0] > '9') return;
                const auto f = stat_fields("/proc/" + process + "/stat");
                if (f.size() >= 3 && f[2] == pid) add_tasks(out, "mic feeder (group " + pid + ")", "/proc/" + process);
            });
        }
    if (!click_feeder.empty()) add_tasks(out, "click feeder (pid " + click_feeder + ")", "/proc/" + click_feeder);
    return out;
}

// One line per process: its threads' policies and their average wait on a run queue per time
// slice since `before` (threads of one name and policy together).
std::string tasks_report(const std::vector<Task>& now, const std::vector<Task>& before) {
    std::vector<std::string> processes;
    for (const Task& t : now)
        if (std::find(processes.begin(), processes.end(), t.process) == processes.end()) processes.push_back(t.process);
    std::string out;
    for (const std::string& process : processes) {
        struct Sum {
            std::string text;
            std::size_t count = 0;
            double waited_ns = 0, slices = 0;
        };
        std::vector<Sum> sums;
        for (const Task& t : now) {
            if (t.process != process) continue;
            double waited = t.waited_ns, slices = t.slices;
            for (const Task& b : before)
                if (b.process == t.process && b.tid == t.tid) {
                    waited -= b.waited_ns;
                    slices -= b.slices;
                }
            auto it = std::find_if(sums.begin(), sums.end(), [&](const Sum& x) { return x.text == t.policy_text(); });
            if (it == sums.end()) it = sums.insert(sums.end(), Sum{t.policy_text()});
            ++it->count;
            it->waited_ns += waited;
            it->slices += slices;
        }
        std::sort(sums.begin(), sums.end(), [](const Sum& a, const Sum& b) { return a.text < b.text; });
        out += "  " + process + ":";
        for (std::size_t i = 0; i < sums.size(); ++i) {
            char wait[64] = "";
            if (sums[i].slices > 0) std::snprintf(wait, sizeof wait, " (%.0f us)", sums[i].waited_ns / sums[i].slices / 1000.0);
            out += (i ? ", " : " ") + sums[i].text + (sums[i].count > 1 ? " x" + std::to_string(sums[i].count) : "") + wait;
        }
        out += "\n";
    }
    return out;
}

// The machine's CPU time so far, busy and in all, in clock ticks.
std::pair<double, double> cpu_ticks() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    double busy = 0, total = 0, v = 0;
    for (int i = 0; i < 8 && in >> v; ++i) {
        total += v;
        if (i != 3 && i != 4) busy += v;  // idle and iowait
    }
    return {busy, total};
}

// How late a real-time thread at ours' priority wakes from 1 ms sleeps while it runs: what the
// machine gives any real-time audio thread (a virtual machine's host can stall one too).
class WakeProbe {
public:
    WakeProbe() : thread_([this] { run(); }) {}
    ~WakeProbe() {
        stop_.store(true);
        thread_.join();
    }
    double worst_ms() const { return worst_ns_.load() / 1e6; }
    std::uint64_t late_over(int ms) const { return late_[ms == 1 ? 0 : 1].load(); }  // 1 or 5 ms
    bool realtime() const { return realtime_.load(); }

private:
    void run() {
        sched_param p{};
        p.sched_priority = 55;
        realtime_.store(::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p) == 0);
        pthread_setname_np(pthread_self(), "bench-wake");
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (!stop_.load(std::memory_order_relaxed)) {
            next.tv_nsec += 1'000'000;
            if (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const std::int64_t late = (now.tv_sec - next.tv_sec) * 1'000'000'000LL + (now.tv_nsec - next.tv_nsec);
            if (late > worst_ns_.load(std::memory_order_relaxed)) worst_ns_.store(late, std::memory_order_relaxed);
            if (late > 1'000'000) late_[0].fetch_add(1, std::memory_order_relaxed);
            if (late > 5'000'000) late_[1].fetch_add(1, std::memory_order_relaxed);
            if (late > 1'000'000) next = now;  // no catching up after a stall
        }
    }
    std::atomic<bool> stop_{false}, realtime_{false};
    std::atomic<std::int64_t> worst_ns_{0};
    std::atomic<std::uint64_t> late_[2]{};
    std::thread thread_;
};

// The longest waits on a run queue of a few threads (the sound server's main thread, its I/O
// threads, ours): a real-time thread reads their schedstat every millisecond, and a wait shows as
// one step of it when the thread gets a core again. Waits of 10 ms or more are kept with the time
// they ended, as are stretches of 10 ms or more in which a thread ran without pause.
class StallProbe {
public:
    struct Stall {
        double end_s;  // from the probe's start
        std::string thread;
        double ms;
        bool waiting;  // on a run queue; else running
    };
    explicit StallProbe(std::vector<std::pair<std::string, std::string>> threads)  // (name, /proc/.../schedstat)
    {
        for (auto& [name, path] : threads) watched_.push_back({name, path});
        thread_ = std::thread([this] { run(); });
    }
    ~StallProbe() { stop(); }
    void stop() {
        if (stop_.exchange(true)) return;
        thread_.join();
    }
    const std::vector<Stall>& stalls() const { return stalls_; }  // after stop()
    // Each thread's longest wait and run, in ms.
    std::string summary() const {
        std::string out;
        for (const auto& w : watched_) {
            char line[160];
            std::snprintf(line, sizeof line, "  %-22s longest wait on a run queue %6.1f ms, longest run %6.1f ms\n",
                          w.name.c_str(), w.longest_wait_ms, w.longest_run_ms);
            out += line;
        }
        return out;
    }

private:
    struct Watched {
        std::string name, path;
        double ran = -1, waited = 0, run_ms = 0, longest_wait_ms = 0, longest_run_ms = 0;
    };
    void run() {
        sched_param p{};
        p.sched_priority = 60;
        ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p);
        pthread_setname_np(pthread_self(), "bench-stalls");
        const auto t0 = std::chrono::steady_clock::now();
        while (!stop_.load(std::memory_order_relaxed)) {
            std::this_thread::sleep_for(1ms);
            const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            for (auto& w : watched_) {
                double ran = 0, waited = 0;
                if (!(std::ifstream(w.path) >> ran >> waited)) continue;
                if (w.ran >= 0) {
                    const double wait_ms = (waited - w.waited) / 1e6, ran_ms = (ran - w.ran) / 1e6;
                    w.longest_wait_ms = std::max(w.longest_wait_ms, wait_ms);
                    if (wait_ms >= 10) stalls_.push_back({t, w.name, wait_ms, true});
                    // Ran through most of the millisecond: a stretch of work goes on.
                    if (ran_ms >= 0.9) {
                        w.run_ms += ran_ms;
                    } else {
                        if (w.run_ms >= 10) stalls_.push_back({t, w.name, w.run_ms, false});
                        w.longest_run_ms = std::max(w.longest_run_ms, w.run_ms);
                        w.run_ms = 0;
                    }
                }
                w.ran = ran;
                w.waited = waited;
            }
        }
    }
    std::vector<Watched> watched_;
    std::vector<Stall> stalls_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The threads a stall probe watches: the sound server's (by the PID files its start script wrote)
// and ours that move audio.
std::vector<std::pair<std::string, std::string>> audio_threads() {
    std::vector<std::pair<std::string, std::string>> out;
    auto add = [&](const std::string& who, const std::string& proc) {
        each_entry(proc + "/task", [&](const std::string& tid) {
            std::string comm;
            std::getline(std::ifstream(proc + "/task/" + tid + "/comm"), comm);
            out.emplace_back(who + comm + " " + tid, proc + "/task/" + tid + "/schedstat");
        });
    };
    if (const char* dir = std::getenv("TSN_AUDIO_SERVER_DIR"))
        for (const char* name : {"daemon", "pipewire", "pulse"}) {
            std::string pid;
            std::getline(std::ifstream(std::string(dir) + "/" + name + ".pid"), pid);
            if (!pid.empty()) add("server ", "/proc/" + pid);
        }
    std::vector<std::pair<std::string, std::string>> ours;
    each_entry("/proc/self/task", [&](const std::string& tid) {
        std::string comm;
        std::getline(std::ifstream("/proc/self/task/" + tid + "/comm"), comm);
        if (comm.rfind("tsn-", 0) == 0 || comm.rfind("vexa_", 0) == 0)
            out.emplace_back("ours " + comm + " " + tid, "/proc/self/task/" + tid + "/schedstat");
    });
    return out;
}

struct Phase {
    std::string name;
    PathFigures ours, loopback;
    std::uint32_t underruns = 0;  // the ring reader's, during the phase
    std::size_t dropouts_at_underruns = 0;  // of ours' dropouts
    std::uint64_t frames_cut = 0;
    std::uint32_t margin_low = std::numeric_limits<std::uint32_t>::max(), margin_high = 0, margin_end = 0;
    std::uint32_t longest_gap_us = 0, longest_callback_us = 0;  // output callbacks
    double estimate_ms = -1;
    double busy_percent = -1;  // of all cores, the phase through
    double recorder_gap_us = 0;  // the longest between two chunks the recorder got
    double wake_worst_ms = -1;  // the wake probe's
    std::uint64_t wakes_late_1ms = 0, wakes_late_5ms = 0;
    std::string threads;  // their policies and waits, nine tenths through
    bool ok = false;
};

// The part of a track rendered from `from_us` to `to_us` on the monotonic clock.
MonitorRecorder::Track slice(const MonitorRecorder::Track& t, double from_us, double to_us) {
    MonitorRecorder::Track out;
    const std::size_t a = t.frame_at(from_us), b = std::max(a, t.frame_at(to_us));
    out.samples.assign(t.samples.begin() + static_cast<std::ptrdiff_t>(a), t.samples.begin() + static_cast<std::ptrdiff_t>(b));
    for (const auto& c : t.chunks)
        if (c.end > a && c.end <= b + 4800) out.chunks.push_back({c.arrival_us, c.end - a});
    out.origin_us = static_cast<std::int64_t>(t.time_us(a));
    out.chunks_full = t.chunks_full;
    return out;
}

// One phase: a window of the clicks played into the feed all along, recorded all along with ours'
// and the loopback's cables. The rig's clients connect once, before the first phase: through
// PulseAudio a client's connecting holds up the server's main thread, and with it every client's
// audio, for up to tens of milliseconds.
Phase run_phase(const std::string& name, tsn::engine::EngineShared& shared, MonitorRecorder& recorder,
                const std::string& feeder, int seconds, std::FILE* terms) {
    Phase ph;
    ph.name = name;
    const auto first = shared.stats->snapshot();
    const auto ticks0 = cpu_ticks();
    const auto tasks0 = audio_tasks("");
    std::optional<WakeProbe> probe(std::in_place);
    const auto t0 = std::chrono::steady_clock::now();
    const double t0_us = std::chrono::duration<double, std::micro>(t0.time_since_epoch()).count();

    std::vector<double> estimates;
    std::vector<std::pair<double, std::uint32_t>> underruns;  // (monotonic µs, running count)
    tsn::dsp::StatsSnapshot last = first;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds) + 500ms) {
        std::this_thread::sleep_for(100ms);
        last = shared.stats->snapshot();
        if (terms) std::fprintf(terms, "%s %s", name.c_str(), terms_line(t0, last).c_str());
        const auto& r = last.output_reader;
        underruns.emplace_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count(), r.underruns);
        ph.margin_low = std::min(ph.margin_low, r.margin);
        ph.margin_high = std::max(ph.margin_high, r.margin);
        ph.longest_gap_us = std::max(ph.longest_gap_us, last.output.longest_gap_us);
        ph.longest_callback_us = std::max(ph.longest_callback_us, last.output.longest_callback_us);
        if (r.maximum_fill != 0) estimates.push_back(tsn::engine::mic_to_output_latency(last).count() / 1000.0);
        if (ph.threads.empty() && std::chrono::steady_clock::now() - t0 > std::chrono::seconds(seconds) * 9 / 10)
            ph.threads = tasks_report(audio_tasks(feeder), tasks0);
    }
    ph.wake_worst_ms = probe->realtime() ? probe->worst_ms() : -1;
    ph.wakes_late_1ms = probe->late_over(1);
    ph.wakes_late_5ms = probe->late_over(5);
    probe.reset();
    const auto ticks1 = cpu_ticks();
    if (ticks1.second > ticks0.second) ph.busy_percent = 100.0 * (ticks1.first - ticks0.first) / (ticks1.second - ticks0.second);
    std::this_thread::sleep_for(500ms);
    // The paths a little longer than the feed: a click near the window's end reaches them later.
    std::vector<MonitorRecorder::Track> tracks;
    for (const auto& t : recorder.tracks_now())
        tracks.push_back(slice(t, t0_us, t0_us + seconds * 1e6 + (tracks.empty() ? 0 : 500e3)));
    if (std::any_of(tracks.begin(), tracks.end(), [](const MonitorRecorder::Track& t) { return t.chunks_full; })) {
        std::printf("%s: the recorder's list of arrivals filled up\n", name.c_str());
        return ph;
    }
    ph.ours = path_figures(tracks[0], tracks[1]);
    ph.loopback = path_figures(tracks[0], tracks[2]);
    for (const auto& track : tracks)
        for (std::size_t i = 1; i < track.chunks.size(); ++i)
            ph.recorder_gap_us = std::max<double>(ph.recorder_gap_us, track.chunks[i].arrival_us - track.chunks[i - 1].arrival_us);
    // A dropout of ours that the ring reader's count rose for: in the sample 100 ms before it or
    // in the two after (the cable hears it an output latency after the reader).
    for (std::size_t k = 0; k < ph.ours.dropout_us.size(); ++k) {
        const double t = ph.ours.dropout_us[k];
        for (std::size_t i = 1; i < underruns.size(); ++i)
            if (underruns[i].first > t - 100e3 && underruns[i].first < t + 200e3 && underruns[i].second != underruns[i - 1].second) {
                ++ph.dropouts_at_underruns;
                break;
            }
        if (terms) std::fprintf(terms, "%s dropout of ours at %.3f s, %zu frames\n", name.c_str(),
                                (t - std::chrono::duration<double, std::micro>(t0.time_since_epoch()).count()) / 1e6,
                                ph.ours.dropout_frames[k]);
    }
    ph.underruns = last.output_reader.underruns - first.output_reader.underruns;
    ph.frames_cut = last.output_reader.frames_cut - first.output_reader.frames_cut;
    ph.margin_end = last.output_reader.margin;
    std::sort(estimates.begin(), estimates.end());
    if (!estimates.empty()) ph.estimate_ms = estimates[estimates.size() / 2];
    ph.ok = true;
    return ph;
}

// `stress-ng --cpu <cores>` at normal priority for at most `seconds`, ended with the object.
struct Hog {
    std::string pid;
    explicit Hog(int seconds) {
        const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
        pid = run("setsid stress-ng --cpu " + std::to_string(cores) + " --timeout " + std::to_string(seconds) +
                  "s --quiet >/dev/null 2>&1 & echo $!");
    }
    ~Hog() {
        if (pid.empty()) return;
        run("kill -TERM -" + pid);  // its process group: the workers too
        for (int i = 0; i < 100 && run("kill -0 " + pid + " 2>/dev/null && echo on") == "on"; ++i)
            std::this_thread::sleep_for(100ms);
    }
    Hog(const Hog&) = delete;
    Hog& operator=(const Hog&) = delete;
};

// The longest run of exact zeros in samples [from, to) of a track, in milliseconds.
double longest_zeros_ms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    std::size_t run_length = 0, longest = 0;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i) {
        run_length = x[i] == 0.0f ? run_length + 1 : 0;
        longest = std::max(longest, run_length);
    }
    return static_cast<double>(longest) / 48.0;
}

// The session's settings as the mixer panel changes them: each noise mode in turn, with the voice
// gate and the echo cancellation switched on and off in between.
std::vector<tsn::engine::SessionConfig> panel_changes(int cycles) {
    using tsn::records::NoiseSuppression;
    struct Step {
        NoiseSuppression mode;
        bool gate, echo;
    };
    const Step steps[] = {{NoiseSuppression::Standard, false, false}, {NoiseSuppression::Standard, true, false},
                          {NoiseSuppression::Strong, true, false},    {NoiseSuppression::Strong, true, true},
                          {NoiseSuppression::Advanced, true, true},   {NoiseSuppression::Advanced, false, false},
                          {NoiseSuppression::Off, false, true},       {NoiseSuppression::Off, false, false}};
    std::vector<tsn::engine::SessionConfig> out;
    for (int c = 0; c < cycles; ++c)
        for (const Step& st : steps) {
            tsn::engine::SessionConfig config;
            config.input_device = "default";
            config.output_device = "CABLE Input";
            config.monitoring_device = "Speakers";
            config.noise_suppression = st.mode;
            config.voice_gate = st.gate;
            config.echo_cancellation = st.echo;
            out.push_back(config);
        }
    return out;
}

// The hole the cable's listener hears at each change of the noise filter: the session runs on the
// server's microphone tone, a client records the cable the whole time, and the session takes the
// next of the panel's changes every 3 s; per change, the longest run of exact zeros on the cable
// from 50 ms before to 1.5 s after it. The 1.5 s after each change's window, with no change, are
// measured the same way, up to 50 ms before the next change: on a shared machine the server's own
// stalls come and go with the load, and these windows show what they cost the listener over the
// same minutes. Prints a line per change and the median and longest, entering Advanced among
// them, beside those windows'.
int measure_switches(int cycles, bool loaded) {
    auto shared = std::make_shared<tsn::engine::EngineShared>(nullptr, nullptr);
    auto session = open_session_or_say(shared);
    if (!session) return 1;
    const auto changes = panel_changes(cycles);
    MonitorRecorder recorder({"mic_feed.monitor", "cable_input.monitor"}, changes.size() * 3 + 45);
    if (!recorder.ok() || (raise_recorder(), !recorder.wait_started())) {
        std::printf("failed: the monitors did not record\n");
        return 1;
    }
    std::optional<Hog> hog;
    if (loaded) hog.emplace(static_cast<int>(changes.size() * 3) + 45);
    std::this_thread::sleep_for(2s);
    struct Change {
        std::int64_t at_us;
        double took_ms;
        tsn::dsp::StatsSnapshot stats;  // over the 1.5 s after it
    };
    auto settle = [&] {
        for (int i = 0; i < 15; ++i) {
            std::this_thread::sleep_for(100ms);
            shared->filters.release_retired();
        }
    };
    std::vector<Change> at;
    std::vector<std::int64_t> unchanged;  // a window without a change after each change's
    for (const auto& config : changes) {
        (void)shared->stats->snapshot();
        const auto t0 = std::chrono::steady_clock::now();
        at.push_back({static_cast<std::int64_t>(pa_rtclock_now()), 0.0, {}});
        session->set_config(config, tsn::engine::EngineInstant{});
        at.back().took_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        settle();
        at.back().stats = shared->stats->snapshot();
        unchanged.push_back(static_cast<std::int64_t>(pa_rtclock_now()));
        settle();
    }
    const auto tracks = recorder.finish();
    hog.reset();
    const auto ring = shared->stats->snapshot().output_reader;
    session.reset();

    const auto& cable = tracks[1];
    std::vector<double> holes, advanced;
    std::printf("%-10s %-5s %-5s %9s %12s %10s %14s %14s\n", "mode", "gate", "echo", "hole ms", "feed hole ms",
                "change ms", "capture cb ms", "output gap ms");
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const double from_us = static_cast<double>(at[i].at_us) - 50'000, to_us = from_us + 1'550'000;
        const double hole = longest_zeros_ms(cable.samples, cable.frame_at(from_us), cable.frame_at(to_us));
        const double feed = longest_zeros_ms(tracks[0].samples, tracks[0].frame_at(from_us - 500'000),
                                             tracks[0].frame_at(to_us));
        holes.push_back(hole);
        const bool entering = changes[i].noise_suppression == tsn::records::NoiseSuppression::Advanced &&
                              (i == 0 || changes[i - 1].noise_suppression != tsn::records::NoiseSuppression::Advanced);
        if (entering) advanced.push_back(hole);
        std::printf("%-10s %-5s %-5s %9.1f %12.1f %10.1f %14.2f %14.2f%s\n",
                    std::string(tsn::engine::noise_mode_debug_name(changes[i].noise_suppression)).c_str(),
                    changes[i].voice_gate ? "on" : "off", changes[i].echo_cancellation ? "on" : "off", hole, feed,
                    at[i].took_ms, at[i].stats.input.longest_callback_us / 1000.0,
                    at[i].stats.output.longest_gap_us / 1000.0, entering ? "  (entering Advanced)" : "");
    }
    auto median = [](std::vector<double> x) {
        std::sort(x.begin(), x.end());
        return x.empty() ? -1.0 : x[x.size() / 2];
    };
    std::vector<double> control;
    for (std::int64_t t : unchanged)
        control.push_back(longest_zeros_ms(cable.samples, cable.frame_at(static_cast<double>(t)), cable.frame_at(t + 1'450'000.0)));
    std::printf("holes in %zu windows without a change, between the changes: median %.1f ms, longest %.1f ms\n",
                control.size(), median(control), *std::max_element(control.begin(), control.end()));
    std::printf("holes at %zu changes%s: median %.1f ms, longest %.1f ms; entering Advanced: median %.1f ms, longest "
                "%.1f ms\n",
                holes.size(), loaded ? " under load" : "", median(holes),
                holes.empty() ? -1.0 : *std::max_element(holes.begin(), holes.end()), median(advanced),
                advanced.empty() ? -1.0 : *std::max_element(advanced.begin(), advanced.end()));
    std::printf("mic ring: underruns %u, cut %llu frames, overflow %llu frames\n", ring.underruns,
                static_cast<unsigned long long>(ring.frames_cut), static_cast<unsigned long long>(ring.ring_overflow));
    return 0;
}

// The mic ring through `seconds` of mixing with Advanced noise suppression: speech in a loop into
// the microphone, a pad of 2 s every 5 s, quiet or under `stress-ng --cpu <cores>`. From 3 s after
// the start, the ring's underruns, cuts and overflow must stay at none; prints them, the margin
// and the model's figures.
int measure_advanced(int seconds, bool loaded) {
    const ScratchDir scratch("/tmp/tsn-advanced.XXXXXX");
    const std::string& dir = scratch.path;
    run("espeak-ng -g 0 -w " + dir + "/speech.wav 'Seven bright foxes hop over lazy brown dogs while the quiet river "
        "runs past the old mill and the children sing along the winding road'");
    run("sox " + dir + "/speech.wav -r 48000 -c 1 -b 16 " + dir + "/speech48.wav norm -3 repeat 200");
    // The loop ends with this process too: setsid may fork, so the group to stop is not always $!.
    const std::string feeder = run("setsid bash -c 'while kill -0 " + std::to_string(getpid()) + " 2>/dev/null; do " +
                                   sound_server_test::rig_priority() +
                                   "pacat --playback --device=mic_feed --latency-msec=20 --file-format=wav " + dir +
                                   "/speech48.wav || sleep 0.1; done' </dev/null >/dev/null 2>&1 & echo $!");
    struct StopFeeder {
        std::string pid;
        ~StopFeeder() { run("kill -TERM -- -" + pid); }
    } stop_feeder{feeder};

    auto shared = std::make_shared<tsn::engine::EngineShared>(nullptr, nullptr);
    auto session = open_session_or_say(shared);
    if (!session) return 1;
    auto config = *session->config();
    config.noise_suppression = tsn::records::NoiseSuppression::Advanced;
    session->set_config(config, tsn::engine::EngineInstant{});
    auto pad = std::make_shared<std::vector<float>>(2 * 96000);
    for (std::size_t i = 0; i < pad->size(); ++i) (*pad)[i] = 0.1f * std::sin(0.02f * static_cast<float>(i / 2));

    std::optional<Hog> hog;
    if (loaded) hog.emplace(seconds + 10);
    std::this_thread::sleep_for(3s);
    const auto start = shared->stats->snapshot();
    std::optional<WakeProbe> wake(std::in_place);
    StallProbe stalls(audio_threads());
    const auto t0 = std::chrono::steady_clock::now();
    int pads = 0;
    std::uint32_t margin = 0, longest_gap = 0, longest_input_gap = 0;
    std::vector<std::string> ring_events;  // when the ring's counts rose, within 100 ms
    auto seen = start.output_reader;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds)) {
        if (std::chrono::steady_clock::now() - t0 >= pads * 5s) {
            tsn::dsp::PlayingSound sound;
            sound.id = "pad";
            sound.samples = pad;
            sound.range = {0, pad->size() / 2, false, false};
            shared->sounds.add(std::move(sound));
            ++pads;
        }
        std::this_thread::sleep_for(100ms);
        shared->sounds.take_finished([](tsn::dsp::PlayingSound&) {});
        const auto s = shared->stats->snapshot();
        if (std::getenv("TSN_BENCH_TERMS") && (s.output.longest_gap_us > 30'000 || s.input.longest_gap_us > 30'000))
            std::printf("%s", terms_line(t0, s).c_str());
        margin = std::max(margin, s.output_reader.margin);
        longest_gap = std::max(longest_gap, s.output.longest_gap_us);
        longest_input_gap = std::max(longest_input_gap, s.input.longest_gap_us);
        const auto& r = s.output_reader;
        if (r.underruns != seen.underruns || r.frames_cut != seen.frames_cut || r.ring_overflow != seen.ring_overflow) {
            char line[200];
            std::snprintf(line, sizeof line, "  %7.2f s  ring: underruns +%u, cut +%llu, overflow +%llu, margin %u\n",
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                          r.underruns - seen.underruns, static_cast<unsigned long long>(r.frames_cut - seen.frames_cut),
                          static_cast<unsigned long long>(r.ring_overflow - seen.ring_overflow), r.margin);
            ring_events.push_back(line);
            seen = r;
        }
    }
    stalls.stop();
    const double wake_worst = wake->realtime() ? wake->worst_ms() : -1;
    wake.reset();
    hog.reset();
    const auto end = shared->stats->snapshot();
    auto [status, mode] = shared->stats->model_status();
    const std::string model = status ? tsn::dsp::worker_description(*status) : std::string("no model");
    session.reset();
    const auto& a = start.output_reader;
    const auto& b = end.output_reader;
    std::printf("Advanced for %d s%s, %d pads: mic ring underruns %u, cut %llu frames, overflow %llu frames; margin "
                "%u..%u frames; longest gap between callbacks: input %.1f ms, output %.1f ms\nmodel: %s\n",
                seconds, loaded ? " under load" : "", pads, b.underruns - a.underruns,
                static_cast<unsigned long long>(b.frames_cut - a.frames_cut),
                static_cast<unsigned long long>(b.ring_overflow - a.ring_overflow), a.margin, margin,
                longest_input_gap / 1000.0, longest_gap / 1000.0, model.c_str());
    std::printf("a real-time thread's latest wake from 1 ms sleeps: %.1f ms\nthreads:\n%s", wake_worst,
                stalls.summary().c_str());
    std::printf("waits (W) and runs (R) of 10 ms or more, and the ring's events:\n");
    std::size_t shown = 0;
    for (const auto& st : stalls.stalls())
        if (shown++ < 60) std::printf("  %7.2f s  %s %s %.1f ms\n", st.end_s, st.waiting ? "W" : "R", st.thread.c_str(), st.ms);
    for (const auto& e : ring_events) std::printf("%s", e.c_str());
    const bool held = b.underruns == a.underruns && b.frames_cut == a.frames_cut && b.ring_overflow == a.ring_overflow;
    std::printf("every microphone sample kept: %s\n", held ? "yes" : "NO");
    return held ? 0 : 2;
}

// The mic ring through `count` stalls of the sound server's main thread alone, 2 s apart, each of
// `stall_ms`: the thread is held to one core where a real-time thread then spins for that long,
// while the server's other threads and ours keep to the other cores. Every PulseAudio client's
// audio passes that thread; the server's devices and a loopback module's do not. Prints the ring's
// underruns, cuts and overflow over the stalls.
int measure_stalls(int count, int stall_ms) {
    const char* dir = std::getenv("TSN_AUDIO_SERVER_DIR");
    std::string pid;
    if (dir) std::getline(std::ifstream(std::string(dir) + "/daemon.pid"), pid);
    if (pid.empty()) {
        std::printf("no PulseAudio daemon to stall\n");
        return 0;
    }
    auto shared = std::make_shared<tsn::engine::EngineShared>(nullptr, nullptr);
    auto session = open_session_or_say(shared);
    if (!session) return 1;
    std::this_thread::sleep_for(3s);

    const long cores = std::max(2L, ::sysconf(_SC_NPROCESSORS_ONLN));
    const int stalled = static_cast<int>(cores - 1);
    cpu_set_t one, rest;
    CPU_ZERO(&one);
    CPU_ZERO(&rest);
    CPU_SET(stalled, &one);
    for (int c = 0; c < stalled; ++c) CPU_SET(c, &rest);
    auto pin = [](const std::string& proc, const std::string& main_tid, const cpu_set_t& main_set, const cpu_set_t& others) {
        each_entry(proc + "/task", [&](const std::string& tid) {
            ::sched_setaffinity(std::atoi(tid.c_str()), sizeof(cpu_set_t), tid == main_tid ? &main_set : &others);
        });
    };
    pin("/proc/" + pid, pid, one, rest);
    pin("/proc/self", "", rest, rest);

    const auto start = shared->stats->snapshot();
    std::thread spinner([&] {
        ::sched_setaffinity(0, sizeof(cpu_set_t), &one);
        sched_param p{};
        p.sched_priority = 90;
        const bool realtime = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p) == 0;
        if (!realtime) std::printf("the stalling thread did not get real-time priority\n");
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_for(2s);
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(stall_ms);
            while (std::chrono::steady_clock::now() < until) {
            }
        }
    });
    spinner.join();
    std::this_thread::sleep_for(2s);
    const auto end = shared->stats->snapshot();
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int c = 0; c < cores; ++c) CPU_SET(c, &all);
    pin("/proc/" + pid, pid, all, all);
    session.reset();
    const auto& a = start.output_reader;
    const auto& b = end.output_reader;
    std::printf("%d stalls of the server's main thread, %d ms each: mic ring underruns %u, cut %llu frames, overflow "
                "%llu frames; margin %u..%u frames; longest gap between output callbacks %.1f ms\n",
                count, stall_ms, b.underruns - a.underruns, static_cast<unsigned long long>(b.frames_cut - a.frames_cut),
                static_cast<unsigned long long>(b.ring_overflow - a.ring_overflow), a.margin, b.margin,
                end.output.longest_gap_us / 1000.0);
    return 0;
}

// Ours and the server's loopback module (into a cable of its own) side by side in one session:
// idle, under a normal-priority CPU hog on every core, and 60 s after the hog ends.
int measure_loaded(int seconds) {
    const ScratchDir scratch("/tmp/tsn-loaded.XXXXXX");
    const std::string& dir = scratch.path;
    // Idle, 2 s, loaded, at most 10 s for the hog to end, 60 s, after, and a little to spare.
    const int total = 3 * seconds + 80;
    const std::string clicks = make_clicks(dir, total);
    if (clicks.empty()) return 1;
    sound_server_test::LoadedModules modules;
    for (const char* args : {"module-null-sink sink_name=loop_cable rate=48000 format=float32le channels=2",
                             "module-loopback source=microphone sink=loop_cable latency_msec=20 source_dont_move=true "
                             "sink_dont_move=true"}) {
        if (!modules.load(args)) {
            std::printf("failed: cannot load %s\n", args);
            return 1;
        }
    }

    auto shared = std::make_shared<tsn::engine::EngineShared>(nullptr, nullptr);
    auto session = open_session_or_say(shared);
    if (!session) return 1;
    MonitorRecorder recorder({"mic_feed.monitor", "cable_input.monitor", "loop_cable.monitor"},
                             static_cast<std::size_t>(total) + 20);
    if (!recorder.ok() || (raise_recorder(), !recorder.wait_started())) {
        std::printf("failed: the monitors did not record\n");
        return 1;
    }
    const std::string feeder = run(sound_server_test::rig_priority() + "pacat --playback --device=mic_feed --latency-msec=10 --file-format=wav " +
                                   clicks + " >/dev/null 2>&1 & echo $!");
    struct Stop {
        std::string pid;
        ~Stop() { if (!pid.empty()) run("kill " + pid); }
    } stop_feeder{feeder};
    std::this_thread::sleep_for(3s);

    const char* terms_path = std::getenv("TSN_BENCH_TERMS");
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> terms(terms_path ? std::fopen(terms_path, "w") : nullptr, &std::fclose);
    std::vector<Phase> phases;
    phases.push_back(run_phase("idle", *shared, recorder, feeder, seconds, terms.get()));
    const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    {
        const Hog hog(seconds + 60);
        std::this_thread::sleep_for(2s);
        phases.push_back(run_phase("loaded", *shared, recorder, feeder, seconds, terms.get()));
    }
    // The margin the reader keeps after the burst, sampled while nothing is measured.
    std::uint32_t margin_high = 0;
    for (int i = 0; i < 600; ++i) {
        std::this_thread::sleep_for(100ms);
        margin_high = std::max(margin_high, shared->stats->snapshot().output_reader.margin);
    }
    phases.push_back(run_phase("60 s after", *shared, recorder, feeder, seconds, terms.get()));
    session.reset();

    std::printf("%d s per phase, %ld cores. dropouts: the path's own, those at ring underruns in brackets; underruns and\n"
                "cut: ours' mic ring reader's; margin: its range; gap: the longest between ours' output callbacks\n",
                seconds, cores);
    std::printf("%-11s %6s %-9s %8s %9s %9s %8s %9s %8s %14s %12s %8s\n", "phase", "busy %", "path", "clicks",
                "median ms", "p95 ms", "dropouts", "underruns", "cut", "margin frames", "estimate ms", "gap ms");
    for (const Phase& ph : phases) {
        if (!ph.ok) {
            std::printf("%-11s failed: the monitors did not record\n", ph.name.c_str());
            continue;
        }
        const std::string drops = std::to_string(ph.ours.dropouts) + " (" + std::to_string(ph.dropouts_at_underruns) + ")";
        std::printf("%-11s %6.0f %-9s %4zu/%-3zu %9.2f %9.2f %8s %9u %8llu %6u..%-6u %12.2f %8.2f\n", ph.name.c_str(),
                    ph.busy_percent, "ours", ph.ours.heard, ph.ours.clicks, ph.ours.median_ms, ph.ours.p95_ms, drops.c_str(), ph.underruns,
                    static_cast<unsigned long long>(ph.frames_cut), ph.margin_low, ph.margin_high, ph.estimate_ms,
                    ph.longest_gap_us / 1000.0);
        std::printf("%-11s %6s %-9s %4zu/%-3zu %9.2f %9.2f %8zu %9s\n", "", "", "loopback", ph.loopback.heard, ph.loopback.clicks,
                    ph.loopback.median_ms, ph.loopback.p95_ms, ph.loopback.dropouts, "-");
    }
    std::printf("ours' ring margin in the 60 s after the hog: at most %u frames\n", margin_high);
    for (const Phase& ph : phases)
        std::printf("%s: the longest the recorder went without data %.1f ms; a FIFO 55 thread's 1 ms sleeps: worst wake "
                    "%.2f ms late, %llu over 1 ms, %llu over 5 ms\n",
                    ph.name.c_str(), ph.recorder_gap_us / 1000.0, ph.wake_worst_ms,
                    static_cast<unsigned long long>(ph.wakes_late_1ms), static_cast<unsigned long long>(ph.wakes_late_5ms));
    for (const Phase& ph : phases)
        if (!ph.threads.empty())
            std::printf("threads, %s: policy and priority (or nice), average wait on a run queue per time slice\n%s",
                        ph.name.c_str(), ph.threads.c_str());
    if (phases.size() != 3 || !phases[0].ok || !phases[1].ok || !phases[2].ok) return 1;

    const Phase &idle = phases[0], &loaded = phases[1], &after = phases[2];
    std::size_t ours_drops = 0, loop_drops = 0, ours_under = 0;
    for (const Phase& ph : phases) {
        ours_drops += ph.ours.dropouts;
        loop_drops += ph.loopback.dropouts;
        ours_under += ph.underruns;
    }
    auto verdict = [](bool ok) { return ok ? "yes" : "NO"; };
    // The loopback's underruns show only as its dropouts in the recording.
    std::printf("ours no more dropouts than the loopback (all phases): %zu vs %zu: %s\n", ours_drops, loop_drops,
                verdict(ours_drops <= loop_drops));
    std::printf("ours' ring underruns no more than the loopback's dropouts: %zu vs %zu: %s\n", ours_under, loop_drops,
                verdict(ours_under <= loop_drops));
    const double load_ratio = idle.ours.median_ms > 0 ? loaded.ours.median_ms / idle.ours.median_ms : 0;
    std::printf("ours loaded/idle median: %.2f (loopback %.2f): within 1.5: %s\n", load_ratio,
                idle.loopback.median_ms > 0 ? loaded.loopback.median_ms / idle.loopback.median_ms : 0.0,
                verdict(load_ratio > 0 && load_ratio <= 1.5));
    const double back = after.ours.median_ms - idle.ours.median_ms;
    std::printf("ours 60 s after - idle median: %+.2f ms (loopback %+.2f ms): within 2 ms: %s\n", back,
                after.loopback.median_ms - idle.loopback.median_ms, verdict(std::abs(back) <= 2.0));
    return 0;
}

// ---------- ours against the loopback module, by mode ----------

// The samples of a 16-bit mono WAV file as floats; empty when it cannot be read.
std::vector<float> wav_samples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
            out.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                std::int16_t v = 0;
                std::memcpy(&v, bytes.data() + at + 8 + 2 * i, 2);
                out[i] = static_cast<float>(v) / 32768.0f;
            }
            break;
        }
        at += 8 + size + (size & 1);
    }
    return out;
}

// The parts of a window's delay, medians of samples every half second: the server's queue of
// each path's playback stream and its sink's configured latency (as the server reports them),
// ours' playback latency as its stream reads it, and the mic ring's fill, margin and drift
// correction.
struct FloorParts {
    double ours_queue_ms = -1, ours_sink_ms = -1, module_queue_ms = -1, module_sink_ms = -1;
    double ours_stream_ms = -1, ring_min = -1, ring_max = -1, margin = -1, ppm = 0;
};

// One window of ours and the module side by side on one microphone, in one mode.
struct FloorRow {
    std::string load, mode;
    double ours_ms = -1, module_ms = -1;
    std::size_t ours_found = 0, module_found = 0;
    std::size_t ours_dropouts = 0, module_dropouts = 0, feed_dropouts = 0;
    std::uint32_t underruns = 0;
    std::uint64_t cut = 0;
    std::uint32_t cycle = 0;  // frames of ours' output callbacks at the end
    bool in_step = false;     // ours' output read its own cycle's microphone at the end
    double filter_ms = 0;     // the noise filter's own delay, as the engine reports it
    FloorParts parts;
};

// Samples of the parts of one window.
struct FloorSamples {
    std::vector<double> ours_queue, ours_sink, module_queue, module_sink, ours_stream, ring_min, ring_max, margin, ppm;

    static double median(std::vector<double> x) {
        if (x.empty()) return -1;
        std::sort(x.begin(), x.end());
        return x[x.size() / 2];
    }

    // The server's figures of the playback streams into the two cables, from `script`'s lines
    // "<sink> <queue us> <sink's configured latency us>", and the session's own.
    void add(const std::string& script, const tsn::dsp::StatsSnapshot& s) {
        std::istringstream lines(run(script));
        std::string sink;
        double queue = 0, latency = 0;
        while (lines >> sink >> queue >> latency) {
            const bool ours = sink == "cable_input";
            (ours ? ours_queue : module_queue).push_back(queue / 1000.0);
            (ours ? ours_sink : module_sink).push_back(latency / 1000.0);
        }
        ours_stream.push_back(s.output.latency_us / 1000.0);
        ring_min.push_back(s.output_reader.minimum_fill);
        ring_max.push_back(s.output_reader.maximum_fill);
        margin.push_back(s.output_reader.margin);
        ppm.push_back(s.output_reader.correction_ppm);
    }

    FloorParts parts() const {
        return {median(ours_queue), median(ours_sink), median(module_queue), median(module_sink),
                median(ours_stream), median(ring_min), median(ring_max), median(margin), median(ppm)};
    }
};

// Ours and the loopback module (into a cable of its own) from the same microphone, smooth or
// bursty, in each noise suppression mode changed on the running session, quiet and then under
// `stress-ng --cpu <cores>`: the delay of each by speech correlation, the dropouts of each and of
// the microphone's own recording (the rig's pulse-protocol clients). PipeWire's module runs at its
// default latency, which follows the graph; PulseAudio's at latency_msec=20. Prints a line per
// window and whether ours meets its goal against the module; exits 3 when it does not.
int measure_floor(int seconds, bool bursty) {
    using tsn::records::NoiseSuppression;
    const bool pipewire = std::getenv("TSN_AUDIO_BACKEND") == std::string("pipewire");
    const ScratchDir scratch("/tmp/tsn-floor.XXXXXX");
    const std::string& dir = scratch.path;
    const std::array<std::pair<const char*, NoiseSuppression>, 4> modes = {
        {{"off", NoiseSuppression::Off}, {"standard", NoiseSuppression::Standard},
         {"strong", NoiseSuppression::Strong}, {"advanced", NoiseSuppression::Advanced}}};
    // TSN_BENCH_MODES: the modes to measure, by name and comma-separated ("off"); all by default.
    const char* only_modes = std::getenv("TSN_BENCH_MODES");
    auto measured = [&](const char* name) {
        return !only_modes || ("," + std::string(only_modes) + ",").find("," + std::string(name) + ",") != std::string::npos;
    };
    constexpr int kSettle = 3;
    const int total = 2 * static_cast<int>(modes.size()) * (seconds + kSettle) + 20;
    // Speech over faint pink noise: a track with no exact silence, where a run of zeros is a
    // dropout.
    const std::string speech = make_speech(dir, total);
    const std::string feed = dir + "/feed.wav";
    run("sox -n -r 48000 -c 1 -b 16 " + dir + "/noise.wav synth " + std::to_string(total) + " pinknoise vol 0.003");
    run("sox -m " + speech + " " + dir + "/noise.wav " + feed);
    const std::vector<float> samples = wav_samples(feed);
    if (samples.size() < static_cast<std::size_t>(total - 1) * 48000) {
        std::printf("failed: the speech could not be made\n");
        return 1;
    }
    // The server's figures of the playback streams into the two cables, through its own client.
    const std::string terms = dir + "/terms.sh";
    if (std::FILE* f = std::fopen(terms.c_str(), "w")) {
        std::fputs("sinks=$(pactl -f json list sinks) || exit 0\n"
                   "pactl -f json list sink-inputs | jq -r --argjson sinks \"$sinks\" '.[] | . as $i\n"
                   "  | ($sinks[] | select(.index == $i.sink)) as $s\n"
                   "  | select($s.name == \"cable_input\" or $s.name == \"loop_cable\")\n"
                   "  | \"\\($s.name) \\($i.buffer_latency_usec) \\($s.latency.configured)\"'\n",
                   f);
        std::fclose(f);
    }
    const std::string terms_script = "sh " + terms;
    const std::string fifo = dir + "/bursty.fifo";
    const std::string source = bursty ? "bursty_mic" : "microphone";
    sound_server_test::LoadedModules modules;
    std::vector<std::string> loads;
    if (bursty)
        loads.push_back("module-pipe-source source_name=bursty_mic file=" + fifo +
                        " format=float32le rate=48000 channels=1 \"source_properties='device.description=BurstyMicrophone "
                        "device.class=sound device.api=alsa'\"");
    loads.push_back("module-null-sink sink_name=loop_cable rate=48000 format=float32le channels=2");
    loads.push_back("module-loopback source=" + source + " sink=loop_cable" + (pipewire ? "" : " latency_msec=20") +
                    " source_dont_move=true sink_dont_move=true");
    for (const std::string& args : loads)
        if (!modules.load(args)) {
            std::printf("failed: cannot load %s\n", args.c_str());
            return 1;
        }
    std::optional<sound_server_test::BurstyFeeder> bursts;
    std::string feeder;
    if (bursty) {
        bursts.emplace(fifo, samples);
        if (!bursts->ok()) {
            std::printf("failed: the pipe source's FIFO cannot be opened\n");
            return 1;
        }
    } else {
        feeder = run(sound_server_test::rig_priority() + "pacat --playback --device=mic_feed --latency-msec=10 --file-format=wav " +
                     feed + " >/dev/null 2>&1 & echo $!");
    }
    struct Stop {
        std::string pid;
        ~Stop() { if (!pid.empty()) run("kill " + pid); }
    } stop_feeder{feeder};

    tsn::audio_host::ensure_com();
    auto shared = std::make_shared<tsn::engine::EngineShared>(nullptr, nullptr);
    auto session = std::make_unique<tsn::engine::StreamSession>(shared, tsn::engine::host_stream_factory());
    tsn::engine::SessionConfig config;
    config.input_device = bursty ? "BurstyMicrophone" : "default";
    config.output_device = "CABLE Input";
    config.monitoring_device = "Speakers";
    config.noise_suppression = NoiseSuppression::Off;
    session->set_config(config, tsn::engine::EngineInstant{});
    for (auto role : {tsn::engine::StreamRole::Input, tsn::engine::StreamRole::Output})
        if (!session->is_open(role)) {
            std::printf("failed: %s: %s\n", std::string(tsn::engine::role_name(role)).c_str(), session->slot(role).last_error.value_or("not open").c_str());
            return 1;
        }
    // The smooth microphone's feed is recorded where it enters the server, before the microphone
    // both paths read: the delay of each is then the server's source as well as the path's. The
    // pipe source has no such point; its own recording stands in.
    MonitorRecorder recorder({bursty ? source : "mic_feed.monitor", "cable_input.monitor", "loop_cable.monitor"},
                             static_cast<std::size_t>(total) + 20);
    if (!recorder.ok() || (raise_recorder(), !recorder.wait_started())) {
        std::printf("failed: the paths did not record\n");
        return 1;
    }

    std::vector<FloorRow> rows;
    const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    for (const bool loaded : {false, true}) {
        std::optional<Hog> hog;
        if (loaded) hog.emplace(static_cast<int>(modes.size()) * (seconds + kSettle) + 30);
        for (const auto& [name, mode] : modes) {
            if (!measured(name)) continue;
            config.noise_suppression = mode;
            session->set_config(config, tsn::engine::EngineInstant{});
            std::this_thread::sleep_for(std::chrono::seconds(kSettle));
            const auto first = shared->stats->snapshot();
            const auto start = std::chrono::steady_clock::now();
            const double t0 = std::chrono::duration<double, std::micro>(start.time_since_epoch()).count();
            FloorSamples samples;
            for (auto next = start + 500ms; next < start + std::chrono::seconds(seconds); next += 500ms) {
                std::this_thread::sleep_until(next);
                samples.add(terms_script, shared->stats->snapshot());
            }
            std::this_thread::sleep_until(start + std::chrono::seconds(seconds) + 900ms);
            const auto last = shared->stats->snapshot();
            std::vector<MonitorRecorder::Track> tracks;
            for (const auto& t : recorder.tracks_now())
                tracks.push_back(slice(t, t0, t0 + seconds * 1e6 + (tracks.empty() ? 0 : 800e3)));
            FloorRow row;
            row.load = loaded ? "loaded" : "quiet";
            row.mode = name;
            const auto ours = speech_delays_ms(tracks[0], tracks[1]);
            const auto module = speech_delays_ms(tracks[0], tracks[2]);
            row.ours_found = ours.size();
            row.module_found = module.size();
            if (!ours.empty()) row.ours_ms = ours[ours.size() / 2];
            if (!module.empty()) row.module_ms = module[module.size() / 2];
            row.ours_dropouts = path_figures(tracks[0], tracks[1]).dropouts;
            row.module_dropouts = path_figures(tracks[0], tracks[2]).dropouts;
            row.feed_dropouts = dropout_starts(tracks[0].samples).size();
            row.underruns = last.output_reader.underruns - first.output_reader.underruns;
            row.cut = last.output_reader.frames_cut - first.output_reader.frames_cut;
            row.cycle = last.output.frames;
            row.in_step = last.output_reader.in_step;
            row.filter_ms = last.input.delay / 48.0;
            row.parts = samples.parts();
            rows.push_back(row);
        }
    }
    session.reset();

    constexpr std::size_t kLeastWindows = 5;
    // PipeWire: within 5 ms of the module at its default beyond the filter's own delay;
    // PulseAudio: noise off no later than the module at latency_msec=20.
    bool met = true;
    std::printf("%s microphone, %d s a window, %ld cores; delay by speech (windows found), dropouts of 1 ms or more;\n"
                "cycle: frames of ours' output callbacks; step: whether they read the microphone of their own cycle;\n"
                "filter: the noise filter's own delay, which a frame mode's goal beside the module adds\n",
                bursty ? "bursty" : "smooth", seconds, cores);
    std::printf("%-7s %-9s %10s %10s %9s %9s %9s %6s %9s %6s %4s %6s  %s\n", "load", "mode", "ours ms", "module ms",
                "ours drp", "mod. drp", "mic drp", "und.", "cut", "cycle", "step", "filter", "goal");
    for (const FloorRow& r : rows) {
        std::string goal = "-";
        if (r.ours_ms < 0 || r.module_ms < 0) {
            goal = "NO: not found";
            met = false;
        } else if (r.ours_found < kLeastWindows || r.module_found < kLeastWindows) {
            goal = "NO: too few windows";  // a median of two or three is no figure
            met = false;
        } else if (pipewire) {
            // A frame mode's filter holds its own delay (a frame and its look-ahead), which no graph
            // setting shortens, and a model on its worker may deliver up to 15 ms late, when the
            // filter gives its frame up: the goal is the 5 ms beyond those.
            const double worker = r.mode == std::string("advanced") ? 15.0 : 0.0;
            const double slack = 5.0 + r.filter_ms + worker;
            const bool ok = r.ours_ms <= r.module_ms + slack;
            char text[64];
            std::snprintf(text, sizeof text, "%s: <= module + %.0f ms", ok ? "yes" : "NO", slack);
            goal = text;
            met = met && ok;
        } else if (r.mode == std::string("off")) {
            const bool ok = r.ours_ms <= r.module_ms;
            char text[64];
            std::snprintf(text, sizeof text, "%s: <= 1.0 x module (%.2f x)", ok ? "yes" : "NO", r.ours_ms / r.module_ms);
            goal = text;
            met = met && ok;
        }
        std::printf("%-7s %-9s %6.1f (%2zu) %6.1f (%2zu) %9zu %9zu %9zu %6u %9llu %6u %4s %6.1f  %s\n", r.load.c_str(),
                    r.mode.c_str(), r.ours_ms, r.ours_found, r.module_ms, r.module_found, r.ours_dropouts,
                    r.module_dropouts, r.feed_dropouts, r.underruns, static_cast<unsigned long long>(r.cut), r.cycle,
                    r.in_step ? "yes" : "no", r.filter_ms, goal.c_str());
    }
    std::printf("parts of the delay, medians of the window: the server's queue of each playback stream and its\n"
                "sink's configured latency (ms), ours' playback latency as its stream reads it (ms), the mic ring's\n"
                "least and most fill of a second and its margin (frames), and how much faster it reads than it\n"
                "is fed (ppm)\n");
    std::printf("%-7s %-9s %10s %10s %10s %10s %10s %8s %8s %7s %6s\n", "load", "mode", "ours q.", "ours sink", "mod. q.",
                "mod. sink", "ours str.", "ring min", "ring max", "margin", "ppm");
    for (const FloorRow& r : rows) {
        const FloorParts& p = r.parts;
        std::printf("%-7s %-9s %10.1f %10.1f %10.1f %10.1f %10.1f %8.0f %8.0f %7.0f %6.0f\n", r.load.c_str(),
                    r.mode.c_str(), p.ours_queue_ms, p.ours_sink_ms, p.module_queue_ms, p.module_sink_ms, p.ours_stream_ms,
                    p.ring_min, p.ring_max, p.margin, p.ppm);
    }
    std::printf("%s\n", met ? "goals met" : "GOALS MISSED");
    return met ? 0 : 3;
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
    if (argc >= 4 && std::strcmp(argv[1], "--measure-floor") == 0)
        return measure_floor(std::max(5, std::atoi(argv[2])), std::strcmp(argv[3], "bursty") == 0);
    if (argc >= 3 && std::strcmp(argv[1], "--measure-loaded") == 0) return measure_loaded(std::max(5, std::atoi(argv[2])));
    if (argc >= 3 && std::strcmp(argv[1], "--measure-advanced") == 0)
        return measure_advanced(std::max(5, std::atoi(argv[2])), argc >= 4 && std::strcmp(argv[3], "loaded") == 0);
    if (argc >= 4 && std::strcmp(argv[1], "--measure-stalls") == 0)
        return measure_stalls(std::max(1, std::atoi(argv[2])), std::max(1, std::atoi(argv[3])));
    if (argc >= 3 && std::strcmp(argv[1], "--measure-switches") == 0)
        return measure_switches(std::max(1, std::atoi(argv[2])), argc >= 4 && std::strcmp(argv[3], "loaded") == 0);
    const bool stalls = argc >= 2 && std::strcmp(argv[1], "--stalls") == 0;
    const bool switches = argc >= 2 && std::strcmp(argv[1], "--switches") == 0;
    const bool advanced = argc >= 2 && std::strcmp(argv[1], "--advanced") == 0;
    const bool loaded = argc >= 2 && std::strcmp(argv[1], "--loaded") == 0;
    const bool modes = argc >= 2 && std::strcmp(argv[1], "--modes") == 0;
    const bool floor = argc >= 2 && std::strcmp(argv[1], "--floor") == 0;
    const bool modal = loaded || switches || advanced || modes || stalls || floor;
    const int seconds = argc >= 2 + modal ? std::max(switches || stalls ? 1 : 5, std::atoi(argv[1 + modal])) : 60;
    const bool child_loaded = (switches || advanced) && argc >= 4 && std::strcmp(argv[3], "loaded") == 0;
    const char* only = std::getenv("TSN_BENCH_SERVER");  // "pipewire" or "pulse": that one alone
    const auto paths = sound_server_test::bench_paths();
    if (!paths) return 1;
    const std::string& self = paths->self;
    const std::string& scripts = paths->scripts;
    const std::string dir = run("mktemp -d /tmp/tsn-latency-bench.XXXXXX");
    std::printf("load average before: %s\n", run("cut -d' ' -f1-3 /proc/loadavg").c_str());

    std::vector<Row> rows;
    const char* pairs_text = std::getenv("TSN_BENCH_CPU_PAIRS");
    const int cpu_pairs = pairs_text ? std::max(0, std::atoi(pairs_text)) : 3;
    std::vector<CpuPairs> cpu;
    std::vector<std::string> reports;  // --loaded: one per server
    bool floor_missed = false;  // --floor: a goal
    struct Server {
        const char* script;
        const char* kind;
        const char* backend;
    };
    for (const Server& s : {Server{"pipewire-server", "PipeWire", "pipewire"}, Server{"audio-server", "PulseAudio", "pulse"}}) {
        if (only && std::string(only) != s.backend) continue;
        const std::string base = dir + "/" + s.backend;
        const std::string env = base + ".env";
        run("mkdir -p " + base);
        // The floor's speech is the microphone's only sound: the rig's own tone under it, which a
        // denoiser takes out, would dwarf the speech in the feed's recording and hide the delay.
        std::string mic;
        if (floor) {
            mic = base + "-silence.wav";
            run("sox -n -r 48000 -c 1 -b 16 " + mic + " trim 0 1");
        }
        const std::string exports =
            run((mic.empty() ? "" : "TSN_MIC_FILE=" + mic + " ") + scripts + "/" + s.script + " start " + base);
        if (exports.find("PULSE_SERVER") == std::string::npos) {
            std::printf("%s: the private server did not start; skipped\n", s.kind);
            continue;
        }
        std::FILE* f = std::fopen(env.c_str(), "w");
        std::fprintf(f, "%s\nexport TSN_AUDIO_BACKEND=%s\n", exports.c_str(), s.backend);
        std::fclose(f);
        if (stalls) {
            // Beside the stalls, as many of 1 ms: what the machine's own stalls do meanwhile.
            const std::string stall_ms = argc >= 4 ? std::to_string(std::max(1, std::atoi(argv[3]))) : "60";
            reports.push_back(std::string(s.kind) + ": the mic ring through stalls of the server's main thread\n" +
                              run("sh -c '. " + env + " && " + self + " --measure-stalls " + std::to_string(seconds) + " " +
                                  stall_ms + " && " + self + " --measure-stalls " + std::to_string(seconds) + " 1'"));
            run(scripts + "/" + s.script + " stop " + base);
            continue;
        }
        if (switches || advanced) {
            reports.push_back(std::string(s.kind) +
                              (switches ? ": holes on the cable at changes of the noise filter, a listener recording it "
                                          "throughout\n"
                                        : ": the mic ring with Advanced noise suppression\n") +
                              run("sh -c '. " + env + " && " + self +
                                  (switches ? " --measure-switches " : " --measure-advanced ") + std::to_string(seconds) +
                                  (child_loaded ? " loaded" : "") + "'"));
            run(scripts + "/" + s.script + " stop " + base);
            continue;
        }
        if (floor) {
            std::string report = std::string(s.kind) + ": ours (" +
                                 (s.backend == std::string("pipewire") ? "native PipeWire) and the loopback module at its default latency"
                                                                       : "PulseAudio) and the loopback module at latency_msec=20") +
                                 ", side by side\n";
            for (const char* mic : {"smooth", "bursty"}) {
                const std::string out = run("sh -c '. " + env + " && " + self + " --measure-floor " + std::to_string(seconds) +
                                            " " + mic + "'");
                report += out + "\n";
                if (out.find("goals met") == std::string::npos) floor_missed = true;
            }
            reports.push_back(report);
            run(scripts + "/" + s.script + " stop " + base);
            continue;
        }
        if (modes) {
            // Each noise suppression mode end to end, by the clicks and by speech, one after the other.
            std::string report = std::string(s.kind) + ":\n";
            for (const char* mode : {"off", "standard", "strong", "advanced"}) {
                for (const char* signal : {"clicks", "speech"}) {
                    const std::string mode_env = base + "-" + mode + "-" + signal + ".env";
                    run("sh -c 'cat " + env + " > " + mode_env + " && echo export TSN_BENCH_NOISE=" + mode +
                        " TSN_BENCH_SIGNAL=" + signal + " >> " + mode_env + "'");
                    const Row row = child(self, mode_env, "ours", seconds, mode);
                    char line[256];
                    if (!row.ok) std::snprintf(line, sizeof line, "  %-9s %-7s failed: %s\n", mode, signal, row.error.c_str());
                    else if (row.r.heard == 0) std::snprintf(line, sizeof line, "  %-9s %-7s none found (estimate %.1f ms)\n", mode, signal, row.r.estimate_ms);
                    else
                        std::snprintf(line, sizeof line, "  %-9s %-7s median %6.1f ms over %zu, the engine's estimate %.1f ms, dropouts %zu\n",
                                      mode, signal, row.r.median_ms, row.r.heard, row.r.estimate_ms, row.r.dropouts);
                    report += line;
                }
            }
            reports.push_back(report);
            run(scripts + "/" + s.script + " stop " + base);
            continue;
        }
        if (loaded) {
            reports.push_back(std::string(s.kind) + ": ours (" +
                              (s.backend == std::string("pipewire") ? "native PipeWire" : "PulseAudio") +
                              ") and the loopback module at latency_msec=20, side by side\n" +
                              run("sh -c '. " + env + " && " + self + " --measure-loaded " + std::to_string(seconds) + "'"));
            run(scripts + "/" + s.script + " stop " + base);
            continue;
        }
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
    if (modal) {
        if (modes) std::printf("\nmic -> cable by noise suppression mode, %d s each\n", seconds);
        for (const auto& report : reports) std::printf("\n%s\n", report.c_str());
        std::printf("load average after: %s\n", run("cut -d' ' -f1-3 /proc/loadavg").c_str());
        return floor_missed ? 1 : 0;
    }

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
        if (ours.ok && loopback.ok && loopback.r.server_cpu_percent > 0) {
            std::printf("server CPU ratio %s / its loopback: %.2f\n", ours.label.c_str(),
                        ours.r.server_cpu_percent / loopback.r.server_cpu_percent);
            // The module runs inside the server: its CPU is the server's.
            std::printf("CPU ratio %s (back end %.2f %% + server %.2f %%) / its loopback (module and server %.2f %%): %.2f\n",
                        ours.label.c_str(), ours.r.cpu_percent, ours.r.server_cpu_percent, loopback.r.server_cpu_percent,
                        (ours.r.cpu_percent + ours.r.server_cpu_percent) / loopback.r.server_cpu_percent);
        }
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
