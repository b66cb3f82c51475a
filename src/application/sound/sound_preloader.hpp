#pragma once
// The "sound-preloader" thread: decodes lists of sound files into the cache ahead of their
// first play, newest request first, never evicting anything.

#include "application/sound/sound_cache.hpp"

#include <condition_variable>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tsn::sound {

class SoundPreloader {
public:
    static constexpr std::size_t kMaxPathsPerRequest = 64;

    // Starts the thread. When it cannot start, a warning is logged and requests are dropped.
    static SoundPreloader start(std::shared_ptr<SoundCache> cache);

    SoundPreloader(SoundPreloader&&) noexcept;
    SoundPreloader& operator=(SoundPreloader&&) = delete;
    SoundPreloader(const SoundPreloader&) = delete;
    // Closes the request channel and waits for the thread to finish the file in hand.
    ~SoundPreloader();

    // Queues one request; never blocks on the thread's work.
    void send(std::vector<std::filesystem::path> paths);

    // Waits until no request is queued or being worked on; false on timeout.
    bool wait_idle(std::chrono::milliseconds timeout);

    bool running() const;

private:
    struct Channel {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::vector<std::filesystem::path>> requests;
        bool closed = false;
        bool busy = false;
    };

    SoundPreloader(std::shared_ptr<Channel> channel, std::thread thread);
    static void run(Channel& channel, SoundCache& cache);

    std::shared_ptr<Channel> channel_;
    std::thread thread_;
};

}  // namespace tsn::sound
