#pragma once
// Failures a test injects into the calls of a stream or device, and the calls' counters.

#include "platform/audio/interfaces.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tsn::platform::audio {

// Calls a simulation can make fail on purpose.
enum class Call : std::uint8_t {
    Activate,
    ActivateAsync,
    OpenPropertyStore,
    GetDataFlow,
    EnumEndpoints,
    GetCount,
    Item,
    GetDefaultEndpoint,
    GetMixFormat,
    IsFormatSupported,
    GetBufferSizeLimits,
    GetDevicePeriod,
    Initialize,
    GetBufferSize,
    GetStreamLatency,
    SetEventHandle,
    GetService,
    Start,
    Stop,
    Reset,
    GetCurrentPadding,
    RenderGetBuffer,
    RenderReleaseBuffer,
    CaptureGetNextPacketSize,
    CaptureGetBuffer,
    CaptureReleaseBuffer,
    ClockGetFrequency,
    ClockGetPosition,
    kCount
};

// Injected failures and call counters, lock-free.
class FaultTable {
public:
    // Makes the next `times` calls fail with `status` (times < 0: until cleared).
    void fail(Call call, Status status, int times = 1) noexcept;
    void clear() noexcept;
    // Counts the call and answers the injected failure, or kOk.
    Status check(Call call) noexcept;
    std::uint64_t count(Call call) const noexcept;
    void reset_counts() noexcept;

private:
    static constexpr std::size_t N = static_cast<std::size_t>(Call::kCount);
    std::atomic<Status> status_[N]{};
    std::atomic<int> times_[N]{};
    std::atomic<std::uint64_t> counts_[N]{};
};

}  // namespace tsn::platform::audio
