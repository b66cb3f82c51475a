// The noise-suppression modes on files, for the quality and cost comparison of bench/voice/run.
//   voice_modes process standard|strong|advanced IN.f32 OUT.f32
//                                   the mode's noise filter (no gate; a model inline) over IN
//   voice_modes time standard|strong IN.f32 FRAMES       µs per 480-sample frame of the denoiser alone
//   voice_modes frames advanced IN.f32 PASSES CORE [PERIOD_US|flushed]
//                                   each frame of Advanced's denoiser timed on one pinned core over
//                                   PASSES passes of IN, in wall time and in the thread's CPU time
//                                   (which leaves out what other processes took of the core):
//                                   "mean p99 worst frames cpu_mean cpu_p99" in µs; back to back,
//                                   with PERIOD_US one frame per period as the model worker runs live,
//                                   or "flushed": back to back with 64 MiB read (untimed) before each
//                                   frame, so that each starts with none of its data in any cache
//   voice_modes benchmark advanced  the app's noise-suppression benchmark of Advanced (one frame per
//                                   10 ms): "mean p99 worst" in µs as it stores them
// Files are mono 48000 Hz float samples in ±1.
#include "application/dsp/noise_filter.hpp"
#include "application/dsp/rnnoise.hpp"
#include "application/noise/noise_benchmark.hpp"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tsn;
constexpr std::size_t kFrame = 480;

double thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Mean, nearest-rank 99th percentile and worst.
std::array<double, 3> summary(std::vector<double> us) {
    double sum = 0;
    for (double v : us) sum += v;
    std::sort(us.begin(), us.end());
    const std::size_t p99 = std::min(us.size() - 1, (us.size() * 99 + 99) / 100 - 1);
    return {sum / static_cast<double>(us.size()), us[p99], us.back()};
}

std::vector<float> read_f32(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> x(bytes.size() / 4);
    std::memcpy(x.data(), bytes.data(), x.size() * 4);
    return x;
}

int process(records::NoiseSuppression mode, const char* in_path, const char* out_path) {
    const auto x = read_f32(in_path);
    dsp::NoiseFilterConfig c;
    c.mode = static_cast<std::uint8_t>(mode);
    c.gate_enabled = 0;
    c.silero_wanted = 0;
    c.use_worker = 0;  // a model runs inline, so that every frame is its own
    dsp::NoiseFilter filter(c);
    if ((mode == records::NoiseSuppression::Strong && filter.kind() != dsp::StageKind::Strong) ||
        (mode == records::NoiseSuppression::Advanced && filter.kind() != dsp::StageKind::Model)) {
        std::fprintf(stderr, "voice_modes: %s did not load\n", std::string(dsp::mode_log_name(mode)).c_str());
        return 1;
    }
    std::vector<float> out;
    out.reserve(x.size());
    for (float s : x) {
        const auto ready = filter.process_sample(s);
        out.insert(out.end(), ready.begin(), ready.end());
    }
    std::ofstream o(out_path, std::ios::binary);
    o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size() * 4));
    return o ? 0 : 1;
}

template <class Create, class Process, class Destroy>
double time_frames(const std::vector<float>& x, long frames, Create create, Process run, Destroy destroy) {
    auto* st = create();
    if (!st) return -1.0;
    const std::size_t count = x.size() / kFrame;
    std::vector<float> in(kFrame), out(kFrame);
    const auto go = [&](long n, long start) {
        for (long f = 0; f < n; ++f) {
            const std::size_t at = static_cast<std::size_t>(start + f) % count * kFrame;
            for (std::size_t i = 0; i < kFrame; ++i) in[i] = x[at + i] * 32768.0f;
            run(st, out.data(), in.data());
        }
    };
    go(100, 0);
    const auto t0 = std::chrono::steady_clock::now();
    go(frames, 100);
    const auto t1 = std::chrono::steady_clock::now();
    destroy(st);
    return std::chrono::duration<double, std::micro>(t1 - t0).count() / static_cast<double>(frames);
}

// Advanced's denoiser, built as the noise filter builds it, frame by frame on one core: back to
// back, one frame every `period_us`, or back to back with the caches flushed before each frame.
int time_advanced(const char* in_path, long passes, int core, long period_us, bool flushed) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        std::perror("voice_modes: sched_setaffinity");
        return 1;
    }
    auto model = dsp::build_model_denoiser(records::NoiseSuppression::Advanced, dsp::model_parameters({}));
    if (!model) {
        std::fprintf(stderr, "voice_modes: Advanced did not load: %s\n", model.error().c_str());
        return 1;
    }
    const auto x = read_f32(in_path);
    const std::size_t count = x.size() / kFrame;
    if (count == 0 || passes <= 0) return 2;
    std::array<float, kFrame> out{};
    std::vector<double> us, cpu;
    us.reserve(count * static_cast<std::size_t>(passes));
    cpu.reserve(us.capacity());
    // Larger than the last-level cache; one read per cache line.
    std::vector<std::uint8_t> flush(flushed ? std::size_t{64} << 20 : 0, 1);
    auto due = std::chrono::steady_clock::now();
    for (long pass = 0; pass <= passes; ++pass)  // pass 0 warms up
        for (std::size_t f = 0; f < count; ++f) {
            if (period_us > 0) {
                due = std::max(due + std::chrono::microseconds(period_us), std::chrono::steady_clock::now());
                std::this_thread::sleep_until(due);
            }
            if (flushed) {
                std::uint8_t sum = 0;
                for (std::size_t i = 0; i < flush.size(); i += 64) sum = static_cast<std::uint8_t>(sum + flush[i]);
                asm volatile("" : : "r"(sum));  // the reads are kept
            }
            const std::span<const float, kFrame> frame(x.data() + f * kFrame, kFrame);
            const double c0 = thread_cpu_us();
            const auto t0 = std::chrono::steady_clock::now();
            (*model)->process(frame, out);
            const auto t1 = std::chrono::steady_clock::now();
            const double c1 = thread_cpu_us();
            if (pass == 0) continue;
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            cpu.push_back(c1 - c0);
        }
    const auto wall = summary(us), own = summary(cpu);
    std::printf("%.1f %.1f %.1f %zu %.1f %.1f\n", wall[0], wall[1], wall[2], us.size(), own[0], own[1]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 6 || argc == 7) && std::string(argv[1]) == "frames" && std::string(argv[2]) == "advanced") {
        const bool flushed = argc == 7 && std::string(argv[6]) == "flushed";
        return time_advanced(argv[3], std::stol(argv[4]), std::stoi(argv[5]), argc == 7 && !flushed ? std::stol(argv[6]) : 0,
                             flushed);
    }
    if (argc == 3 && std::string(argv[1]) == "benchmark" && std::string(argv[2]) == "advanced") {
        const auto b = noise::run_noise_benchmark(records::NoiseSuppression::Advanced);
        if (records::is_failed_benchmark(b)) return 1;
        std::printf("%u %u %u\n", b.mean_us, b.p99_us, b.worst_us);
        return 0;
    }
    if (argc != 5) {
        std::fprintf(stderr, "usage: voice_modes process|time standard|strong|advanced IN.f32 OUT.f32|FRAMES\n"
                             "       voice_modes frames advanced IN.f32 PASSES CORE [PERIOD_US|flushed]\n"
                             "       voice_modes benchmark advanced\n");
        return 2;
    }
    const std::string what = argv[1], mode = argv[2];
    if (what == "process" && mode == "advanced") return process(records::NoiseSuppression::Advanced, argv[3], argv[4]);
    const bool strong = mode == "strong";
    if (!strong && mode != "standard") return 2;
    if (what == "process")
        return process(strong ? records::NoiseSuppression::Strong : records::NoiseSuppression::Standard, argv[3], argv[4]);
    if (what != "time") return 2;
    const auto x = read_f32(argv[3]);
    const long frames = std::stol(argv[4]);
    if (x.size() < kFrame || frames <= 0) return 2;
    const double us = strong ? time_frames(x, frames, dsp::rnnoise2::rnnoise_create, dsp::rnnoise2::rnnoise_process_frame,
                                           dsp::rnnoise2::rnnoise_destroy)
                             : time_frames(x, frames, dsp::rnnoise1::rnnoise_create, dsp::rnnoise1::rnnoise_process_frame,
                                           dsp::rnnoise1::rnnoise_destroy);
    if (us < 0) return 1;
    std::printf("%.1f\n", us);
    return 0;
}
