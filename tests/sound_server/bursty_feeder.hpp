// A microphone that delivers in irregular bursts, for the sound-server tests and benches: the
// samples go into a pipe source's FIFO in chunks of 240 to 1920 frames (5 to 40 ms at 48 kHz),
// each when its last frame is due, as a Bluetooth headset or a USB device on a busy bus does.
#pragma once

#include "sound_server/rig_priority.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sound_server_test {

class BurstyFeeder {
public:
    BurstyFeeder(const std::string& fifo, std::vector<float> samples) : samples_(std::move(samples)) {
        // The server holds the FIFO open for reading; wait for it to have made it.
        for (int i = 0; i < 100 && fd_ < 0; ++i) {
            fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (fd_ < 0) return;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        thread_ = std::thread([this] { feed(); });
    }
    BurstyFeeder(const BurstyFeeder&) = delete;
    BurstyFeeder& operator=(const BurstyFeeder&) = delete;
    ~BurstyFeeder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // The largest chunk written so far, in frames (read while the feeder runs).
    std::size_t longest_chunk() const { return longest_.load(); }

private:
    void feed() {
        raise_to_rig_priority();
        std::mt19937 random(7);
        std::uniform_int_distribution<std::size_t> size(240, 1920);
        const auto start = std::chrono::steady_clock::now();
        std::size_t sent = 0;
        while (!stop_ && sent < samples_.size()) {
            const std::size_t n = std::min(size(random), samples_.size() - sent);
            std::this_thread::sleep_until(start + std::chrono::microseconds((sent + n) * 1'000'000 / 48000));
            const char* at = reinterpret_cast<const char*>(samples_.data() + sent);
            std::size_t left = n * sizeof(float);
            while (left > 0) {
                const ssize_t w = ::write(fd_, at, left);
                if (w <= 0) return;
                at += w;
                left -= static_cast<std::size_t>(w);
            }
            sent += n;
            longest_ = std::max(longest_.load(), n);
        }
    }

    std::vector<float> samples_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> longest_{0};
    std::thread thread_;
};

}  // namespace sound_server_test
