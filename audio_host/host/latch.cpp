/*
 * Lets a spawned thread wait until its builder releases the latch or destroys it. The builder
 * changes the record first and unparks afterwards, so a woken waiter sees the new state.
 */
#include "audio_host/host/latch.hpp"

#include "audio_host/fatal.hpp"

namespace tsn::audio_host {

void Parker::park() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return token_; });
    // Uses up the token; several unparks before one park count as one.
    token_ = false;
}

void Parker::unpark() {
    {
        std::lock_guard lock(mutex_);
        token_ = true;
    }
    cv_.notify_one();
}

bool LatchWaiter::wait() {
    for (;;) {
        {
            // This strong reference must end before park(), or the waiter itself would keep a
            // dropped latch's record alive.
            auto record = record_.lock();
            if (!record) return false;
            if (record->released.load(std::memory_order_acquire)) return true;
        }
        parker_->park();
    }
}

Latch::~Latch() {
    if (!record_ && threads_.empty()) return;  // moved from
    record_.reset();
    wake_all();
}

LatchWaiter Latch::waiter(std::shared_ptr<Parker> parker) const {
    if (!record_) fatal("waiter called on a dropped Latch");
    return LatchWaiter(record_, std::move(parker));
}

void Latch::register_thread(std::shared_ptr<Parker> parker) { threads_.push_back(std::move(parker)); }

void Latch::release() {
    if (record_) record_->released.store(true, std::memory_order_release);
    wake_all();
}

void Latch::wake_all() {
    for (const auto& t : threads_) t->unpark();
}

}  // namespace tsn::audio_host
