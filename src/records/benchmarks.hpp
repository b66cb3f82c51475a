#pragma once
// Noise-suppression benchmark results ("noise-benchmarks.json", key "benchmarks").

#include "records/codec.hpp"
#include "records/modes.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tsn::records {

// A mode is affordable with a mean and a 99th percentile of at most these, per 10 ms frame.
inline constexpr std::uint32_t kAffordableMeanUs = 4000;
inline constexpr std::uint32_t kAffordableP99Us = 8000;

// The cost of one model mode on this machine; times in microseconds per 10 ms frame.
struct Benchmark {
    bool affordable = false;
    std::uint32_t mean_us = 0;
    std::uint32_t p99_us = 0;
    std::uint32_t worst_us = 0;

    bool operator==(const Benchmark&) const = default;
};

template <>
struct Record<Benchmark> {
    static constexpr std::string_view name = "Benchmark";
    static auto fields() {
        using S = Benchmark;
        return std::make_tuple(required("affordable", &S::affordable), required("meanUs", &S::mean_us),
                               required("p99Us", &S::p99_us), required("worstUs", &S::worst_us));
    }
};

struct Benchmarks {
    std::uint32_t version = 0;
    std::map<std::string, Benchmark> results;  // mode name to benchmark

    bool operator==(const Benchmarks&) const = default;
};

template <>
struct Record<Benchmarks> {
    static constexpr std::string_view name = "Benchmarks";
    static auto fields() {
        using S = Benchmarks;
        return std::make_tuple(with_default("version", &S::version, 0u),
                               with_default("results", &S::results, std::map<std::string, Benchmark>{}));
    }
};

constexpr std::uint32_t benchmarks_version = 1;
constexpr std::uint32_t unmeasured_time_us = 4294967295u;

// What no measurement gives: all times at the maximum, not affordable.
constexpr Benchmark failed_benchmark() { return {false, unmeasured_time_us, unmeasured_time_us, unmeasured_time_us}; }

// Whether the record says that nothing could be measured (the model did not load), not that the
// machine was too slow.
constexpr bool is_failed_benchmark(const Benchmark& b) {
    return !b.affordable && b.mean_us == unmeasured_time_us && b.p99_us == unmeasured_time_us;
}

// The stored value, or nothing when it does not read or is not of the current version.
std::optional<Benchmarks> benchmarks_from_store(const json::Value& v);

// Mean, nearest-rank 99th percentile and worst of the frame times; affordable when there was at
// least one frame, the mean is at most 4000 us and the 99th percentile at most 8000 us.
Benchmark summarize_frame_times(std::vector<std::uint32_t> times_us);

// Frame time in whole microseconds, saturating.
std::uint32_t frame_time_us(std::uint64_t seconds, std::uint32_t nanoseconds);

// The answer of "get_noise_benchmarks": the results alone, keys ascending.
inline std::string benchmark_results_to_json(const Benchmarks& b) { return to_text(b.results); }

}  // namespace tsn::records
