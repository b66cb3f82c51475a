#pragma once
// How a client's stream meets its endpoint before it runs: the formats the endpoint takes, its
// period and buffer limits, and the checked and sized request an initialize call opens. It asks
// the port and keeps no state of its own.

#include "platform/audio/interfaces.hpp"
#include "platform/audio/stream_format.hpp"

#include <cstdint>

namespace tsn::platform::audio {

class StreamPort;

struct OpenRequest {
    StreamFormat format;
    std::uint32_t flags = 0;
    bool capture = false;   // the client reads (capture endpoint, or loopback of a render one)
    bool loopback = false;
    std::uint32_t buffer_frames = 0;
    std::uint32_t period_frames = 0;
};

class StreamSetup {
public:
    explicit StreamSetup(StreamPort& port) noexcept : port_(port) {}

    // Checks an initialize call against the endpoint and sizes its stream: a period of the
    // device's, a buffer of what the client asked for but at least the port's least.
    Status plan(ShareMode mode, std::uint32_t stream_flags, Duration100ns buffer_duration, const WaveFormat* format,
                OpenRequest& out);
    // kOk, or kFalse with the endpoint's mix format in `closest` when one is asked for.
    Status is_format_supported(ShareMode mode, const WaveFormat* format, OwnedWaveFormat* closest);
    Status device_period(Duration100ns* default_period, Duration100ns* minimum_period);
    Status buffer_size_limits(const WaveFormat* format, Duration100ns& min_duration, Duration100ns& max_duration);

private:
    StreamPort& port_;
};

}  // namespace tsn::platform::audio
