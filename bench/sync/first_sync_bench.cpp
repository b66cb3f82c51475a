// The first sync of 300 and of 3,000 sounds through the loopback cloud service: one machine pushes
// its library, a second one pulls it. For each: seconds, milliseconds and bytes written to disk
// per sound (the back end's own writes: state, journal, library, fetched files), and the ratio of
// the per-sound time at the larger size to that at the smaller one (linear: close to 1). Each sound
// is a 2 KB file; a pulled sound's bytes include its fetched file.
// Usage: first_sync_bench [small large]
#include "cloud_service/machine_driver.hpp"
#include "cloud_service/service.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

using cloud_service::MachineDriver;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Bytes the process sent to storage ("write_bytes" of /proc/PID/io): files only, no sockets or
// pipes.
std::uint64_t written(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value)
        if (key == "write_bytes:") return value;
    return 0;
}

struct Figure {
    double seconds = 0;
    double bytes_per_sound = 0;
};

void library(MachineDriver& m, int n) {
    Json sounds = Json::object();
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < n; ++i) {
        const std::string id = "sound-" + std::to_string(i);
        sounds[id] = Json{{"id", id}, {"name", "Sound number " + std::to_string(i)}, {"addedAt", 1700000000000 + i},
                          {"volume", 0.8}, {"speed", 1.0}, {"folderIds", Json::array()}};
        files.emplace_back(id, "RIFF" + std::to_string(i) + std::string(2048, static_cast<char>('a' + i % 26)));
    }
    m.write_library(sounds, files);
}

std::pair<Figure, Figure> first_sync(int n) {
    cloud_service::Service service;
    MachineDriver pusher("push", service.api_base(), TSN_SYNC_MACHINE);
    MachineDriver puller("pull", service.api_base(), TSN_SYNC_MACHINE);
    library(pusher, n);
    const auto run = [&](MachineDriver& m) {
        m.start();
        service.next_sign_in(1);
        m.value_of("machine_sign_in");
        m.value_of("sync_now");  // the cycles of the start and the sign-in, before measuring
        m.wait_state("disabled", 0);
        const std::uint64_t before = written(m.pid());
        const auto from = m.line_count();
        const auto start = Clock::now();
        m.value_of("sync_set_enabled", {{"enabled", true}});
        const Json state = m.wait_cycle(from, std::chrono::seconds(1800));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (state["phase"] != "idle") std::fprintf(stderr, "the cycle ended %s\n", state.dump().c_str());
        const std::uint64_t bytes = written(m.pid()) - before;
        m.stop();
        return Figure{seconds, static_cast<double>(bytes) / n};
    };
    const Figure push = run(pusher);
    const Figure pull = run(puller);
    return {push, pull};
}

}  // namespace

int main(int argc, char** argv) {
    const int small = argc > 2 ? std::atoi(argv[1]) : 300;
    const int large = argc > 2 ? std::atoi(argv[2]) : 3000;
    const auto a = first_sync(small);
    const auto b = first_sync(large);
    const auto line = [](const char* what, int n, const Figure& f) {
        std::printf("%-5s %5d sounds  %8.2f s  %7.2f ms/sound  %9.0f bytes written/sound\n", what, n, f.seconds,
                    1000 * f.seconds / n, f.bytes_per_sound);
    };
    line("push", small, a.first);
    line("push", large, b.first);
    line("pull", small, a.second);
    line("pull", large, b.second);
    const auto ratio = [&](const Figure& s, const Figure& l) { return (l.seconds / large) / (s.seconds / small); };
    std::printf("per-sound time %d vs %d: push %.2fx, pull %.2fx (linear: 1.0, target at most 1.3)\n", large, small,
                ratio(a.first, b.first), ratio(a.second, b.second));
    return 0;
}
