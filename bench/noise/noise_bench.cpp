// The noise-suppression benchmark of every mode, as a first start on this machine runs it: each
// mode is asked for through a fresh benchmark store, and the stored records are printed. Then the
// cost of the noise filter per 480-sample frame in each mode ("budget": the fraction of the 10 ms
// a frame covers), with the stream set-up's configuration and the voice gate on.
//
//   noise_bench [--benchmark_filter=...]

#include "application/stores/durable_store.hpp"
#include "application/noise/noise_benchmark.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace tsn;
using records::NoiseSuppression;

constexpr std::size_t kFrame = 480;
// The position in this array is the benchmark argument: BM_NoiseFilter indexes it with
// state.range(0), so the range registered there must stay within the list.
constexpr NoiseSuppression kModes[] = {NoiseSuppression::Off, NoiseSuppression::Standard, NoiseSuppression::Strong,
                                       NoiseSuppression::Advanced, NoiseSuppression::Maximum};

// Works in a temporary directory of its own, so no earlier record can answer for a mode. When the
// directory can't be made it returns without output, and the timed benchmarks still run.
void measure_every_mode() {
    std::string tmpl = (fs::temp_directory_path() / "tsn-noise-bench.XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside the string itself, so the path is taken from it only
    // afterwards.
    if (!::mkdtemp(tmpl.data())) return;
    const fs::path dir = tmpl;
    auto registry = std::make_shared<stores::StoreRegistry>(dir);
    noise::NoiseBenchmarks cache([registry] { return registry; });

    fmt::print("Noise-suppression benchmark, one run per mode on a fresh store:\n");
    for (auto mode : kModes) {
        const auto start = std::chrono::steady_clock::now();
        const auto too_heavy = noise::benchmark_for_mode(cache, mode);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // Read after the benchmark call, which is what fills the fresh store.
        const auto stored = cache.stored(mode);
        fmt::print("  {:<9} {:<14} {}  ({:.1f} ms)\n", noise::benchmark_key(mode),
                   too_heavy ? "too heavy" : "may run",
                   stored ? noise::benchmark_log_text(*stored) : std::string("no model to measure"), ms);
    }
    std::ifstream in(dir / noise::kNoiseBenchmarksFile);
    std::stringstream file;
    file << in.rdbuf();
    fmt::print("Stored in {}:\n{}\n\n", noise::kNoiseBenchmarksFile, file.str());
    fs::remove_all(dir);
}

// Synthesized on the first call and then shared, so each filter run gets the same samples.
// run_filter calls it before its clock starts.
const std::vector<float>& input() {
    static const std::vector<float> x = noise::synthesize_benchmark_signal(noise::kBenchmarkSeed, 0,
                                                                                  noise::kBenchmarkSamples);
    return x;
}

// Copies its input: the cost of the model path around a model that costs nothing.
struct PassThrough final : dsp::ModelDenoiser {
    void process(std::span<const float, kFrame> in, std::span<float, kFrame> out) override {
        std::copy(in.begin(), in.end(), out.begin());
    }
};

// One iteration is one frame: old output is cleared, finished model output is drained, then kFrame
// samples go in one at a time. The filter is constructed before the clock starts, so its
// construction isn't counted.
void run_filter(benchmark::State& state, NoiseSuppression mode, const dsp::ModelFactory& models, bool worker) {
    dsp::NoiseFilterConfig config;
    config.mode = static_cast<std::uint8_t>(mode);
    config.gate_enabled = 1;
    config.use_worker = worker ? 1 : 0;
    dsp::NoiseFilter filter(config, models);
    const auto& x = input();
    // A partial frame at the end is dropped. The signal must hold at least one whole frame,
    // because this count is the divisor of the wrap-around below.
    const std::size_t frames = x.size() / kFrame;
    std::size_t f = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        filter.clear_output();
        benchmark::DoNotOptimize(filter.drain_model_output(dsp::NoiseFilter::Clock::now()).size());
        for (std::size_t i = 0; i < kFrame; ++i) benchmark::DoNotOptimize(filter.process_sample(x[f * kFrame + i]).size());
        f = (f + 1) % frames;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Wall time over the audio time processed: 1000 iterations cover 10 s, so a loop of 0.5 s
    // gives 0.05. Above 1 the loop is slower than real time.
    state.counters["budget"] = seconds / (static_cast<double>(state.iterations()) * 0.010);
    state.SetLabel(fmt::format("runs as {}", filter.kind() == dsp::StageKind::Model ? "model" : "no model"));
}

void BM_NoiseFilter(benchmark::State& state) {
    run_filter(state, kModes[state.range(0)], dsp::build_model_denoiser, true);
}
BENCHMARK(BM_NoiseFilter)->DenseRange(0, 4)->ArgName("mode");

const dsp::ModelFactory pass_through = [](NoiseSuppression, const dsp::ModelParameters&) -> dsp::ModelBuild {
    return std::unique_ptr<dsp::ModelDenoiser>(std::make_unique<PassThrough>());
};

void BM_NoiseFilterModelPathInline(benchmark::State& state) {
    run_filter(state, NoiseSuppression::Maximum, pass_through, false);
}
BENCHMARK(BM_NoiseFilterModelPathInline);

// Differs from the inline variant only in use_worker, so comparing the two figures shows what the
// worker changes for the calling thread.
void BM_NoiseFilterModelPathOnWorker(benchmark::State& state) {
    run_filter(state, NoiseSuppression::Maximum, pass_through, true);
}
BENCHMARK(BM_NoiseFilterModelPathOnWorker);

}  // namespace

int main(int argc, char** argv) {
    // Runs before the flags are read, so --benchmark_filter limits the timed benchmarks but not
    // this part.
    measure_every_mode();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
