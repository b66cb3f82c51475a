/*
 * Replaces the global operator new and delete with versions over malloc and free that count calls.
 * The counts are thread-local and move only while a HeapWatch is alive on that thread, so other
 * threads do not disturb them. Creating a watch sets both counts to zero, so a nested one also
 * restarts the numbers of the outer one.
 */
#include "heap_watch.hpp"

#include <cstdlib>
#include <new>

namespace {

struct Counts {
    int watching = 0;
    std::size_t allocations = 0;
    std::size_t frees = 0;
};
thread_local Counts counts;

void* allocate(std::size_t n, std::size_t align) {
    if (counts.watching) ++counts.allocations;
    // malloc(0) may return null, which would be taken for a lack of memory.
    if (n == 0) n = 1;
    // aligned_alloc gets a multiple of the alignment: 100 bytes at 64 become 128.
    void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align) : std::malloc(n);
    if (!p) throw std::bad_alloc();
    return p;
}

void release(void* p) noexcept {
    if (p && counts.watching) ++counts.frees;
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n, 0); }
void* operator new[](std::size_t n) { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace tsn::noise_test {

HeapWatch::HeapWatch() {
    ++counts.watching;
    counts.allocations = 0;
    counts.frees = 0;
}
HeapWatch::~HeapWatch() { --counts.watching; }
std::size_t HeapWatch::allocations() const { return counts.allocations; }
std::size_t HeapWatch::frees() const { return counts.frees; }

}  // namespace tsn::noise_test
