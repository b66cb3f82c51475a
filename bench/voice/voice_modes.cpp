// The noise-suppression modes on files, for the quality and cost comparison of bench/voice/run.
//   voice_modes process standard|strong IN.f32 OUT.f32   the mode's noise filter (no gate) over IN
//   voice_modes time standard|strong IN.f32 FRAMES       µs per 480-sample frame of the denoiser alone
// Files are mono 48000 Hz float samples in ±1.
#include "application/dsp/noise_filter.hpp"
#include "application/dsp/rnnoise.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace tsn;
constexpr std::size_t kFrame = 480;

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
    dsp::NoiseFilter filter(c);
    if (mode == records::NoiseSuppression::Strong && filter.kind() != dsp::StageKind::Strong) {
        std::fprintf(stderr, "voice_modes: Strong did not load\n");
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: voice_modes process|time standard|strong IN.f32 OUT.f32|FRAMES\n");
        return 2;
    }
    const std::string what = argv[1], mode = argv[2];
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
