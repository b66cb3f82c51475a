// The thread that runs a PipeWire loop is found and named even while it is still starting, when an
// invoke on the loop runs in the caller's own thread instead.
#include "platform/audio/pipewire/loop_thread.hpp"
#include "platform/audio/priority.hpp"

#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <pthread.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace pw = tsn::platform::audio::pipewire;
using namespace std::chrono_literals;

namespace {

std::string name_of(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

struct DataLoop {
    DataLoop() {
        pw_init(nullptr, nullptr);
        loop = pw_data_loop_new(nullptr);
    }
    ~DataLoop() {
        pw_data_loop_stop(loop);
        pw_data_loop_destroy(loop);
    }
    pw_data_loop* loop;
};

TEST(PipeWireLoopThread, ALoopWhoseThreadEntersLateIsWaitedFor) {
    DataLoop d;
    ASSERT_NE(d.loop, nullptr);
    const pid_t self = tsn::platform::audio::current_thread_id();
    const std::string before = name_of(self);
    std::thread starter([&] {
        std::this_thread::sleep_for(50ms);
        pw_data_loop_start(d.loop);
    });
    const pid_t found = pw::loop_thread_id(pw_data_loop_get_loop(d.loop), "tsn-test-loop", 5s);
    starter.join();
    ASSERT_NE(found, 0);
    EXPECT_NE(found, self);
    EXPECT_EQ(name_of(found), "tsn-test-loop");
    EXPECT_EQ(name_of(self), before);  // the caller keeps its own name
}

TEST(PipeWireLoopThread, ALoopThatNeverRunsGivesNoThreadAtTheLimit) {
    DataLoop d;
    ASSERT_NE(d.loop, nullptr);
    const pid_t self = tsn::platform::audio::current_thread_id();
    const std::string before = name_of(self);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pw::loop_thread_id(pw_data_loop_get_loop(d.loop), "tsn-test-loop", 30ms), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_EQ(name_of(self), before);
}

}  // namespace
