/*
 * One thread takes activations in push order, waits until the front one is due and completes it;
 * stop() makes it finish the rest without waiting, then joins it.
 */
#include "platform/audio/sim/activation_queue.hpp"

namespace tsn::platform::audio::sim {

// thread_ is the last member, so loop() starts with the mutex and queue already built.
ActivationQueue::ActivationQueue(Complete complete) : complete_(std::move(complete)), thread_([this] { loop(); }) {}

ActivationQueue::~ActivationQueue() { stop(); }

void ActivationQueue::push(DataFlow flow, std::shared_ptr<ActivationHandler> handler,
                           std::chrono::steady_clock::time_point due) {
    {
        std::lock_guard lock(mutex_);
        activations_.push_back(Activation{flow, std::move(handler), due});
    }
    cv_.notify_all();
}

void ActivationQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ActivationQueue::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return stopping_ || !activations_.empty(); });
        if (activations_.empty()) return;  // stopping with nothing left
        // Only the front's time counts: with entries due in 50 and 20 ms, the second completes
        // right after the first.
        if (!stopping_ && cv_.wait_until(lock, activations_.front().due, [&] { return stopping_; })) {
            // Stopping: finish the rest at once.
        }
        Activation a = std::move(activations_.front());
        activations_.pop_front();
        // Unlocked, so the callback may call push().
        lock.unlock();
        complete_(a.flow, *a.handler);
        a.handler.reset();
        lock.lock();
    }
}

}  // namespace tsn::platform::audio::sim
