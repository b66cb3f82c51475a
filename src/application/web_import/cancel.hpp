#pragma once
// A shared cancellation flag: copies share one flag, cancelling is final and wakes every waiter.
// A child is cancelled with its parent but can be cancelled alone.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace tsn::web_import {

class CancelToken {
public:
    CancelToken() : state_(std::make_shared<State>()) {}

    void cancel() const { cancel_state(state_); }
    bool is_cancelled() const {
        std::lock_guard lock(state_->mu);
        return state_->cancelled;
    }
    CancelToken child() const {
        CancelToken c;
        std::lock_guard lock(state_->mu);
        if (state_->cancelled) c.state_->cancelled = true;
        else state_->children.push_back(c.state_);
        return c;
    }
    // True when cancelled within `timeout`.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock lock(state_->mu);
        return state_->cv.wait_for(lock, timeout, [&] { return state_->cancelled; });
    }
    bool same_as(const CancelToken& other) const { return state_ == other.state_; }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool cancelled = false;
        std::vector<std::weak_ptr<State>> children;
    };
    static void cancel_state(const std::shared_ptr<State>& s) {
        std::vector<std::weak_ptr<State>> children;
        {
            std::lock_guard lock(s->mu);
            if (s->cancelled) return;
            s->cancelled = true;
            children.swap(s->children);
        }
        s->cv.notify_all();
        for (auto& w : children)
            if (auto c = w.lock()) cancel_state(c);
    }
    std::shared_ptr<State> state_;
};

}  // namespace tsn::web_import
