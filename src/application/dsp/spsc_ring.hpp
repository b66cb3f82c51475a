#pragma once
// Lock-free single-producer single-consumer ring.
//
//   auto [producer, consumer] = make_spsc_ring<float>(8192);
//   producer.push(x);              // false when full
//   consumer.pop_into(out, n);     // takes what is there, in order
//
// One thread owns each end. Storage is allocated once by make_spsc_ring; pushes and pops never
// allocate, lock or wait. A reader sees exactly the items pushed before, in order: the producer
// publishes its write count with release order after storing the items, the consumer acquires it
// before reading them (and the same the other way for the free space).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace tsn::dsp {

template <class T>
class SpscRingProducer;
template <class T>
class SpscRingConsumer;
template <class T>
std::pair<SpscRingProducer<T>, SpscRingConsumer<T>> make_spsc_ring(std::size_t capacity);

namespace detail {

template <class T>
struct SpscRingState {
    static_assert(std::is_trivially_copyable_v<T>);
    explicit SpscRingState(std::size_t cap) : capacity(cap), items(new T[cap]()) {}

    const std::size_t capacity;
    std::unique_ptr<T[]> items;
    alignas(64) std::atomic<std::uint64_t> written{0};  // items ever pushed
    alignas(64) std::atomic<std::uint64_t> read{0};     // items ever popped
};

}  // namespace detail

template <class T>
class SpscRingProducer {
public:
    SpscRingProducer() = default;

    std::size_t capacity() const { return state_->capacity; }

    // Items ever pushed and ever taken, for a watcher on any thread.
    const std::atomic<std::uint64_t>& written_count() const { return state_->written; }
    const std::atomic<std::uint64_t>& read_count() const { return state_->read; }

    // Free room, in items.
    std::size_t slots() const {
        const auto w = state_->written.load(std::memory_order_relaxed);
        const auto r = state_->read.load(std::memory_order_acquire);
        return state_->capacity - static_cast<std::size_t>(w - r);
    }

    // Pushes one item; false when the ring is full.
    bool push(const T& item) {
        const auto w = state_->written.load(std::memory_order_relaxed);
        const auto r = state_->read.load(std::memory_order_acquire);
        if (w - r >= state_->capacity) return false;
        state_->items[static_cast<std::size_t>(w % state_->capacity)] = item;
        state_->written.store(w + 1, std::memory_order_release);
        return true;
    }

    // Pushes as many of the n items as there is room for; answers how many.
    std::size_t push_from(const T* items, std::size_t n) {
        const auto w = state_->written.load(std::memory_order_relaxed);
        const auto r = state_->read.load(std::memory_order_acquire);
        const std::size_t cap = state_->capacity;
        n = std::min(n, cap - static_cast<std::size_t>(w - r));
        const std::size_t at = static_cast<std::size_t>(w % cap);
        const std::size_t first = std::min(n, cap - at);
        std::copy_n(items, first, state_->items.get() + at);
        std::copy_n(items + first, n - first, state_->items.get());
        state_->written.store(w + n, std::memory_order_release);
        return n;
    }

private:
    friend std::pair<SpscRingProducer<T>, SpscRingConsumer<T>> make_spsc_ring<T>(std::size_t);
    explicit SpscRingProducer(std::shared_ptr<detail::SpscRingState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::SpscRingState<T>> state_;
};

template <class T>
class SpscRingConsumer {
public:
    SpscRingConsumer() = default;

    std::size_t capacity() const { return state_->capacity; }

    // Items ready to pop.
    std::size_t available() const {
        const auto r = state_->read.load(std::memory_order_relaxed);
        const auto w = state_->written.load(std::memory_order_acquire);
        return static_cast<std::size_t>(w - r);
    }

    bool pop(T& item) {
        const auto r = state_->read.load(std::memory_order_relaxed);
        const auto w = state_->written.load(std::memory_order_acquire);
        if (w == r) return false;
        item = state_->items[static_cast<std::size_t>(r % state_->capacity)];
        state_->read.store(r + 1, std::memory_order_release);
        return true;
    }

    // Pops up to n items into out; answers how many.
    std::size_t pop_into(T* out, std::size_t n) {
        const auto r = state_->read.load(std::memory_order_relaxed);
        const auto w = state_->written.load(std::memory_order_acquire);
        const std::size_t cap = state_->capacity;
        n = std::min(n, static_cast<std::size_t>(w - r));
        const std::size_t at = static_cast<std::size_t>(r % cap);
        const std::size_t first = std::min(n, cap - at);
        std::copy_n(state_->items.get() + at, first, out);
        std::copy_n(state_->items.get(), n - first, out + first);
        state_->read.store(r + n, std::memory_order_release);
        return n;
    }

    // The items ready when it was taken, read in place one run at a time; commit() pops what it
    // took. For a consumer that takes a few items at a time, without an atomic or a division each.
    class Cursor {
    public:
        std::size_t left() const { return left_; }
        // Copies up to n items to out; answers how many.
        std::size_t take(T* out, std::size_t n) {
            n = std::min(n, left_);
            for (std::size_t i = 0; i < n; ++i) {
                out[i] = items_[at_];
                if (++at_ == capacity_) at_ = 0;
            }
            left_ -= n;
            taken_ += n;
            return n;
        }
        // Passes over up to n items, popped with the rest at commit(); answers how many.
        std::size_t skip(std::size_t n) {
            n = std::min(n, left_);
            at_ = (at_ + n) % capacity_;
            left_ -= n;
            taken_ += n;
            return n;
        }

    private:
        friend class SpscRingConsumer;
        Cursor(const T* items, std::size_t capacity, std::size_t at, std::size_t left)
            : items_(items), capacity_(capacity), at_(at), left_(left) {}
        const T* items_;
        std::size_t capacity_, at_, left_, taken_ = 0;
    };

    Cursor cursor() const {
        const auto r = state_->read.load(std::memory_order_relaxed);
        const auto w = state_->written.load(std::memory_order_acquire);
        return Cursor(state_->items.get(), state_->capacity, static_cast<std::size_t>(r % state_->capacity),
                      static_cast<std::size_t>(w - r));
    }
    // Pops what the cursor took since it was taken or last committed.
    void commit(Cursor& c) {
        state_->read.store(state_->read.load(std::memory_order_relaxed) + c.taken_, std::memory_order_release);
        c.taken_ = 0;
    }

    // Drops up to n items; answers how many.
    std::size_t discard(std::size_t n) {
        const auto r = state_->read.load(std::memory_order_relaxed);
        const auto w = state_->written.load(std::memory_order_acquire);
        n = std::min(n, static_cast<std::size_t>(w - r));
        state_->read.store(r + n, std::memory_order_release);
        return n;
    }

    // Empties the ring: moves the read position to the producer's write position.
    void clear() {
        state_->read.store(state_->written.load(std::memory_order_acquire), std::memory_order_release);
    }

private:
    friend std::pair<SpscRingProducer<T>, SpscRingConsumer<T>> make_spsc_ring<T>(std::size_t);
    explicit SpscRingConsumer(std::shared_ptr<detail::SpscRingState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::SpscRingState<T>> state_;
};

// A ring of `capacity` items (at least 1), as its two ends.
template <class T>
std::pair<SpscRingProducer<T>, SpscRingConsumer<T>> make_spsc_ring(std::size_t capacity) {
    auto state = std::make_shared<detail::SpscRingState<T>>(std::max<std::size_t>(capacity, 1));
    return {SpscRingProducer<T>(state), SpscRingConsumer<T>(state)};
}

using RingProducer = SpscRingProducer<float>;
using RingConsumer = SpscRingConsumer<float>;

}  // namespace tsn::dsp
