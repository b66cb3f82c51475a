#pragma once
// Delivers endpoint notifications to registered clients on a thread of its own.

#include "platform/audio/interfaces.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tsn::platform::audio {

class NotificationHub {
public:
    NotificationHub();
    ~NotificationHub();
    NotificationHub(const NotificationHub&) = delete;
    NotificationHub& operator=(const NotificationHub&) = delete;

    Status add(std::shared_ptr<NotificationClient> client);
    // No call reaches the client after this returns (unless called on the hub's own thread).
    Status remove(const std::shared_ptr<NotificationClient>& client);
    // Queues a call for every client registered when it is delivered.
    void post(std::function<void(NotificationClient&)> call);
    // Waits until everything posted so far was delivered.
    void flush();
    std::thread::id thread_id() const { return thread_.get_id(); }

private:
    void run();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void(NotificationClient&)>> queue_;
    std::vector<std::shared_ptr<NotificationClient>> clients_;
    std::uint64_t posted_ = 0;
    std::uint64_t delivered_ = 0;
    bool stop_ = false;
    std::mutex dispatch_;
    std::thread thread_;
};

}  // namespace tsn::platform::audio
