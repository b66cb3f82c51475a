#pragma once
// A fake RealtimeKit (fake-rtkit) on a private bus that this process takes for its system bus,
// and the privileges of a normal user, whom the kernel refuses SCHED_FIFO.

#include "host/child_process.hpp"

#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace rtkit_test {

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

using test_child::accepts;
using test_child::end;
using test_child::spawn;

// Drops CAP_SYS_NICE from this thread (threads started from it inherit that) and takes the
// limits an unprivileged user has.
inline bool become_unprivileged() {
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

inline pid_t tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The bus and the service, stopped when it goes. The service needs root to set another process's
// scheduling.
class PrivateRealtimeKit {
public:
    // `options`: fake-rtkit's own ("--no-realtime", "--silent", "--late", "900").
    PrivateRealtimeKit(const std::filesystem::path& dir, std::vector<std::string> options) : calls_(dir / "calls") {
        const std::filesystem::path socket = dir / "bus";
        const std::string address = "unix:path=" + socket.string();
        bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
        if (!wait_until([&] { return accepts(socket.string()); })) {
            error_ = "the bus did not start";
            return;
        }
        std::vector<std::string> args{TSN_FAKE_RTKIT, address, calls_.string(), (dir / "ready").string()};
        args.insert(args.end(), options.begin(), options.end());
        service_ = spawn(args);
        if (!wait_until([&] { return std::filesystem::exists(dir / "ready"); })) {
            error_ = "the service did not start";
            return;
        }
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~PrivateRealtimeKit() {
        end(service_);
        end(bus_);
    }
    PrivateRealtimeKit(const PrivateRealtimeKit&) = delete;
    PrivateRealtimeKit& operator=(const PrivateRealtimeKit&) = delete;

    // Empty once it runs.
    const std::string& error() const { return error_; }

    // What the service granted or refused, a line each.
    std::vector<std::string> calls() const {
        std::ifstream in(calls_);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

private:
    std::filesystem::path calls_;
    pid_t bus_ = -1, service_ = -1;
    std::string error_;
};

}  // namespace rtkit_test
