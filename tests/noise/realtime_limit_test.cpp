// The kernel's real-time rule, for real: a process whose SCHED_FIFO thread runs longer than
// RLIMIT_RTTIME without blocking is killed. A child process of this binary, with the limit at
// RealtimeKit's 200 ms (soft and hard), runs the Advanced benchmark and then Advanced live with a
// stand-in model that burns a fixed amount of CPU per frame; it must live, store the record and,
// for a model too slow for the frames, fall back. Runs only where this process may use SCHED_FIFO
// (as root), which is what the rule needs.
#include "application/stores/durable_store.hpp"
#include "application/noise/noise_benchmark.hpp"
#include "audio_host/host/mmcss.hpp"
#include "noise_fakes.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace tsn {
namespace {

namespace fs = std::filesystem;
using records::NoiseSuppression;
using Clock = std::chrono::steady_clock;

constexpr rlim_t kRealtimeKitLimitUs = 200'000;
constexpr std::size_t kLiveFrames = 1500;
constexpr const char* kChildTest = "RealtimeLimitChild.RunsTheBenchmarkAndLiveAdvanced";
constexpr const char* kCostVariable = "TSN_RT_LIMIT_COST_US";
constexpr const char* kDirVariable = "TSN_RT_LIMIT_DIR";

double thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// A model that burns `cost_us` of its thread's CPU per frame and copies its input, counting the
// frames it ran under SCHED_FIFO.
struct BurningModel final : dsp::ModelDenoiser {
    BurningModel(double cost_us, std::atomic<int>& realtime, std::atomic<int>& frames)
        : cost_us(cost_us), realtime(realtime), frames(frames) {}
    void process(std::span<const float, dsp::kModelFrameSize> in, std::span<float, dsp::kModelFrameSize> out) override {
        const double start = thread_cpu_us();
        while (thread_cpu_us() - start < cost_us) {}
        std::copy(in.begin(), in.end(), out.begin());
        if (sched_getscheduler(0) == SCHED_FIFO) realtime.fetch_add(1);
        frames.fetch_add(1);
    }
    double cost_us;
    std::atomic<int>& realtime;
    std::atomic<int>& frames;
};

// Whether a thread of this process may take SCHED_FIFO; the system's reason when not.
std::string fifo_refusal() {
    std::string refusal;
    std::thread([&] {
        sched_param p{};
        p.sched_priority = 1;
        if (const int e = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p)) refusal = std::strerror(e);
    }).join();
    return refusal;
}

// The child: what one process of the app goes through under RealtimeKit's limit.
TEST(RealtimeLimitChild, RunsTheBenchmarkAndLiveAdvanced) {
    const char* cost_text = std::getenv(kCostVariable);
    const char* dir = std::getenv(kDirVariable);
    if (!cost_text || !dir) GTEST_SKIP() << "runs in the child process of RealtimeLimit.*";
    const double cost_us = std::atof(cost_text);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_RTTIME, &limit), 0);
    ASSERT_EQ(limit.rlim_cur, kRealtimeKitLimitUs);
    ASSERT_EQ(limit.rlim_max, kRealtimeKitLimitUs);

    std::atomic<int> realtime{0}, frames{0};
    const dsp::ModelFactory models = [&](NoiseSuppression, const dsp::ModelParameters&) -> dsp::ModelBuild {
        return std::unique_ptr<dsp::ModelDenoiser>(std::make_unique<BurningModel>(cost_us, realtime, frames));
    };

    // The benchmark a first start runs, recorded in the store.
    auto registry = std::make_shared<stores::StoreRegistry>(fs::path(dir));
    noise::NoiseBenchmarks cache([registry] { return registry; });
    const auto refused = noise::benchmark_for_mode(cache, NoiseSuppression::Advanced, models);
    EXPECT_EQ(frames.load(), 220);
    EXPECT_EQ(realtime.load(), 220) << "the benchmark thread did not run under SCHED_FIFO";
    noise::NoiseBenchmarks next_start([registry] { return registry; });
    const auto stored = next_start.stored(NoiseSuppression::Advanced);
    ASSERT_TRUE(stored) << "no record in " << noise::kNoiseBenchmarksFile;
    EXPECT_FALSE(records::is_failed_benchmark(*stored));
    EXPECT_GE(stored->mean_us, static_cast<std::uint32_t>(cost_us));
    // The run is timed on the wall clock, as it must be. A host that takes the CPUs away for a few
    // of the light model's frames can lift its 99th percentile over the limit; its mean stays.
    const bool affordable = cost_us < records::kAffordableMeanUs;
    if (affordable && !stored->affordable) {
        std::printf("the light model was timed at a mean of %u us and a 99th percentile of %u us\n", stored->mean_us,
                    stored->p99_us);
        EXPECT_LE(stored->mean_us, records::kAffordableMeanUs);
        EXPECT_GT(stored->p99_us, records::kAffordableP99Us);
    } else {
        EXPECT_EQ(stored->affordable, affordable);
    }
    EXPECT_EQ(refused.has_value(), !stored->affordable);

    // Then 15 s of audio through Advanced on the model worker, from a capture thread at real-time
    // priority as a stream's, a frame every 10 ms as live. A model that keeps up is judged on a
    // simulated clock of 10 ms a frame, so that a late wake-up of the capture thread on a busy
    // machine is no lateness of the model's; one that cannot keep up is judged on real time, until
    // it has fallen back and a second more.
    dsp::NoiseFilterConfig config;
    config.mode = static_cast<std::uint8_t>(NoiseSuppression::Advanced);
    config.silero_wanted = 0;
    dsp::NoiseFilter filter(config, models);
    ASSERT_EQ(filter.kind(), dsp::StageKind::Model);
    static std::atomic<std::int64_t> simulated_ns{0};
    simulated_ns = 0;
    if (affordable) filter.set_clock([] { return Clock::time_point(std::chrono::nanoseconds(simulated_ns.load())); });
    frames = 0;
    realtime = 0;
    std::size_t out_samples = 0, fed = 0;
    std::thread capture([&] {
        auto priority = audio_host::MmcssGuard::enter();
        const auto period = std::chrono::microseconds(10'000);
        std::optional<Clock::time_point> fell_back;
        auto due = Clock::now();
        for (; fed < kLiveFrames; ++fed) {
            const auto now = affordable ? Clock::time_point(std::chrono::nanoseconds(simulated_ns.load())) : Clock::now();
            filter.clear_output();
            out_samples += filter.drain_model_output(now).size();
            for (std::size_t i = 0; i < dsp::kModelFrameSize; ++i)
                out_samples += filter.process_sample(0.1f * std::sin(0.05f * static_cast<float>(i))).size();
            if (!fell_back && !filter.model_active()) fell_back = Clock::now();
            if (fell_back && Clock::now() - *fell_back > std::chrono::seconds(1)) break;
            simulated_ns += 10'000'000;
            due += period;
            std::this_thread::sleep_until(due);
        }
    });
    capture.join();

    const auto& status = *filter.status();
    EXPECT_GT(frames.load(), 0);
    EXPECT_EQ(realtime.load(), frames.load()) << "the model worker did not run under SCHED_FIFO";
    EXPECT_GE(out_samples + 32 * dsp::kModelFrameSize, fed * dsp::kModelFrameSize);  // every frame came out
    if (affordable) {
        EXPECT_EQ(fed, kLiveFrames);
        EXPECT_EQ(status.current_state(), dsp::ModelState::Running) << dsp::worker_description(status);
        EXPECT_TRUE(filter.model_active());
    } else {
        EXPECT_EQ(status.current_state(), dsp::ModelState::TooSlow) << dsp::worker_description(status);
        EXPECT_FALSE(filter.model_active());
    }
}

// Runs the child with RLIMIT_RTTIME at `limit_us` (soft and hard) and the model's cost.
int run_child(rlim_t limit_us, int cost_us, const fs::path& dir) {
    const std::string filter = std::string("--gtest_filter=") + kChildTest;
    const std::string cost = std::to_string(cost_us);
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit limit{limit_us, limit_us};
        if (::setrlimit(RLIMIT_RTTIME, &limit) != 0) _exit(120);
        ::setenv(kCostVariable, cost.c_str(), 1);
        ::setenv(kDirVariable, dir.c_str(), 1);
        char* const argv[] = {const_cast<char*>("realtime_limit_tests"), const_cast<char*>(filter.c_str()), nullptr};
        ::execv("/proc/self/exe", argv);
        _exit(121);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

class RealtimeLimit : public ::testing::TestWithParam<int> {};

TEST_P(RealtimeLimit, TheProcessLivesThroughTheBenchmarkAndLiveAdvanced) {
    if (const std::string refusal = fifo_refusal(); !refusal.empty())
        GTEST_SKIP() << "SCHED_FIFO is refused here (" << refusal << "), so the kernel's real-time limit cannot be tried";
    std::string tmpl = (fs::temp_directory_path() / "tsn-rt-limit.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const int status = run_child(kRealtimeKitLimitUs, GetParam(), tmpl);
    fs::remove_all(tmpl);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_FALSE(killed) << "the kernel killed the process: a real-time thread ran past RLIMIT_RTTIME without blocking";
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (its output is above)";
}

// 1.5 ms a frame: affordable, and the model keeps up. 12 ms: more than a frame's time. 10.5 ms:
// a little more, so that the worker falls behind slowly and works for longer than the limit
// without ever finding its ring empty before the filter gives it up.
INSTANTIATE_TEST_SUITE_P(StandInModel, RealtimeLimit, ::testing::Values(1500, 12000, 10500),
                         [](const auto& info) { return "Costing" + std::to_string(info.param) + "Us"; });

}  // namespace
}  // namespace tsn
