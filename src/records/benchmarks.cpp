/*
 * Reduces raw frame times to a Benchmark verdict and accepts stored results only when their
 * version matches.
 */
#include "records/benchmarks.hpp"

#include <algorithm>
#include <numeric>

namespace tsn::records {

std::optional<Benchmarks> benchmarks_from_store(const json::Value& v) {
    auto r = from_value<Benchmarks>(v);
    // A stored object without a version reads as version 0 and is dropped here too.
    if (!r || r->version != benchmarks_version) return std::nullopt;
    return std::move(*r);
}

Benchmark summarize_frame_times(std::vector<std::uint32_t> times_us) {
    std::sort(times_us.begin(), times_us.end());
    const std::uint64_t n = times_us.size();
    const std::uint64_t sum = std::accumulate(times_us.begin(), times_us.end(), std::uint64_t{0});
    Benchmark b = failed_benchmark();
    b.mean_us = static_cast<std::uint32_t>(sum / std::max<std::uint64_t>(n, 1));
    if (n > 0) {
        // For 150 frames, 14949 / 100 gives rank 149, the 149th smallest time.
        const std::uint64_t rank = (99 * n + 99) / 100;  // ceil(0.99 n), at least 1
        b.p99_us = times_us[rank - 1];
        b.worst_us = times_us.back();
    }
    b.affordable = n > 0 && b.mean_us <= kAffordableMeanUs && b.p99_us <= kAffordableP99Us;
    return b;
}

std::uint32_t frame_time_us(std::uint64_t seconds, std::uint32_t nanoseconds) {
    constexpr std::uint64_t cap = unmeasured_time_us;
    // cap / 1000000 is 4294, so 4295 seconds or more returns early and the multiplication below
    // cannot overflow.
    if (seconds >= cap / 1000000 + 1) return unmeasured_time_us;
    return static_cast<std::uint32_t>(std::min(cap, seconds * 1000000 + nanoseconds / 1000));
}

}  // namespace tsn::records
