/*
 * Times a model mode's denoiser on a synthetic signal, paced like live audio, and keeps one result
 * per mode to decide whether the mode may run. benchmark_for_mode() drives it: it asks the cache
 * for a verdict and, when there is none, measures on a separate thread, records the result and
 * saves the copy that record() returns. One mutex guards the cached values and their generation
 * number, the other the file and the last generation written. Copies are taken under the first and
 * written under the second, so lookups do not wait for the disk.
 */
#include "application/noise/noise_benchmark.hpp"

#include "application/stores/durable_store.hpp"
#include "application/dsp/deep_filter_net.hpp"
#include "application/dsp/dpdfnet.hpp"
#include "application/dsp/realtime_rest.hpp"
#include "application/dsp/thread_name.hpp"
#include "audio_host/host/mmcss.hpp"
#include "infrastructure/log/log.hpp"
#include "lib/dispatcher.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

namespace tsn::noise {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::noise_benchmark";
constexpr std::size_t kFrame = dsp::kModelFrameSize;

using records::Benchmark;
using records::NoiseSuppression;

// The modes that need measuring; verdict() answers Affordable for the others without taking the
// lock or loading the file.
bool runs_model(NoiseSuppression mode) { return mode == NoiseSuppression::Advanced || mode == NoiseSuppression::Maximum; }

// Whether this build carries the mode's model: a mode without one is expected not to load.
bool model_built_in(NoiseSuppression mode) {
    // Used after a failed load to choose the log level: an error when the model is present, plain
    // information when it is absent.
    if (mode == NoiseSuppression::Advanced) return dsp::built_in_deep_filter_files().has_value();
    if (mode == NoiseSuppression::Maximum) return !dsp::dpdfnet_model_bytes().empty();
    return true;
}

}  // namespace

std::vector<float> synthesize_benchmark_signal(std::uint32_t seed, std::uint64_t first, std::size_t count) {
    // Angular frequencies in radians per second: 2π·140 = 879.646 for the first, then its
    // multiples up to twelve. The k-th is divided by k below, so the higher ones are weaker.
    static constexpr std::array<float, 12> omega = {879.646f,  1759.292f, 2638.938f, 3518.584f, 4398.23f,  5277.876f,
                                                    6157.522f, 7037.168f, 7916.814f, 8796.46f,  9676.105f, 10555.752f};
    std::vector<float> out(count);
    std::uint32_t s = seed;
    for (std::size_t i = 0; i < count; ++i) {
        // Time comes from the absolute index, so a later chunk continues the tone in phase. The
        // noise does not: it starts again from the seed on each call.
        const float t = static_cast<float>(first + i) / 48000.0f;
        // 25.132742 is 2π·4, so the voice sounds for 125 ms and is then cut to zero for 125 ms,
        // which leaves the noise alone in the gaps.
        const float envelope = std::max(0.0f, std::sin(25.132742f * t));
        float voice = 0.0f;
        for (std::size_t k = 0; k < omega.size(); ++k) voice += std::sin(omega[k] * t) / static_cast<float>(k + 1);
        // A zero seed would stay zero through these shifts and turn the noise into a constant
        // -0.005.
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        const float noise = (static_cast<float>(s) * 2.3283064365386963e-10f - 0.5f) * 0.01f;  // 2^-32
        out[i] = noise + envelope * 0.1f * voice;
    }
    return out;
}

dsp::ModelBuild build_benchmark_denoiser(NoiseSuppression mode, const dsp::ModelFactory& models) {
    return models(mode, dsp::model_parameters(dsp::NoiseFilterConfig{}));  // as the stream set-up builds it
}

Benchmark run_noise_benchmark(NoiseSuppression mode, const dsp::ModelFactory& models, std::chrono::microseconds period) {
    auto denoiser = build_benchmark_denoiser(mode, models);
    if (!denoiser) {
        const log::Fields fields{{"mode", std::string(dsp::mode_log_name(mode))}, {"error", denoiser.error()}};
        if (model_built_in(mode))
            TSN_ERROR_F(kTarget, fields, "The noise suppression model did not load");
        else
            TSN_INFO_F(kTarget, fields, "The noise suppression model is not in this build");
        return records::failed_benchmark();
    }
    // Entered after the model is built, so loading does not run at the raised priority; the signal
    // synthesis and the timed loop do.
    auto priority = audio_host::MmcssGuard::enter();

    const auto signal = synthesize_benchmark_signal(kBenchmarkSeed, 0, kBenchmarkSamples);
    std::array<float, kFrame> output{};
    std::vector<std::uint32_t> times;
    times.reserve(kBenchmarkSamples / kFrame - kBenchmarkWarmUpFrames);
    // Deadlines are absolute: adding the period to the last one keeps the pace even, whatever a
    // frame costs within its period.
    auto due = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kBenchmarkSamples / kFrame; ++i) {
        if (i > 0) {
            // One frame a period, as the worker gets them live; a frame that overran its period
            // still sleeps before the next, so that the thread blocks between any two frames.
            due += period;
            // The later value stays in due, so an overrun shifts the schedule instead of bunching
            // the next frames. With a 10 ms period, a first frame that ends at 13 ms puts the
            // second at 13 ms plus kRest and the third no sooner than 10 ms after that.
            due = std::max(due, std::chrono::steady_clock::now() + dsp::kRest);
            std::this_thread::sleep_until(due);
        }
        const std::span<const float, kFrame> frame(signal.data() + i * kFrame, kFrame);
        const auto start = std::chrono::steady_clock::now();
        (*denoiser)->process(frame, output);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // Warm-up frames are paced and processed like the rest, and just their times are dropped:
        // 105600 samples in frames of 480 give 220 frames, of which 200 count.
        if (i < kBenchmarkWarmUpFrames) continue;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
        const auto whole = static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0));
        // Passed as whole seconds and the nanoseconds left over: 1,500,000,000 ns becomes 1 and
        // 500,000,000.
        times.push_back(records::frame_time_us(whole / 1'000'000'000, static_cast<std::uint32_t>(whole % 1'000'000'000)));
    }
    const Benchmark result = records::summarize_frame_times(std::move(times));

    priority.drop();
    return result;
}

Benchmark spawn_benchmark_thread(NoiseSuppression mode, const dsp::ModelFactory& models, std::chrono::microseconds period) {
    Benchmark result = records::failed_benchmark();
    try {
        // The thread writes result through a reference. That works because join() comes before any
        // read of it and before the captured arguments go out of scope.
        std::thread t([&] {
            dsp::name_this_thread("tessarindo-denoise-benchmark");
            // An exception that left the thread function would end the process, so it is turned
            // into a failed record here. The outer handler covers a thread that cannot be started.
            try {
                result = run_noise_benchmark(mode, models, period);
            } catch (...) {
                result = records::failed_benchmark();  // a run that fails counts as not affordable
            }
        });
        t.join();
    } catch (const std::system_error&) {
        result = records::failed_benchmark();
    }
    TSN_INFO_F(kTarget,
               (log::Fields{{"mode", std::string(dsp::mode_log_name(mode))}, log::debug_text("benchmark", benchmark_log_text(result))}),
               "Noise suppression benchmark");
    return result;
}

std::string_view benchmark_key(NoiseSuppression mode) { return records::noise_suppression_name(mode); }

std::string benchmark_log_text(const Benchmark& b) {
    return fmt::format("Benchmark {{ affordable: {}, mean_us: {}, p99_us: {}, worst_us: {} }}", b.affordable, b.mean_us,
                       b.p99_us, b.worst_us);
}

NoiseBenchmarks::NoiseBenchmarks(FindRegistry find_registry) : find_registry_(std::move(find_registry)) {}

// The caller holds mu_. The flag is set before the attempt, so there is one attempt per cache
// object: without a registry or a readable record, the cache starts empty and stays loaded.
void NoiseBenchmarks::load_locked() {
    if (loaded_) return;
    loaded_ = true;
    value_ = records::Benchmarks{};
    auto registry = find_registry_ ? find_registry_() : nullptr;
    if (!registry) return;
    auto stored = stores::read_store_key(*stores::get_store(*registry, kNoiseBenchmarksFile), kNoiseBenchmarksKey);
    if (!stored || !*stored) return;
    if (auto read = records::benchmarks_from_store(**stored)) {
        value_.results = std::move(read->results);
        value_.version = records::benchmarks_version;
        // Failed records stay in the results, so stored() and snapshot() still show them, while
        // verdict() treats them as not measured.
        for (const auto& [key, b] : value_.results)
            if (records::is_failed_benchmark(b)) unconfirmed_.insert(key);
    }
}

BenchmarkVerdict NoiseBenchmarks::verdict(NoiseSuppression mode) {
    if (!runs_model(mode)) return BenchmarkVerdict::Affordable;
    std::lock_guard lock(mu_);
    load_locked();
    const std::string key(benchmark_key(mode));
    auto it = value_.results.find(key);
    if (it == value_.results.end() || unconfirmed_.contains(key)) return BenchmarkVerdict::NotMeasured;
    return it->second.affordable ? BenchmarkVerdict::Affordable : BenchmarkVerdict::NotAffordable;
}

std::optional<Benchmark> NoiseBenchmarks::stored(NoiseSuppression mode) {
    std::lock_guard lock(mu_);
    load_locked();
    auto it = value_.results.find(std::string(benchmark_key(mode)));
    if (it == value_.results.end()) return std::nullopt;
    return it->second;
}

BenchmarksCopy NoiseBenchmarks::record(NoiseSuppression mode, const Benchmark& benchmark) {
    std::lock_guard lock(mu_);
    load_locked();
    const std::string key(benchmark_key(mode));
    // A fresh measurement confirms the mode even when it fails again, so this comes before the
    // early return for an equal result.
    unconfirmed_.erase(key);
    auto [it, added] = value_.results.try_emplace(key, benchmark);
    // Keeping the generation lets save() skip a copy already on disk, yet retry one whose write
    // failed: at generation 3, a saved generation of 3 skips and 2 writes.
    if (!added && it->second == benchmark && value_.version == records::benchmarks_version) return copy_locked();
    value_.version = records::benchmarks_version;
    it->second = benchmark;
    ++generation_;
    return copy_locked();
}

void NoiseBenchmarks::update(NoiseSuppression mode) {
    BenchmarksCopy copy;
    {
        // The inner scope releases mu_ before save() touches the file.
        std::lock_guard lock(mu_);
        load_locked();
        value_.results.erase(std::string(benchmark_key(mode)));
        unconfirmed_.erase(std::string(benchmark_key(mode)));
        ++generation_;
        copy = copy_locked();
    }
    save(copy);
}

std::map<std::string, Benchmark> NoiseBenchmarks::snapshot() {
    std::lock_guard lock(mu_);
    load_locked();
    return value_.results;
}

void NoiseBenchmarks::save(const BenchmarksCopy& copy) {
    std::lock_guard lock(save_mu_);
    if (copy.generation <= saved_generation_) return;  // the file already holds a newer copy
    auto warn = [](const std::string& error) {
        TSN_WARN_F(kTarget, (log::Fields{{"error", error}}), "Could not save the noise suppression benchmarks");
    };
    auto registry = find_registry_ ? find_registry_() : nullptr;
    if (!registry) return warn(stores::kStoresNotReady);
    auto store = stores::get_store(*registry, kNoiseBenchmarksFile);
    if (auto error = stores::save_store(*store, kNoiseBenchmarksKey, records::to_value(copy.value))) return warn(*error);
    // Advanced after a successful write, so a failed one leaves the same copy eligible for another
    // save.
    saved_generation_ = copy.generation;
}

std::shared_ptr<NoiseBenchmarks> noise_benchmarks(const lib::AppHandle& app) {
    auto& states = app.states();
    if (auto cache = states.get<NoiseBenchmarks>()) return cache;
    // The registry is looked up at each load or save, so the cache can be made before the registry
    // exists. The lookup holds a plain pointer to the states, which must outlive any use of the
    // cache.
    states.manage(std::make_shared<NoiseBenchmarks>([s = &states] { return s->get<stores::StoreRegistry>(); }));
    return states.get<NoiseBenchmarks>();
}

std::optional<Benchmark> benchmark_for_mode(NoiseBenchmarks& cache, NoiseSuppression mode, const dsp::ModelFactory& models,
                                            std::chrono::microseconds period) {
    switch (cache.verdict(mode)) {
    case BenchmarkVerdict::Affordable: return std::nullopt;
    // The verdict and the record are read under separate locks, so update() may erase the record
    // in between; the failed record then stands in for it.
    case BenchmarkVerdict::NotAffordable: return cache.stored(mode).value_or(records::failed_benchmark());
    case BenchmarkVerdict::NotMeasured: break;
    }
    // No lock is held during the run, which takes about 2.2 s at the default period, so two
    // callers asking at once can both measure the mode.
    const Benchmark result = spawn_benchmark_thread(mode, models, period);
    cache.save(cache.record(mode, result));
    if (result.affordable) return std::nullopt;
    return result;
}

}  // namespace tsn::noise
