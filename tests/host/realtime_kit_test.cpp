// Real-time priority for a user the kernel refuses SCHED_FIFO: the process gives up CAP_SYS_NICE
// (with RLIMIT_RTPRIO and RLIMIT_NICE at 0, as for a normal user) and asks a fake RealtimeKit on a
// private bus, which keeps the real service's rules and really sets the thread's scheduling.
#include "audio_host/host/mmcss.hpp"
#include "audio_host/host/wasapi/stream.hpp"
#include "host/log_capture.hpp"
#include "host/private_rtkit.hpp"
#include "host/sim_fixture.hpp"
#include "sound/fixtures.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace host_test {
namespace {

using namespace std::chrono_literals;
using namespace tsn::audio_host;
namespace fs = std::filesystem;

constexpr const char* kPriorityTarget = "tessarindo_lib::platform::audio::priority";

using namespace rtkit_test;

class RealtimeKit : public HostSim {
protected:
    tsn::sound::testing::TempDir dir;
    std::unique_ptr<PrivateRealtimeKit> service;

    void TearDown() override {
        service.reset();
        HostSim::TearDown();
    }

    // The private bus as the system bus, the fake service on it, and no privilege.
    void start(std::vector<std::string> options) {
        if (::geteuid() != 0) GTEST_SKIP() << "the fake service needs root to set another process's scheduling";
        service = std::make_unique<PrivateRealtimeKit>(dir.path(), options);
        ASSERT_EQ(service->error(), "");
        ASSERT_TRUE(become_unprivileged());
        sched_param p{};
        p.sched_priority = 10;
        ASSERT_NE(::sched_setscheduler(0, SCHED_FIFO, &p), 0) << "SCHED_FIFO is still allowed";
    }

    std::vector<std::string> call_lines() { return service->calls(); }
    std::vector<std::string> log_lines() {
        std::vector<std::string> out;
        for (auto& c : LogCapture::instance().take(kPriorityTarget)) out.push_back(c.message);
        return out;
    }
};

TEST_F(RealtimeKit, EachAudioThreadIsMadeRealtimeWhenSchedFifoIsRefused) {
    LogCapture::instance().take(kPriorityTarget);
    start({});
    if (IsSkipped() || HasFatalFailure()) return;
    sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    sim.add_device({.name = "Microphone", .flow = DataFlow::Capture});

    // A model worker's guard on a thread of its own: the policy it ends up with, and after the drop.
    int policy_inside = -1, policy_after = -1, priority_inside = -1;
    std::string description;
    pid_t worker_tid = 0;
    std::thread([&] {
        worker_tid = tid();
        auto guard = MmcssGuard::enter();
        description = std::string(guard.description());
        sched_param p{};
        policy_inside = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
        ::sched_getparam(0, &p);
        priority_inside = p.sched_priority;
        guard.drop();
        policy_after = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    }).join();
    EXPECT_EQ(description, "MMCSS Pro Audio, high");
    EXPECT_EQ(policy_inside, SCHED_RR);
    EXPECT_EQ(priority_inside, 20);  // the service's most
    EXPECT_EQ(policy_after, SCHED_OTHER);

    // The two stream threads.
    const StreamConfig config{2, 48000, BufferSize::default_size()};
    auto out = build_output_stream<float>(*find("Speakers"), config, [](std::span<float>, const PlaybackTimestamp&) {},
                                          [](const HostError&) {});
    ASSERT_TRUE(out.ok()) << out.error().text();
    auto in = build_input_stream<float>(*find("Microphone"), config,
                                        [](std::span<const float>, const CaptureTimestamp&) {}, [](const HostError&) {});
    ASSERT_TRUE(in.ok()) << in.error().text();
    ASSERT_TRUE(wait_until([&] {
        std::size_t realtime = 0;
        for (auto& l : call_lines()) realtime += l.rfind("realtime ", 0) == 0;
        return realtime >= 6;  // each thread twice: as it joins, then at its high priority
    })) << ::testing::PrintToString(call_lines());

    const std::string pid = std::to_string(::getpid());
    std::set<std::string> threads;
    for (auto& l : call_lines()) {
        std::istringstream words(l);
        std::string kind, caller, thread, level;
        words >> kind >> caller >> thread >> level;
        EXPECT_EQ(kind, "realtime") << l;
        EXPECT_EQ(caller, pid) << l;
        EXPECT_EQ(level, "20") << l;
        threads.insert(thread);
    }
    EXPECT_EQ(threads.size(), 3u) << "the worker and the two stream threads";
    EXPECT_TRUE(threads.count(std::to_string(worker_tid)));
    // Each grant is logged with its level, beside why the kernel refused.
    std::size_t granted = 0;
    for (auto& line : log_lines())
        if (line.find("RealtimeKit SCHED_RR 20 (SCHED_FIFO: Operation not permitted)") != std::string::npos) ++granted;
    EXPECT_EQ(granted, 3u);
    // RealtimeKit served this process only because its RLIMIT_RTTIME is within the service's bound.
    rlimit rttime{};
    ::getrlimit(RLIMIT_RTTIME, &rttime);
    EXPECT_EQ(rttime.rlim_cur, 200000u);
    EXPECT_EQ(rttime.rlim_max, 200000u);
}

TEST_F(RealtimeKit, RefusedRealtimeFallsBackToItsHighPriority) {
    LogCapture::instance().take(kPriorityTarget);
    start({"--no-realtime"});
    if (IsSkipped() || HasFatalFailure()) return;
    std::string description;
    int nice = 0;
    std::thread([&] {
        auto guard = MmcssGuard::enter();
        description = std::string(guard.description());
        nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid()));
    }).join();
    EXPECT_EQ(description, "time critical (MMCSS refused)");
    EXPECT_EQ(nice, -15);  // the service's least nice level, not the -20 asked for
    const auto lines = call_lines();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("refused MakeThreadRealtime", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("high ", 0), 0u) << lines[1];
    bool logged = false;
    for (auto& line : log_lines()) logged |= line.find("RealtimeKit nice -15 (nice -20: Permission denied)") != std::string::npos;
    EXPECT_TRUE(logged);
}

// A thread starting up waits a quarter second at most. A late answer still makes it real-time; a
// service that let a call time out is not asked again for a while, so later threads do not wait.
TEST_F(RealtimeKit, AThreadDoesNotWaitLongForASlowService) {
    start({"--late", "900"});
    if (IsSkipped() || HasFatalFailure()) return;
    auto entered_within = [](const std::function<void()>& then) {
        std::chrono::steady_clock::duration took{};
        std::thread([&] {
            const auto before = std::chrono::steady_clock::now();
            auto guard = MmcssGuard::enter();
            took = std::chrono::steady_clock::now() - before;
            then();
        }).join();
        return took;
    };
    int policy = -1;
    EXPECT_LT(entered_within([&] {
                  ASSERT_TRUE(wait_until([&] { return !call_lines().empty(); })) << "never granted";
                  policy = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
              }),
              1s);
    EXPECT_EQ(policy, SCHED_RR);
    EXPECT_EQ(call_lines().at(0).rfind("realtime ", 0), 0u) << call_lines().at(0);
}

TEST_F(RealtimeKit, AServiceThatDoesNotAnswerCostsALogLine) {
    start({"--silent"});
    if (IsSkipped() || HasFatalFailure()) return;
    LogCapture::instance().take(kPriorityTarget);
    auto enter_took = [] {
        std::chrono::steady_clock::duration took{};
        std::thread([&] {
            const auto before = std::chrono::steady_clock::now();
            MmcssGuard::enter();
            took = std::chrono::steady_clock::now() - before;
        }).join();
        return took;
    };
    EXPECT_LT(enter_took(), 1s);
    std::vector<std::string> lines;
    ASSERT_TRUE(wait_until([&] {
        for (auto& l : log_lines()) lines.push_back(l);
        return !lines.empty();
    }));
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("no real-time scheduling (SCHED_FIFO: Operation not permitted; RealtimeKit: "
                            "MaxRealtimePriority: Timeout was reached)"),
              std::string::npos)
        << lines[0];
    // Refused at once now.
    EXPECT_LT(enter_took(), 100ms);
    EXPECT_NE(::testing::PrintToString(log_lines()).find("RealtimeKit: the service does not answer"), std::string::npos);
}

TEST_F(RealtimeKit, WithoutTheServiceTheThreadStaysNormal) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs as root to drop the privilege itself";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir.path() / "none").string()).c_str(), 1);
    ASSERT_TRUE(become_unprivileged());
    std::string description;
    std::thread([&] { description = std::string(MmcssGuard::enter().description()); }).join();
    EXPECT_EQ(description, "normal (MMCSS and time critical refused)");
}

}  // namespace
}  // namespace host_test
