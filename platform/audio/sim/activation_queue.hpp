#pragma once
// Activations of a default device, completed in order on a thread of their own once due.

#include "platform/audio/interfaces.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tsn::platform::audio::sim {

class ActivationQueue {
public:
    // Completes an activation (on the queue's thread).
    using Complete = std::function<void(DataFlow, ActivationHandler&)>;

    explicit ActivationQueue(Complete complete);
    ~ActivationQueue();

    void push(DataFlow flow, std::shared_ptr<ActivationHandler> handler, std::chrono::steady_clock::time_point due);
    // Completes what is queued at once and ends the thread.
    void stop();
    std::thread::id thread_id() const { return thread_.get_id(); }

private:
    void loop();

    struct Activation {
        DataFlow flow;
        std::shared_ptr<ActivationHandler> handler;
        std::chrono::steady_clock::time_point due;
    };
    Complete complete_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Activation> activations_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tsn::platform::audio::sim
