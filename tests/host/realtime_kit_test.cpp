// Real-time priority for a user the kernel refuses SCHED_FIFO: the process gives up CAP_SYS_NICE
// (with RLIMIT_RTPRIO and RLIMIT_NICE at 0, as for a normal user) and asks a fake RealtimeKit on a
// private bus, which keeps the real service's rules and really sets the thread's scheduling.
#include "audio_host/host/mmcss.hpp"
#include "audio_host/host/wasapi/stream.hpp"
#include "host/log_capture.hpp"
#include "host/sim_fixture.hpp"
#include "sound/fixtures.hpp"

#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

namespace host_test {
namespace {

using namespace std::chrono_literals;
using namespace tsn::audio_host;
namespace fs = std::filesystem;

constexpr const char* kPriorityTarget = "tessarindo_lib::platform::audio::priority";

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

pid_t spawn(const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

void end(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// Drops CAP_SYS_NICE from this thread (threads started from it inherit that) and takes the
// limits an unprivileged user has.
bool become_unprivileged() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const unsigned bit = 1u << (CAP_SYS_NICE % 32);
    data[CAP_SYS_NICE / 32].effective &= ~bit;
    data[CAP_SYS_NICE / 32].permitted &= ~bit;
    data[CAP_SYS_NICE / 32].inheritable &= ~bit;
    if (::syscall(SYS_capset, &header, data) != 0) return false;
    const rlimit zero{0, 0};
    return ::setrlimit(RLIMIT_RTPRIO, &zero) == 0 && ::setrlimit(RLIMIT_NICE, &zero) == 0;
}

pid_t tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

class RealtimeKit : public HostSim {
protected:
    tsn::sound::testing::TempDir dir;
    pid_t bus = -1, service = -1;
    fs::path calls = dir.path() / "calls";

    void TearDown() override {
        end(service);
        end(bus);
        HostSim::TearDown();
    }

    // The private bus as the system bus, the fake service on it, and no privilege.
    void start(bool refuse_realtime) {
        if (::geteuid() != 0) GTEST_SKIP() << "the fake service needs root to set another process's scheduling";
        const fs::path socket = dir.path() / "bus";
        const std::string address = "unix:path=" + socket.string();
        bus = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
        ASSERT_TRUE(wait_until([&] { return fs::exists(socket); })) << "the bus did not start";
        const fs::path fake = fs::path(TSN_FAKE_RTKIT);
        std::vector<std::string> args{fake.string(), address, calls.string(), (dir.path() / "ready").string()};
        if (refuse_realtime) args.push_back("--no-realtime");
        service = spawn(args);
        ASSERT_TRUE(wait_until([&] { return fs::exists(dir.path() / "ready"); })) << "the service did not start";
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        ASSERT_TRUE(become_unprivileged());
        sched_param p{};
        p.sched_priority = 10;
        ASSERT_NE(::sched_setscheduler(0, SCHED_FIFO, &p), 0) << "SCHED_FIFO is still allowed";
    }

    std::vector<std::string> call_lines() {
        std::ifstream in(calls);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    std::vector<std::string> log_lines() {
        std::vector<std::string> out;
        for (auto& c : LogCapture::instance().take(kPriorityTarget)) out.push_back(c.message);
        return out;
    }
};

TEST_F(RealtimeKit, EachAudioThreadIsMadeRealtimeWhenSchedFifoIsRefused) {
    LogCapture::instance().take(kPriorityTarget);
    start(false);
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
    start(true);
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
