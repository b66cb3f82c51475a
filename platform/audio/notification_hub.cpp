/*
 * Runs posted calls one at a time, in posting order, on the hub's own thread. mutex_ guards the
 * queue, the client list and the counters; dispatch_ is held while one call goes round the
 * clients, which is what a removal waits for. Clients are called without mutex_, so they may post,
 * add or remove from inside a callback.
 */
#include "platform/audio/notification_hub.hpp"

#include <algorithm>

namespace tsn::platform::audio {

NotificationHub::NotificationHub() : thread_([this] { run(); }) {}

NotificationHub::~NotificationHub() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

Status NotificationHub::add(std::shared_ptr<NotificationClient> client) {
    if (!client) return code::kPointer;
    std::lock_guard lock(mutex_);
    clients_.push_back(std::move(client));
    return code::kOk;
}

Status NotificationHub::remove(const std::shared_ptr<NotificationClient>& client) {
    std::unique_lock dispatch(dispatch_, std::defer_lock);
    // The hub's thread already holds dispatch_ during a callback and would deadlock on it. Other
    // threads take it before mutex_, the same order as in run.
    if (std::this_thread::get_id() != thread_.get_id()) dispatch.lock();
    std::lock_guard lock(mutex_);
    auto it = std::find(clients_.begin(), clients_.end(), client);
    if (it == clients_.end()) return code::kNotFound;
    clients_.erase(it);
    return code::kOk;
}

void NotificationHub::post(std::function<void(NotificationClient&)> call) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(call));
        ++posted_;
    }
    cv_.notify_all();
}

void NotificationHub::flush() {
    std::unique_lock lock(mutex_);
    // Later posts do not prolong the wait. A callback must not flush, as its own call counts as
    // delivered only after it returns.
    const std::uint64_t target = posted_;
    cv_.wait(lock, [&] { return delivered_ >= target || stop_; });
}

void NotificationHub::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        // Tested before the queue, so calls still waiting at destruction are dropped.
        if (stop_) return;
        auto call = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        {
            std::lock_guard dispatch(dispatch_);
            std::vector<std::shared_ptr<NotificationClient>> clients;
            {
                std::lock_guard l(mutex_);
                clients = clients_;
            }
            for (auto& c : clients) {
                // Looked up again because an earlier client's callback may have removed this one
                // since the copy was made.
                bool still = false;
                {
                    std::lock_guard l(mutex_);
                    still = std::find(clients_.begin(), clients_.end(), c) != clients_.end();
                }
                if (still) call(*c);
            }
        }
        lock.lock();
        ++delivered_;
        cv_.notify_all();
    }
}

}  // namespace tsn::platform::audio
