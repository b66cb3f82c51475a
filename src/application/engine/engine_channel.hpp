#pragma once
// Bounded queues between command tasks and the engine threads, and one-shot replies.
//
//   auto [tx, rx] = make_channel<Command>(32);
//   tx.send(cmd);                         // waits while 32 are queued; fails once rx is gone
//   auto got = rx.recv_for(10ms);         // value, timeout or closed (every sender gone)
//
// Senders are copyable (each copy keeps the queue open); the receiver is move-only. None of this
// is for real-time code: every call may take the queue's mutex.

#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tsn::engine {

inline constexpr const char* kDisconnectedChannel = "sending on a disconnected channel";

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex mutex;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<T> queue;
    const std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace detail

enum class SendStatus { Sent, Full, Disconnected };

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }
    Sender(const Sender& o) : state_(o.state_) { attach(); }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() { detach(); }

    // Waits for room; Disconnected (the value dropped) once the receiver is gone.
    SendStatus send(T value) {
        if (!state_) return SendStatus::Disconnected;
        std::unique_lock lock(state_->mutex);
        state_->writable.wait(lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
        return push_locked(lock, std::move(value));
    }

    // Never waits: Full when the queue holds `capacity` values.
    SendStatus try_send(T value) { return send_for(std::move(value), std::chrono::nanoseconds::zero()); }

    // Waits at most `timeout` for room.
    template <class Rep, class Period>
    SendStatus send_for(T value, std::chrono::duration<Rep, Period> timeout) {
        if (!state_) return SendStatus::Disconnected;
        std::unique_lock lock(state_->mutex);
        const bool room = state_->writable.wait_for(
            lock, timeout, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
        if (!room) return SendStatus::Full;
        return push_locked(lock, std::move(value));
    }

    bool connected() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_alive;
    }

private:
    SendStatus push_locked(std::unique_lock<std::mutex>& lock, T&& value) {
        if (!state_->receiver_alive) return SendStatus::Disconnected;
        state_->queue.push_back(std::move(value));
        lock.unlock();
        state_->readable.notify_one();
        return SendStatus::Sent;
    }
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            --state_->senders;
        }
        state_->readable.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

struct RecvTimeout {};
struct RecvClosed {};

template <class T>
using Received = std::variant<T, RecvTimeout, RecvClosed>;

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        close();
        state_ = std::move(o.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() { close(); }

    // A value, or RecvClosed once the queue is empty and every sender is gone, or RecvTimeout.
    template <class Rep, class Period>
    Received<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        if (!state_) return RecvClosed{};
        std::unique_lock lock(state_->mutex);
        const bool ready = state_->readable.wait_for(lock, timeout,
                                                     [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (!ready) return RecvTimeout{};
        if (state_->queue.empty()) return RecvClosed{};
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        lock.unlock();
        state_->writable.notify_one();
        return value;
    }

    // Waits without limit.
    std::optional<T> recv() {
        for (;;) {
            auto got = recv_for(std::chrono::hours(1));
            if (auto* v = std::get_if<T>(&got)) return std::move(*v);
            if (std::holds_alternative<RecvClosed>(got)) return std::nullopt;
        }
    }

    std::optional<T> try_recv() {
        auto got = recv_for(std::chrono::nanoseconds::zero());
        if (auto* v = std::get_if<T>(&got)) return std::move(*v);
        return std::nullopt;
    }

    // Drops the receiving end: queued values are discarded and every send fails from now on.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_->writable.notify_all();
        state_.reset();
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

// ---- one-shot replies ----

namespace detail {
template <class T>
struct OneShotState {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class ReplySender {
public:
    ReplySender() = default;
    explicit ReplySender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&& o) noexcept {
        finish();
        state_ = std::move(o.state_);
        return *this;
    }
    ReplySender(const ReplySender&) = delete;
    ~ReplySender() { finish(); }

    // Delivers once; false when the waiting side has gone (the value is dropped).
    bool send(T value) {
        if (!state_) return false;
        bool delivered = false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_gone) {
                state_->value = std::move(value);
                delivered = true;
            }
            state_->sender_gone = true;
        }
        state_->changed.notify_all();
        state_.reset();
        return delivered;
    }
    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    void finish() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
        }
        state_->changed.notify_all();
        state_.reset();
    }
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class ReplyReceiver {
public:
    ReplyReceiver() = default;
    explicit ReplyReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
    ReplyReceiver(ReplyReceiver&&) noexcept = default;
    ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
    ReplyReceiver(const ReplyReceiver&) = delete;
    ~ReplyReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
    }

    // The value; RecvClosed when the sender went away without one; RecvTimeout.
    template <class Rep, class Period>
    Received<T> wait_for(std::chrono::duration<Rep, Period> timeout) {
        if (!state_) return RecvClosed{};
        std::unique_lock lock(state_->mutex);
        if (!state_->changed.wait_for(lock, timeout, [&] { return state_->value.has_value() || state_->sender_gone; }))
            return RecvTimeout{};
        if (!state_->value) return RecvClosed{};
        T v = std::move(*state_->value);
        state_->value.reset();
        return v;
    }

private:
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace tsn::engine

namespace tsn::engine {

// Starts a thread for `body`; a thread that cannot start ends the process ("failed to spawn
// thread").
template <class F>
std::thread spawn_or_abort(F&& body) {
    try {
        return std::thread(std::forward<F>(body));
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

// A shared cancellation flag: copies see the same flag; cancelling is final.
class CancellationToken {
public:
    CancellationToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    void cancel() const { flag_->store(true, std::memory_order_release); }
    bool is_cancelled() const { return flag_->load(std::memory_order_acquire); }
    bool same_as(const CancellationToken& other) const { return flag_ == other.flag_; }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace tsn::engine
