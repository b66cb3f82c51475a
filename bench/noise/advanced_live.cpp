// Advanced noise suppression live on the sound server: the benchmark record a first start stores,
// then a mixing session with Advanced on for SECONDS, with its fallback state, model misses and
// the CPU of the thread that runs the capture callback and of the model worker. Marks: the record
// "affordable", no fallback, no miss, capture plus worker under 15 % of one core.
//
//   eval "$(scripts/audio-server start DIR)"; advanced_live_bench [SECONDS, default 60] [--smoke]
//   (bench/noise/advanced-live sets that up with speech in pink noise as the microphone)
//
// With --smoke only what does not depend on the machine's speed is marked: the model runs on its
// worker beside the capture thread and the session falls back for no reason but slowness.
#include "application/engine/audio_streams.hpp"
#include "application/dsp/model_status.hpp"
#include "application/noise/noise_benchmark.hpp"
#include "application/engine/stream_session.hpp"
#include "audio_host/host/com.hpp"
#include "sound_server/server_support.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using sound_server_test::stat_cpu_seconds;
using tsn::records::NoiseSuppression;

struct ThreadCpu {
    std::string name;
    double seconds = 0;
};

// This process's threads by id.
std::map<int, ThreadCpu> thread_cpu() {
    std::map<int, ThreadCpu> out;
    DIR* d = opendir("/proc/self/task");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        ThreadCpu t;
        std::getline(std::ifstream(base + "/comm"), t.name);
        t.seconds = stat_cpu_seconds(base + "/stat");
        out[std::atoi(e->d_name)] = t;
    }
    closedir(d);
    return out;
}

// The threads that run the capture callback: the sound server's loop ("tsn-pulse" on PulseAudio,
// "tsn-pw-data" on PipeWire, where it also runs the other streams' turns, so the figure is an
// upper bound) or the stream's own thread; and the model worker. Names are cut to 15 characters.
bool is_capture_or_worker(const std::string& name) {
    return name == "tsn-pulse" || name == "tsn-pw-data" || name == "vexa_wasapi_in" || name == "tessarindo-deno";
}

struct Session {
    std::shared_ptr<tsn::engine::EngineShared> shared;
    std::unique_ptr<tsn::engine::StreamSession> streams;
};

// A mixing session from the default microphone to the cable, monitored on the speakers; none when
// a stream does not open.
std::optional<Session> open_session(NoiseSuppression mode) {
    Session s;
    s.shared = std::make_shared<tsn::engine::EngineShared>(nullptr, nullptr);
    s.streams = std::make_unique<tsn::engine::StreamSession>(s.shared, tsn::engine::host_stream_factory());
    tsn::engine::SessionConfig config;
    config.input_device = "default";
    config.output_device = "CABLE Input";
    config.monitoring_device = "Speakers";
    config.noise_suppression = mode;
    s.streams->set_config(config, tsn::engine::EngineInstant{});
    for (auto role : {tsn::engine::StreamRole::Input, tsn::engine::StreamRole::Output})
        if (!s.streams->is_open(role)) {
            std::printf("error: %s: %s\n", std::string(tsn::engine::role_name(role)).c_str(),
                        s.streams->slot(role).last_error.value_or("not open").c_str());
            return std::nullopt;
        }
    return s;
}

// CPU of the named threads between two readings, in % of one core over `wall` seconds.
double percent_of(const std::map<int, ThreadCpu>& before, const std::map<int, ThreadCpu>& after, double wall,
                  const std::string& name) {
    double sum = 0;
    for (const auto& [tid, t] : after) {
        if (t.name != name) continue;
        const auto b = before.find(tid);
        sum += 100.0 * (t.seconds - (b == before.end() ? 0.0 : b->second.seconds)) / wall;
    }
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    bool smoke = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--smoke") smoke = true;
        else seconds = std::max(1, std::atoi(argv[i]));
    }
    int missed = 0;
    auto mark = [&](bool ok, const std::string& what) {
        std::printf("%s %s\n", ok ? "met:   " : "MISSED:", what.c_str());
        if (!ok) ++missed;
    };

    if (smoke && !std::getenv("PULSE_SERVER")) {
        std::printf("skipped: no sound server\n");
        return 77;
    }
    const auto record = tsn::noise::spawn_benchmark_thread(NoiseSuppression::Advanced);
    std::printf("benchmark record: %s\n", tsn::noise::benchmark_log_text(record).c_str());
    if (smoke && tsn::records::is_failed_benchmark(record)) {
        std::printf("skipped: Advanced is not available in this build\n");
        return 77;
    }
    if (!smoke) mark(record.affordable, "the benchmark record is affordable");

    tsn::audio_host::ensure_com();
    auto opened = open_session(NoiseSuppression::Advanced);
    if (!opened) return 2;
    auto& shared = opened->shared;
    auto& session = opened->streams;
    const auto status = shared->stats->model_status().first;
    if (!status) {
        std::printf("error: the session publishes no model status\n");
        return 2;
    }

    std::this_thread::sleep_for(2s);  // the streams settle
    const auto frames0 = status->frames.load(), misses0 = status->misses.load(), model0 = status->model_frames.load();
    const auto busy0 = status->busy_us.load();
    const auto cpu0 = thread_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto cpu1 = thread_cpu();
    const auto frames = status->frames.load() - frames0, misses = status->misses.load() - misses0;
    const auto model_frames = status->model_frames.load() - model0;
    const auto busy = status->busy_us.load() - busy0;
    const auto reason = tsn::dsp::fallback_reason(*status);
    session->close_all();

    std::printf("\n%d s of Advanced on the microphone (%.1f s measured):\n", seconds, wall);
    std::printf("  frames %llu, model frames %llu, misses %llu, state %s\n", static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(model_frames), static_cast<unsigned long long>(misses),
                reason ? tsn::records::to_text(*reason).c_str() : "running");
    std::printf("  model %.0f us per frame on average, %llu us at most\n",
                static_cast<double>(busy) / static_cast<double>(std::max<std::uint64_t>(model_frames, 1)),
                static_cast<unsigned long long>(status->slowest_us.load()));
    double ours = 0, all = 0;
    std::printf("  CPU by thread, %% of one core:\n");
    for (const auto& [tid, t] : cpu1) {
        const auto before = cpu0.find(tid);
        const double percent = 100.0 * (t.seconds - (before == cpu0.end() ? 0.0 : before->second.seconds)) / wall;
        all += percent;
        if (percent < 0.05 && !is_capture_or_worker(t.name)) continue;
        std::printf("    %-16s %6.2f\n", t.name.c_str(), percent);
        if (is_capture_or_worker(t.name)) ours += percent;
    }
    std::printf("  capture (with the other streams' turns on the same thread) + model worker: %.2f %% of one core "
                "(the whole process: %.2f %%)\n\n", ours, all);

    // The same session in Standard for as long: what the stream thread costs without the model,
    // so that Advanced's own share shows beside the upper bound above.
    std::optional<double> own_share;
    if (!smoke) {
        std::this_thread::sleep_for(1s);  // the server lets go of the closed streams
        if (auto standard = open_session(NoiseSuppression::Standard)) {
            std::this_thread::sleep_for(2s);
            const auto s0 = thread_cpu();
            const auto u0 = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const double swall = std::chrono::duration<double>(std::chrono::steady_clock::now() - u0).count();
            const auto s1 = thread_cpu();
            standard->streams->close_all();
            double stream_adv = 0, stream_std = 0, worker = 0;
            for (const char* name : {"tsn-pulse", "tsn-pw-data", "vexa_wasapi_in"}) {
                stream_adv += percent_of(cpu0, cpu1, wall, name);
                stream_std += percent_of(s0, s1, swall, name);
            }
            worker = percent_of(cpu0, cpu1, wall, "tessarindo-deno");
            own_share = worker + stream_adv - stream_std;
            std::printf("  the same session in Standard for %.1f s: stream thread %.2f %% (Advanced: %.2f %%)\n", swall,
                        stream_std, stream_adv);
            std::printf("  Advanced's own share: model worker %.2f %% + %.2f %% more on the stream thread = %.2f %% of one "
                        "core\n\n", worker, stream_adv - stream_std, *own_share);
        }
    }

    const double expected = wall * 100.0;  // 10 ms frames
    if (smoke) {
        mark(frames > 0, "the capture path released model frames");
        mark(model0 > 0 || model_frames > 0, "the model ran on its worker");
        mark(!reason || *reason == tsn::records::NoiseFallbackReason::TooSlow, "the model loaded");
    } else {
        mark(frames > expected * 0.9, "the capture path released every frame (" + std::to_string(frames) +
                                          " of about " + std::to_string(static_cast<long>(expected)) + ")");
        mark(model_frames > expected * 0.9, "the model ran on every frame (" + std::to_string(model_frames) + ")");
        mark(!reason, "no fallback");
        mark(misses == 0, "no model misses (" + std::to_string(misses) + ")");
        char text[80];
        std::snprintf(text, sizeof text, "capture plus model worker under 15 %% of one core (%.2f %%)", ours);
        mark(ours < 15.0, text);
    }
    std::printf("%s\n", missed ? "marks missed" : "all marks met");
    return missed ? 1 : 0;
}
