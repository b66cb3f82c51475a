// Cost of our DeepFilterNet3 runtime per 10 ms frame on one pinned core: the golden clip
// (golden/input.wav beside the built-in weights) fed frame by frame, several rounds back to back
// in one instance, each frame timed alone, in wall time and in the thread's CPU time (which leaves
// out the time other processes held the core). Prints one JSON line:
//   {"isa":"avx2","core":7,"frames":3000,"mean_us":…,"p99_us":…,"worst_us":…,"cpu_mean_us":…,"cpu_p99_us":…}
//
// With --gap-ms N the thread sleeps N ms before each frame, as the model worker waits for the next
// frame live, so each frame starts with whatever the rest of the machine left in the caches.
//
//   deep_filter_timing [--core N] [--rounds N] [--generic] [--input clip.wav] [--gap-ms N]

#include "application/dsp/deep_filter_net.hpp"
#include "application/sound/wav.hpp"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tsn;

std::vector<float> read_clip(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    std::vector<float> samples;
    const auto h = sound::read_wav_header(f);
    if (h && h->channels == 1 && h->sample_rate == 48000 && h->sample_format == sound::WavSampleFormat::Float &&
        h->bits_per_sample == 32 && std::fseek(f, static_cast<long>(h->data_offset), SEEK_SET) == 0) {
        samples.resize(h->data_samples);
        samples.resize(std::fread(samples.data(), sizeof(float), samples.size(), f));
    }
    std::fclose(f);
    return samples;
}

double thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

struct Figures {
    double mean = 0.0, p99 = 0.0, worst = 0.0;
};

Figures figures(std::vector<double> us) {
    double sum = 0.0;
    for (double v : us) sum += v;
    std::sort(us.begin(), us.end());
    return {sum / static_cast<double>(us.size()), us[std::min(us.size() - 1, us.size() * 99 / 100)], us.back()};
}

}  // namespace

int main(int argc, char** argv) {
    int core = -1;
    int rounds = 10;
    bool generic = false;
    int gap_ms = 0;
    std::string input;
#ifdef TSN_DEEPFILTER_GOLDEN_DIR
    input = TSN_DEEPFILTER_GOLDEN_DIR "/input.wav";
#endif
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--core" && i + 1 < argc) core = std::atoi(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--generic") generic = true;
        else if (a == "--input" && i + 1 < argc) input = argv[++i];
        else if (a == "--gap-ms" && i + 1 < argc) gap_ms = std::max(0, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--core N] [--rounds N] [--generic] [--input clip.wav] [--gap-ms N]\n",
                         argv[0]);
            return 2;
        }
    }
    if (core < 0) core = sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        std::fprintf(stderr, "cannot pin to core %d: %s\n", core, std::strerror(errno));
        return 1;
    }

    const auto files = dsp::built_in_deep_filter_files();
    if (!files) {
        std::fprintf(stderr, "this build has no DeepFilterNet3 weights\n");
        return 1;
    }
    const std::vector<float> clip = read_clip(input);
    const std::size_t frames = clip.size() / dsp::kDfnHop;
    if (frames == 0) {
        std::fprintf(stderr, "cannot read a 48000 Hz mono float WAV from '%s'\n", input.c_str());
        return 1;
    }
    auto model = dsp::load_deep_filter_model(*files);
    if (!model) {
        std::fprintf(stderr, "%s\n", model.error().c_str());
        return 1;
    }
    auto net = dsp::DeepFilterNet3::create(*model, dsp::DeepFilterParams{.filter_max_threshold_db = 30.0f},
                                           generic ? std::optional(dsp::kernels::Isa::Generic) : std::nullopt);
    if (!net) {
        std::fprintf(stderr, "%s\n", net.error().c_str());
        return 1;
    }

    std::vector<float> out(dsp::kDfnHop);
    std::vector<double> us, cpu;
    us.reserve(frames * static_cast<std::size_t>(rounds));
    cpu.reserve(us.capacity());
    for (int r = -1; r < rounds; ++r)  // round -1 warms the caches and is not counted
        for (std::size_t f = 0; f < frames; ++f) {
            if (gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
            const double cpu_start = thread_cpu_us();
            const auto start = std::chrono::steady_clock::now();
            (void)(*net)->process(std::span(clip).subspan(f * dsp::kDfnHop, dsp::kDfnHop), out);
            const auto end = std::chrono::steady_clock::now();
            const double cpu_end = thread_cpu_us();
            if (r < 0) continue;
            us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
            cpu.push_back(cpu_end - cpu_start);
        }
    const Figures wall = figures(us), own = figures(cpu);
    std::printf("{\"isa\":\"%s\",\"core\":%d,\"gap_ms\":%d,\"frames\":%zu,\"mean_us\":%.1f,\"p99_us\":%.1f,\"worst_us\":%.1f,"
                "\"cpu_mean_us\":%.1f,\"cpu_p99_us\":%.1f}\n",
                dsp::kernels::isa_name((*net)->isa()), core, gap_ms, us.size(), wall.mean, wall.p99, wall.worst, own.mean, own.p99);
    return 0;
}
