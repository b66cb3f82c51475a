// Cost of the voice stages per 480-sample frame at 48000 Hz. Each benchmark reports the time of
// one frame and, as "budget", that time as a fraction of the frame's 10 ms. The input is a voiced
// tone in room noise; frames run back to back, as in a stream.

#include "application/dsp/echo_canceller.hpp"
#include "application/dsp/rnnoise.hpp"
#include "application/dsp/standard_denoiser.hpp"
#include "application/dsp/voice_gate.hpp"
#include "application/dsp/voice_opinion.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace {

using namespace tsn::dsp;

constexpr std::size_t kFrame = 480;
constexpr std::size_t kFrames = 500;  // 5 s of input, cycled
constexpr double kFrameSeconds = 0.010;

// Built on the first call and shared by the benchmarks; the fixed seed gives the same samples in
// each run.
const std::vector<float>& input() {
    static const std::vector<float> x = [] {
        std::vector<float> v(kFrames * kFrame);
        std::uint32_t seed = 7;
        for (std::size_t i = 0; i < v.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            const double t = static_cast<double>(i) / 48000.0;
            // The 3 Hz swell moves the 180 Hz tone's peak between 0.04 and 0.2. Five seconds hold
            // 15 and 900 whole cycles, so the tone does not jump where the input starts over.
            const double voice = 0.2 * std::sin(2 * std::numbers::pi * 180 * t) * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3 * t));
            // The upper 24 bits of the seed over 2^24 give 0 up to just under 1, so the noise
            // stays within ±0.005.
            v[i] = static_cast<float>(voice + 0.01 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5));
        }
        return v;
    }();
    return x;
}

// Runs `frame(in, f)` once per iteration over successive input frames.
template <class Frame>
void per_frame(benchmark::State& state, Frame&& frame) {
    // Fetched before the clock starts, or the first benchmark would pay for building the input.
    const auto& x = input();
    std::size_t f = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        frame(x.data() + f * kFrame, f);
        f = (f + 1) % kFrames;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Time spent over audio time: 2 s for 1000 frames, which carry 10 s of sound, gives 0.2. Above
    // 1 the stage would fall behind a live stream.
    state.counters["budget"] = seconds / (static_cast<double>(state.iterations()) * kFrameSeconds);
}

void BM_SileroVoiceProbability(benchmark::State& state) {
    SileroVad vad = SileroVad::from_embedded();
    per_frame(state, [&](const float* in, std::size_t) { benchmark::DoNotOptimize(vad.voice_probability({in, kFrame})); });
}
BENCHMARK(BM_SileroVoiceProbability);

void BM_SileroStep(benchmark::State& state) {
    SileroVad vad = SileroVad::from_embedded();
    per_frame(state, [&](const float* in, std::size_t) {
        benchmark::DoNotOptimize(vad.step(std::span<const float, 512>(in, 512)));
    });
}
BENCHMARK(BM_SileroStep);

void BM_EchoCanceller(benchmark::State& state) {
    EchoCanceller aec(0.03f, true);
    std::vector<float> frame(kFrame);
    const auto& x = input();
    per_frame(state, [&](const float* in, std::size_t f) {
        // The far end runs 7 frames ahead of the microphone, so what is played at frame 0 comes
        // back at half strength at frame 7, a 70 ms echo. The lead wraps too: frame 495 takes
        // far-end frame 2.
        aec.push_far_end({x.data() + ((f + 7) % kFrames) * kFrame, kFrame});
        for (std::size_t i = 0; i < kFrame; ++i) frame[i] = 0.5f * in[i];
        aec.process_frame(frame);
        benchmark::DoNotOptimize(frame.data());
    });
}
BENCHMARK(BM_EchoCanceller);

void BM_StandardDenoiser(benchmark::State& state) {
    auto d = StandardDenoiser::create();
    std::vector<float> scaled(kFrame), out(kFrame);
    per_frame(state, [&](const float* in, std::size_t) {
        // Brings ±1 samples to the 16-bit range, 0.2 to 6553.6. This loop is part of the measured
        // time.
        for (std::size_t i = 0; i < kFrame; ++i) scaled[i] = in[i] * 32768.0f;
        benchmark::DoNotOptimize(d->process(std::span<float, kFrame>(out), std::span<const float, kFrame>(scaled)));
    });
}
BENCHMARK(BM_StandardDenoiser);

void BM_StrongDenoiser(benchmark::State& state) {
    // A plain handle that must be destroyed by hand; this is done after the timed loop, so neither
    // end counts.
    auto* st = rnnoise2::rnnoise_create();
    std::vector<float> scaled(kFrame), out(kFrame);
    per_frame(state, [&](const float* in, std::size_t) {
        for (std::size_t i = 0; i < kFrame; ++i) scaled[i] = in[i] * 32768.0f;
        benchmark::DoNotOptimize(rnnoise2::rnnoise_process_frame(st, out.data(), scaled.data()));
    });
    rnnoise2::rnnoise_destroy(st);
}
BENCHMARK(BM_StrongDenoiser);

void BM_VoiceGate(benchmark::State& state) {
    VoiceGate gate({}, 2);
    std::vector<float> detector(kFrame), frame(kFrame);
    per_frame(state, [&](const float* in, std::size_t) {
        for (std::size_t i = 0; i < kFrame; ++i) detector[i] = in[i] * 32768.0f;
        // The frame stays in ±1, unlike the detector's copy, and is refilled each time so that one
        // iteration's output is not the next one's input.
        std::copy_n(in, kFrame, frame.begin());
        gate.process(detector, 0.5f, 1, 0.5f, frame);
        benchmark::DoNotOptimize(frame.data());
    });
}
BENCHMARK(BM_VoiceGate);

}  // namespace

BENCHMARK_MAIN();
