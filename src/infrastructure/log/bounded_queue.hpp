/*
 * Keeps values in a fixed ring of cells that several threads may push to and pop from without a
 * lock. Tail and head only grow and are mapped to cells by modulo. A thread claims a position by
 * compare-exchange, moves the value, then advances the cell's sequence to hand it to the other
 * side.
 */
#pragma once
// A bounded multi-producer queue that never waits: a push into a full queue fails at once.
// Each slot carries a sequence number telling whose turn it is (producer or consumer).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace tsn::log {

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity), cells_(new Cell[capacity]) {
        // Sequence i marks cell i as free for the push at position i.
        for (std::size_t i = 0; i < capacity; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
    }

    std::size_t capacity() const { return capacity_; }

    bool try_push(T&& value) noexcept {
        std::size_t pos = tail_.load(std::memory_order_relaxed);
        Cell* cell;
        while (true) {
            cell = &cells_[pos % capacity_];
            const std::size_t seq = cell->seq.load(std::memory_order_acquire);
            // With capacity 4, the push at position 0 leaves sequence 1. The push at position 4
            // meets the same cell, gets 1 - 4 = -3 and reports full; once popped, the sequence is
            // 4 and the difference 0.
            const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
            if (diff == 0) {
                // A failed exchange reloads pos, so the loop retries with the current tail.
                if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
            } else if (diff < 0) {
                return false;  // full
            } else {
                pos = tail_.load(std::memory_order_relaxed);
            }
        }
        cell->value = std::move(value);
        // The release pairs with the acquire in try_pop, so a consumer that sees this sequence
        // also sees the value.
        cell->seq.store(pos + 1, std::memory_order_release);
        return true;
    }

    bool try_pop(T& out) noexcept {
        std::size_t pos = head_.load(std::memory_order_relaxed);
        Cell* cell;
        while (true) {
            cell = &cells_[pos % capacity_];
            const std::size_t seq = cell->seq.load(std::memory_order_acquire);
            const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + 1);
            if (diff == 0) {
                if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
            } else if (diff < 0) {
                return false;  // empty
            } else {
                pos = head_.load(std::memory_order_relaxed);
            }
        }
        out = std::move(cell->value);
        // Frees the cell for the push one lap later.
        cell->seq.store(pos + capacity_, std::memory_order_release);
        return true;
    }

private:
    struct Cell {
        std::atomic<std::size_t> seq;
        T value;
    };
    const std::size_t capacity_;
    std::unique_ptr<Cell[]> cells_;
    // Separate cache lines keep producers and consumers from slowing each other through these
    // counters.
    alignas(64) std::atomic<std::size_t> tail_{0};
    alignas(64) std::atomic<std::size_t> head_{0};
};

}  // namespace tsn::log
