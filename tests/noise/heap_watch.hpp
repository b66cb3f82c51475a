#pragma once
// Counts the allocations and frees made by one thread while a HeapWatch of it is alive (the
// noise tests' binary replaces the global operator new and delete for this).

#include <cstddef>

namespace tsn::noise_test {

class HeapWatch {
public:
    HeapWatch();
    ~HeapWatch();
    HeapWatch(const HeapWatch&) = delete;
    HeapWatch& operator=(const HeapWatch&) = delete;

    std::size_t allocations() const;
    std::size_t frees() const;
};

}  // namespace tsn::noise_test
