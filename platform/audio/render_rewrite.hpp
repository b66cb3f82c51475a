#pragma once
// A render client's replacement for the frames it queued last, handed to a server side that can
// write over what the server has not yet played. Both sides use it on the server's audio thread,
// within one cycle of a client it drives:
//
//   server: room = frames it may replace; drives the client; takes `frames` of `data` (the last
//           `frames` frames written before this cycle's, in the stream's float format); both to 0
//   client: while room is set, may fill data with k <= room frames and set frames = k
//
// The client owns the storage; it outlives the stream.

#include <atomic>
#include <cstdint>

namespace tsn::platform::audio {

struct RenderRewrite {
    float* data = nullptr;
    std::uint32_t capacity = 0;  // frames
    std::uint32_t channels = 0;
    std::atomic<std::uint32_t> room{0};
    std::atomic<std::uint32_t> frames{0};
};

}  // namespace tsn::platform::audio
