// A RealtimeKit that is slow or does not answer at all, for a user the kernel refuses real-time
// scheduling: the sound server's connection and the streams come up as quickly as without it; and
// on PipeWire the thread that runs the streams at the server's own level.
// Runs on the private server's backend (PulseAudio, or native PipeWire on a PipeWire server).
#include "audio_host/host/com.hpp"
#include "audio_host/host/wasapi/stream.hpp"
#include "host/log_capture.hpp"
#include "host/private_rtkit.hpp"
#include "server_support.hpp"
#include "sound/fixtures.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ah = tsn::audio_host;
using namespace std::chrono_literals;

namespace {

struct Service {
    const char* name;
    std::vector<std::string> options;
};

void PrintTo(const Service& s, std::ostream* os) { *os << s.name; }

class SlowRealtimeKit : public ::testing::TestWithParam<Service> {};

TEST_P(SlowRealtimeKit, AudioIsUpWithinThreeSeconds) {
    if (!sound_server_test::private_server_running()) GTEST_SKIP() << "no private sound server";
    if (::geteuid() != 0) GTEST_SKIP() << "the fake service needs root to set another process's scheduling";
    tsn::sound::testing::TempDir dir;
    rtkit_test::PrivateRealtimeKit service(dir.path(), GetParam().options);
    ASSERT_EQ(service.error(), "");
    ASSERT_TRUE(rtkit_test::become_unprivileged());
    host_test::LogCapture::instance().take("");

    // The first audio call connects to the server.
    const auto start = std::chrono::steady_clock::now();
    ah::ensure_com();
    auto output = ah::default_output_device();
    ASSERT_TRUE(output) << "no output device";
    auto input = ah::default_input_device();
    ASSERT_TRUE(input) << "no input device";
    std::atomic<int> played{0}, recorded{0};
    const ah::StreamConfig config{2, 48000, ah::BufferSize::default_size()};
    auto out = ah::build_output_stream<float>(*output, config, [&](std::span<float>, const ah::PlaybackTimestamp&) { ++played; },
                                              [](const ah::HostError&) {});
    ASSERT_TRUE(out.ok()) << out.error().text();
    auto in = ah::build_input_stream<float>(*input, config,
                                            [&](std::span<const float>, const ah::CaptureTimestamp&) { ++recorded; },
                                            [](const ah::HostError&) {});
    ASSERT_TRUE(in.ok()) << in.error().text();
    ASSERT_TRUE(out->play().ok());
    ASSERT_TRUE(in->play().ok());
    ASSERT_TRUE(rtkit_test::wait_until([&] { return played > 0 && recorded > 0; }, 30s)) << "no audio";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    RecordProperty("audio_up_ms", static_cast<int>(took.count()));
    EXPECT_LT(took, 3s) << took.count() << " ms";

    // Every try at the server connected.
    for (auto& line : host_test::LogCapture::instance().take("tessarindo_lib::platform::audio::server"))
        EXPECT_EQ(line.message.find("No "), std::string::npos) << line.message;
}

INSTANTIATE_TEST_SUITE_P(, SlowRealtimeKit,
                         ::testing::Values(Service{"Silent", {"--silent"}}, Service{"Late", {"--late", "900"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A late grant still comes: the connection's thread that runs the streams is made real-time.
TEST(LateRealtimeKit, TheServerThreadIsMadeRealtimeWhenTheAnswerComes) {
    if (!sound_server_test::private_server_running()) GTEST_SKIP() << "no private sound server";
    if (::geteuid() != 0) GTEST_SKIP() << "the fake service needs root to set another process's scheduling";
    tsn::sound::testing::TempDir dir;
    rtkit_test::PrivateRealtimeKit service(dir.path(), {"--late", "900"});
    ASSERT_EQ(service.error(), "");
    ASSERT_TRUE(rtkit_test::become_unprivileged());
    ah::ensure_com();
    ASSERT_TRUE(ah::default_output_device());
    const std::string pid = std::to_string(::getpid());
    // The thread's name, from the grant the service recorded.
    std::string granted;
    ASSERT_TRUE(rtkit_test::wait_until([&] {
        for (auto& line : service.calls()) {
            std::istringstream words(line);
            std::string kind, caller, thread;
            words >> kind >> caller >> thread;
            if (kind != "realtime" || caller != pid) continue;
            std::ifstream comm("/proc/self/task/" + thread + "/comm");
            std::getline(comm, granted);
            if (granted == "tsn-pulse" || granted == "tsn-pw-data") return true;
        }
        return false;
    }, 20s)) << ::testing::PrintToString(service.calls()) << " last: " << granted;
}

// A thread's scheduling from its /proc stat file: SCHED_FIFO or SCHED_RR at a level, else 0.
int realtime_level(const std::filesystem::path& stat_file) {
    // Fields 40 and 41: rt_priority and policy.
    const auto fields = sound_server_test::stat_fields(stat_file.string());
    if (fields.size() < 39) return 0;
    const int level = std::stoi(fields[37]), policy = std::stoi(fields[38]);
    return policy == SCHED_FIFO || policy == SCHED_RR ? level : 0;
}

// The highest real-time level among the threads of process `pid` whose name is `name` (any name
// when empty).
int process_level(const std::string& pid, const std::string& name = {}) {
    int best = 0;
    std::error_code ec;
    for (auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (name.empty() || comm == name) best = std::max(best, realtime_level(task.path() / "stat"));
    }
    return best;
}

// Each node of a cycle runs on its process's data thread, one after another: a node below the
// others' level is preempted by them, the server's own threads among them, within its cycle.
TEST(GraphPriority, TheDataThreadRunsAtTheServersLevel) {
    if (!sound_server_test::private_server_running() || !sound_server_test::server_is_pipewire())
        GTEST_SKIP() << "no private PipeWire server";
    std::string server_pid;
    std::ifstream(std::filesystem::path(std::getenv("TSN_AUDIO_SERVER_DIR")) / "pipewire.pid") >> server_pid;
    const int server_level = server_pid.empty() ? 0 : process_level(server_pid);
    if (server_level == 0) GTEST_SKIP() << "the server's data loop is not real-time here";
    sched_param p{};
    p.sched_priority = server_level;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0) GTEST_SKIP() << "this process may not use SCHED_FIFO";
    p.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &p);

    ah::ensure_com();
    auto output = ah::default_output_device();
    ASSERT_TRUE(output) << "no output device";
    std::atomic<int> played{0};
    const ah::StreamConfig config{2, 48000, ah::BufferSize::default_size()};
    auto out = ah::build_output_stream<float>(*output, config, [&](std::span<float>, const ah::PlaybackTimestamp&) { ++played; },
                                              [](const ah::HostError&) {});
    ASSERT_TRUE(out.ok()) << out.error().text();
    ASSERT_TRUE(out->play().ok());
    ASSERT_TRUE(rtkit_test::wait_until([&] { return played > 0; }, 20s)) << "no audio";
    EXPECT_EQ(process_level(std::to_string(::getpid()), "tsn-pw-data"), server_level);
}

}  // namespace
