#pragma once
// Whether this machine can run a neural noise-suppression mode in real time, and the results kept
// across runs in "noise-benchmarks.json" (key "benchmarks").
//
//   auto cache = noise_benchmarks(app);                          // the process's cache
//   if (auto too_heavy = benchmark_for_mode(*cache, mode)) ...   // measured now if never measured
//   cache->update(mode);                                         // forget a mode after a fallback
//
// A run times 200 frames (after 20 warm-up frames) of a fixed voice-like signal through the
// mode's denoiser on the "tessarindo-denoise-benchmark" thread, at "Pro Audio" priority, one frame
// per 10 ms as the model worker gets them live: each frame meets the caches the rest of the
// machine left, so the figures are what the mode costs when it runs, and the real-time thread
// sleeps between frames (the kernel kills a process whose real-time thread runs past its
// RLIMIT_RTTIME without blocking). A mode is affordable with a mean of at most 4 ms and a 99th
// percentile of at most 8 ms per 10 ms frame.
// A denoiser that does not load gives the failed record (not affordable, times 4294967295). That
// record says something about the build that stored it, not about the machine: one read from the
// file counts as not measured until this process has measured the mode once, so a build that
// gained the model measures it instead of refusing it.
//
// The cache loads the file on first use and is written after every change, never under its own
// lock. Saves are ordered: a copy older than one already written is not written, so two changes
// close together cannot leave the older one on disk.

#include "application/dsp/noise_filter.hpp"
#include "records/benchmarks.hpp"
#include "records/modes.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tsn::lib {
class AppHandle;
}

namespace tsn::stores {
class StoreRegistry;
}

namespace tsn::noise {

inline constexpr const char* kNoiseBenchmarksFile = "noise-benchmarks.json";
inline constexpr const char* kNoiseBenchmarksKey = "benchmarks";
inline constexpr std::uint32_t kBenchmarkSeed = 0x12345678;
inline constexpr std::size_t kBenchmarkSamples = 105600;  // 2.2 s at 48000 Hz
inline constexpr std::size_t kBenchmarkWarmUpFrames = 20;
inline constexpr std::chrono::microseconds kBenchmarkPeriod{10'000};  // one frame per period

// The test signal for the sample indices first..first+count: a 140 Hz tone with twelve harmonics
// under a 4 Hz half-wave envelope, plus low xorshift noise started from `seed`.
std::vector<float> synthesize_benchmark_signal(std::uint32_t seed, std::uint64_t first, std::size_t count);

// The denoiser of a model mode, built as the noise filter builds it.
dsp::ModelBuild build_benchmark_denoiser(records::NoiseSuppression mode,
                                         const dsp::ModelFactory& models = dsp::build_model_denoiser);

// The benchmark on the calling thread, a frame every `period` (tests shorten it).
records::Benchmark run_noise_benchmark(records::NoiseSuppression mode,
                                       const dsp::ModelFactory& models = dsp::build_model_denoiser,
                                       std::chrono::microseconds period = kBenchmarkPeriod);

// The benchmark on its own thread, waited for; the failed record when the thread cannot start or
// fails. Logs "Noise suppression benchmark".
records::Benchmark spawn_benchmark_thread(records::NoiseSuppression mode,
                                          const dsp::ModelFactory& models = dsp::build_model_denoiser,
                                          std::chrono::microseconds period = kBenchmarkPeriod);

enum class BenchmarkVerdict : std::uint8_t { NotAffordable, Affordable, NotMeasured };

// "off", "standard", "strong", "advanced", "maximum".
std::string_view benchmark_key(records::NoiseSuppression mode);

// "Benchmark { affordable: false, mean_us: 1, p99_us: 2, worst_us: 3 }"
std::string benchmark_log_text(const records::Benchmark& b);

// A copy of the whole cache, numbered by the change it follows.
struct BenchmarksCopy {
    records::Benchmarks value;
    std::uint64_t generation = 0;
};

class NoiseBenchmarks {
public:
    using FindRegistry = std::function<std::shared_ptr<stores::StoreRegistry>()>;

    // `find_registry` answers the store registry, or null while there is none.
    explicit NoiseBenchmarks(FindRegistry find_registry);

    // Affordable for the modes without a model; else the stored record's flag, or NotMeasured (also
    // for a failed record from the file that this process has not measured again).
    BenchmarkVerdict verdict(records::NoiseSuppression mode);
    std::optional<records::Benchmark> stored(records::NoiseSuppression mode);
    // Keeps the result (version 1 from now on) and answers a copy to save; a result equal to the
    // stored one answers the copy already saved or pending.
    BenchmarksCopy record(records::NoiseSuppression mode, const records::Benchmark& benchmark);
    // Forgets a mode's result and saves the file, so the mode is measured again when next asked for.
    void update(records::NoiseSuppression mode);
    // The results by mode name.
    std::map<std::string, records::Benchmark> snapshot();

    // Writes the copy under "benchmarks" in "noise-benchmarks.json"; a failure is only logged
    // ("Could not save the noise suppression benchmarks"). A copy older than the last one written
    // is skipped.
    void save(const BenchmarksCopy& copy);

private:
    void load_locked();
    BenchmarksCopy copy_locked() const { return {value_, generation_}; }

    FindRegistry find_registry_;
    std::mutex mu_;
    bool loaded_ = false;
    records::Benchmarks value_;
    std::set<std::string> unconfirmed_;  // failed records read from the file, not measured since
    std::uint64_t generation_ = 0;

    std::mutex save_mu_;
    std::uint64_t saved_generation_ = 0;
};

// The process's cache, kept among the application's managed states and made on first use.
std::shared_ptr<NoiseBenchmarks> noise_benchmarks(const lib::AppHandle& app);

// May this machine run the mode? The stored record when the mode is measured and not affordable,
// else none. A mode never measured is measured first (on the calling thread's wait for the
// benchmark thread), recorded and saved. Callers run it off the command thread.
std::optional<records::Benchmark> benchmark_for_mode(NoiseBenchmarks& cache, records::NoiseSuppression mode,
                                                     const dsp::ModelFactory& models = dsp::build_model_denoiser,
                                                     std::chrono::microseconds period = kBenchmarkPeriod);

}  // namespace tsn::noise
