// Pad trigger to cable: from "play_sound" sent to the dispatcher to the pad's first sample on the
// cable's monitor, beside the server's own player (paplay on PulseAudio, pw-play on PipeWire)
// playing the same file to the cable in the same run, presses of the two taking turns. Each
// server is private (scripts/audio-server, scripts/pipewire-server); mixing runs with noise
// suppression off and a silent microphone, through the real dispatcher and engine.
//
//   build/bench/audio/audio_pad_bench [presses per phase, default 50]
//
// The microphone plays silence. Per server, a quiet phase and one under `stress-ng --cpu <cores>`. Exits non-zero when ours'
// median is more than 2 ms above the player's in any phase. TSN_BENCH_SERVER=pipewire or pulse
// measures one server alone.
//
// Times are on the monotonic clock: the press is taken just before the command is dispatched (or
// the player is spawned), the first sample where the monitor's recorder places it.
#include "application/engine/state.hpp"
#include "sound/fixtures.hpp"
#include "sound_server/monitor_recorder.hpp"
#include "sound_server/server_support.hpp"
#include "support/command_rig.hpp"

#include <pulse/rtclock.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using sound_server_test::MonitorRecorder;
using sound_server_test::run;

constexpr float kOnset = 0.01f;  // the pad starts at 0.5 (the player) or its loudness-matched level (ours)
constexpr double kSearchUs = 300'000;   // a first sample later than this counts as missed
constexpr std::size_t kPadFrames = 4800;

// 100 ms of a 1 kHz cosine at 0.5: its very first sample stands out of the silent microphone.
void write_pad(const std::string& path) {
    std::vector<float> samples;
    for (std::size_t i = 0; i < kPadFrames; ++i) {
        const float v = 0.5f * static_cast<float>(std::cos(2.0 * M_PI * 1000.0 * i / 48000.0));
        samples.push_back(v);
        samples.push_back(v);
    }
    tsn::sound::testing::write_float_wav(path, 2, 48000, samples);
}

std::int64_t now_us() { return static_cast<std::int64_t>(pa_rtclock_now()); }

// Starts `argv` and answers its pid, or -1.
pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

struct Heard {
    double ms = 0;           // from the press to the first sample
    std::size_t frames = 0;  // from the first sample to the last before 1 ms of silence
};

// The pad heard after `press_us`: its first sample above the onset level and its length.
std::optional<Heard> heard_after(const MonitorRecorder::Track& t, std::int64_t press_us) {
    const std::size_t from = t.frame_at(static_cast<double>(press_us));
    for (std::size_t i = from; i < t.samples.size(); ++i) {
        const double at = t.time_us(i);
        if (at - static_cast<double>(press_us) > kSearchUs) break;
        if (std::abs(t.samples[i]) <= kOnset) continue;
        std::size_t last = i;
        for (std::size_t j = i; j < t.samples.size() && j - last < 48; ++j)
            if (std::abs(t.samples[j]) > kOnset / 10) last = j;
        return Heard{(at - static_cast<double>(press_us)) / 1000.0, last - i + 1};
    }
    return std::nullopt;
}

struct Figures {
    std::vector<double> ms;
    std::size_t missed = 0;
    std::size_t shortest = SIZE_MAX;  // frames of the shortest pad heard
    double at(double q) const {
        if (ms.empty()) return -1;
        auto v = ms;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
    }
};

void add(Figures& f, const std::optional<Heard>& heard) {
    if (!heard) {
        ++f.missed;
        return;
    }
    f.ms.push_back(heard->ms);
    f.shortest = std::min(f.shortest, heard->frames);
}

// One phase on the server the environment names: `presses` of ours and of the player in turn.
// Prints a line per path and answers whether ours is within 2 ms of the player's median.
bool measure(int presses, bool loaded) {
    const char* backend = std::getenv("TSN_AUDIO_BACKEND");
    const bool pipewire = backend && std::string(backend) == "pipewire";
    tsn::sound::testing::TempDir dir;
    const std::string pad = (dir.path() / "pad.wav").string();
    write_pad(pad);

    MonitorRecorder recorder({"cable_input.monitor"}, static_cast<std::size_t>(presses) + 60);
    if (!recorder.ok() || !recorder.wait_started()) {
        std::printf("the cable's recorder did not start\n");
        return false;
    }

    bench_rig::App app;
    app.state->settings.write([](tsn::records::AppSettings& s) {
        s.audio.input_device_id = "default";
        s.audio.output_device_id = "CABLE Input";
        s.audio.noise_suppression_enabled = false;
    });
    if (!bench_rig::call(app.dispatcher, "start_mixing", "{}").ok) {
        std::printf("mixing did not start\n");
        return false;
    }
    const std::string play = R"({"id":"pad","path":)" + tsn::json::Value(pad).dump() + "}";
    // The first play decodes into the cache, as a preload would have.
    if (bench_rig::call(app.dispatcher, "play_sound", play).json != "true") {
        std::printf("the first play failed\n");
        return false;
    }
    std::this_thread::sleep_for(1s);
    std::string hog;
    if (loaded) {
        hog = run("setsid stress-ng --cpu " + std::to_string(std::thread::hardware_concurrency()) +
                  " --timeout 900 >/dev/null 2>&1 & echo $!");
        std::this_thread::sleep_for(2s);
    }

    const std::vector<std::string> player =
        pipewire ? std::vector<std::string>{"pw-play", "--target=cable_input", pad}
                 : std::vector<std::string>{"paplay", "--device=cable_input", pad};
    std::vector<std::int64_t> ours_at, player_at;
    for (int i = 0; i < presses; ++i) {
        ours_at.push_back(now_us());
        if (bench_rig::call(app.dispatcher, "play_sound", play).json != "true") {
            std::printf("press %d failed\n", i);
            return false;
        }
        std::this_thread::sleep_for(400ms);
        player_at.push_back(now_us());
        const pid_t pid = spawn(player);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        std::this_thread::sleep_for(400ms);
    }
    if (!hog.empty()) run("kill -TERM -- -" + hog);
    const auto tracks = recorder.finish();
    bench_rig::call(app.dispatcher, "stop_mixing", "{}");

    Figures ours, theirs;
    for (auto at : ours_at) add(ours, heard_after(tracks[0], at));
    for (auto at : player_at) add(theirs, heard_after(tracks[0], at));
    const char* name = pipewire ? "pw-play" : "paplay";
    const char* phase = loaded ? "loaded" : "quiet";
    std::printf("  %-8s ours     median %6.2f ms  p90 %6.2f ms  max %6.2f ms  (%zu presses, %zu missed, shortest %zu "
                "frames)\n",
                phase, ours.at(0.5), ours.at(0.9), ours.at(1.0), ours.ms.size(), ours.missed, ours.shortest);
    std::printf("  %-8s %-8s median %6.2f ms  p90 %6.2f ms  max %6.2f ms  (%zu presses, %zu missed, shortest %zu "
                "frames)\n",
                phase, name, theirs.at(0.5), theirs.at(0.9), theirs.at(1.0), theirs.ms.size(), theirs.missed,
                theirs.shortest);
    // Every press heard whole (a start that went out too early would be cut), on PulseAudio: the
    // PipeWire server's monitor cuts the player's pads too (to 224-672 frames here), so the
    // lengths are not judged there.
    const bool whole = ours.missed == 0 && (pipewire || ours.shortest + 48 >= kPadFrames);
    if (!whole) std::printf("  %-8s ours lost pads or parts of them\n", phase);
    const bool met = whole && !theirs.ms.empty() && ours.at(0.5) <= theirs.at(0.5) + 2.0;
    std::printf("  %-8s ours %s the player's median + 2 ms (%.2f against %.2f)\n", phase,
                met ? "within" : "MISSES", ours.at(0.5), theirs.at(0.5) + 2.0);
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--measure") == 0) {
        const int presses = std::max(1, std::atoi(argv[2]));
        const bool quiet = measure(presses, false);
        const bool loaded = measure(presses, true);
        std::fflush(stdout);
        std::_Exit(quiet && loaded ? 0 : 3);
    }
    const int presses = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 50;
    const char* only = std::getenv("TSN_BENCH_SERVER");
    const auto paths = sound_server_test::bench_paths();
    if (!paths) return 1;
    const std::string& self = paths->self;
    const std::string& scripts = paths->scripts;
    const std::string dir = run("mktemp -d /tmp/tsn-pad-bench.XXXXXX");
    std::printf("pad trigger -> cable, %d presses each, load average before: %s\n", presses,
                run("cut -d' ' -f1-3 /proc/loadavg").c_str());
    struct Server {
        const char* script;
        const char* kind;
        const char* backend;
    };
    bool all_met = true;
    int measured = 0;
    for (const Server& s : {Server{"pipewire-server", "PipeWire", "pipewire"}, Server{"audio-server", "PulseAudio", "pulse"}}) {
        if (only && std::string(only) != s.backend) continue;
        const std::string base = dir + "/" + s.backend;
        run("mkdir -p " + base);
        // A silent microphone: the pad is all the cable carries.
        const std::string silence = base + "/silence.wav";
        run("sox -n -r 48000 -c 1 -b 16 " + silence + " trim 0 2");
        const std::string exports = run("TSN_MIC_FILE=" + silence + " " + scripts + "/" + s.script + " start " + base);
        if (exports.find("PULSE_SERVER") == std::string::npos) {
            std::printf("%s: the private server did not start; skipped\n", s.kind);
            all_met = false;
            continue;
        }
        const std::string env = base + ".env";
        if (std::FILE* f = std::fopen(env.c_str(), "w")) {
            std::fprintf(f, "%s\nexport TSN_AUDIO_BACKEND=%s\n", exports.c_str(), s.backend);
            std::fclose(f);
        }
        std::printf("%s:\n", s.kind);
        std::fflush(stdout);
        const int status =
            std::system(("sh -c '. " + env + " && " + self + " --measure " + std::to_string(presses) + "'").c_str());
        all_met = all_met && status == 0;
        ++measured;
        run(scripts + "/" + s.script + " stop " + base);
    }
    run("rm -rf " + dir);
    std::printf("load average after: %s\n", run("cut -d' ' -f1-3 /proc/loadavg").c_str());
    return all_met && measured > 0 ? 0 : 1;
}
