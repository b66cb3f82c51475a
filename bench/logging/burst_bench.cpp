// A burst of 200,000 records: how long the recording thread spends per record while the file
// writer falls behind, and how many lines the full queue dropped instead of waiting.
//   bench_logging [records]
#include "infrastructure/log/front_end_log.hpp"
#include "infrastructure/log/log_file.hpp"
#include "infrastructure/log/logger.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

using namespace tsn::log;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Measures, for several setups, what a record call costs its caller and how long the file writer
// needs to catch up. main hands each setup to bench, which opens a log in an emptied folder,
// builds a logger over the file sink and, if asked, the front-end sink, and lets the threads
// record as fast as they can. After they have joined it drains the file sink, and report prints
// percentiles over the merged times with the number of dropped lines. A setup that names no queue
// size gets the default one.
struct Run {
    const char* name;
    bool front_end;
    int threads;
    std::size_t queue_lines = kFileQueueLines;
};

void report(const Run& run, std::vector<double>& ns, std::uint64_t dropped, double burst_ms, double drain_ms) {
    std::sort(ns.begin(), ns.end());
    // Needs sorted, non-empty times, since size() - 1 would wrap at zero. The index is cut down to
    // a whole number: for 200,000 times p99 reads index 197,999.
    auto at = [&](double q) { return ns[static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1))]; };
    std::printf("%-38s p50 %7.0f ns  p99 %7.0f ns  p99.9 %8.0f ns  max %9.0f ns  burst %7.1f ms  "
                "dropped %6llu  writer done after %7.1f ms\n",
                run.name, at(0.5), at(0.99), at(0.999), ns.back(), burst_ms, static_cast<unsigned long long>(dropped),
                drain_ms);
}

void bench(const Run& run, std::size_t records, const std::filesystem::path& dir) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string error;
    auto file = FileSink::open(dir, Clock::now(), &error, run.queue_lines);
    if (!file) {
        std::fprintf(stderr, "bench_logging: %s\n", error.c_str());
        std::exit(1);
    }
    // Ownership moves into the logger below, but drain and dropped are needed at the end; the
    // pointer stays valid as long as the logger lives.
    FileSink* file_sink = file.get();
    // Declared before the logger, so that they are destroyed after it and after the front-end sink
    // built on them.
    RecentLogs ring;
    AppLog channel;
    std::vector<std::unique_ptr<Sink>> sinks;
    sinks.push_back(std::move(file));
    if (run.front_end) sinks.push_back(std::make_unique<FrontEndSink>(ring, channel));
    Logger logger(Filter::defaults(), std::move(sinks));

    // Whole division: 200,000 records on 4 threads are 50,000 each, and a remainder is left out.
    const std::size_t per_thread = records / static_cast<std::size_t>(run.threads);
    std::vector<std::vector<double>> times(static_cast<std::size_t>(run.threads));
    const auto start = SteadyClock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < run.threads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread appends only to its own list, and the outer vector is sized before any
            // thread starts, so no lock distorts the times. Reserving first keeps reallocation out
            // of the burst.
            auto& mine = times[static_cast<std::size_t>(t)];
            mine.reserve(per_thread);
            for (std::size_t i = 0; i < per_thread; ++i) {
                // The timed part includes formatting the message and building the fields, as a
                // caller would pay for them.
                const auto t0 = SteadyClock::now();
                logger.record(Level::Debug, "tessarindo_lib::application::audio_engine",
                              fmt::format("[AudioEngine] Levels published: frame {}", i),
                              {{"thread", t}, {"peak", 0.25}, {"device", "CABLE Input"}});
                mine.push_back(std::chrono::duration<double, std::nano>(SteadyClock::now() - t0).count());
            }
        });
    }
    for (auto& th : threads) th.join();
    const double burst_ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    // Runs after the joins, so no new records arrive while the queue empties, and waits 60 s at
    // most. drain_ms counts from the same start as burst_ms and so includes the burst.
    file_sink->drain(std::chrono::seconds(60));
    const double drain_ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    std::vector<double> all;
    for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
    report(run, all, file_sink->dropped(), burst_ms, drain_ms);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000;
    const auto dir = std::filesystem::temp_directory_path() / "tsn-bench-logging";
    std::printf("%zu records per run, file queue of %zu lines unless said\n", records, kFileQueueLines);
    const Run runs[] = {
        {"file sink, 1 thread", false, 1},
        {"file + front-end sinks, 1 thread", true, 1},
        {"file + front-end sinks, 4 threads", true, 4},
        // A writer that falls far behind: lines are dropped, recording does not slow down.
        {"file sink, 1 thread, 1,000-line queue", false, 1, 1000},
    };
    for (const auto& run : runs) bench(run, records, dir);
    std::filesystem::remove_all(dir);
}
