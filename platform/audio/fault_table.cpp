/*
 * Gives each call a slot with a status, a number of failures left and a counter, which tests arm
 * and the checked calls use up.
 */
#include "platform/audio/fault_table.hpp"

namespace tsn::platform::audio {

void FaultTable::fail(Call call, Status status, int times) noexcept {
    auto i = static_cast<std::size_t>(call);
    status_[i].store(status);
    times_[i].store(times);
}

void FaultTable::clear() noexcept {
    // Zero failures left disarms a slot, since check then never reads its status.
    for (std::size_t i = 0; i < N; ++i) times_[i].store(0);
}

Status FaultTable::check(Call call) noexcept {
    auto i = static_cast<std::size_t>(call);
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    int t = times_[i].load(std::memory_order_relaxed);
    // A failed exchange reloads t, so concurrent checks never spend one failure twice: armed with
    // 2, two checks fail and the third answers kOk.
    while (t != 0) {
        if (t < 0) return status_[i].load();
        if (times_[i].compare_exchange_weak(t, t - 1)) return status_[i].load();
    }
    return code::kOk;
}

std::uint64_t FaultTable::count(Call call) const noexcept {
    return counts_[static_cast<std::size_t>(call)].load();
}

void FaultTable::reset_counts() noexcept {
    for (auto& c : counts_) c.store(0);
}

}  // namespace tsn::platform::audio
