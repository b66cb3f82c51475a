#pragma once
// The frames of a stream in a ring shared by one producer and one consumer, and the two ways
// a stream uses it: a render queue (the client writes, the server reads) and capture packets
// (the server publishes whole packets, the client reads them). Nothing here locks, waits or,
// after `assign`, allocates.

#include "platform/audio/interfaces.hpp"
#include "platform/audio/stream_format.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tsn::platform::audio {

struct FrameRing {
    // Sizes the ring for `frames` frames of `f` delivered in periods of `period` frames; throws
    // std::bad_alloc.
    void assign(std::uint32_t frames, std::uint32_t period, const StreamFormat& f);
    // Frames written and not yet read.
    std::uint32_t filled() const noexcept {
        return static_cast<std::uint32_t>(write.load(std::memory_order_acquire) - read.load(std::memory_order_acquire));
    }

    StreamFormat format;
    std::uint32_t capacity = 0;  // frames
    std::uint32_t period = 0;    // frames
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> staging;
    std::atomic<std::uint64_t> write{0};
    std::atomic<std::uint64_t> read{0};
};

// Render: the client's get/release buffer pair and the server's reads.
class RenderQueue {
public:
    Status get_buffer(FrameRing& ring, std::uint32_t frames, std::uint8_t*& data) noexcept;
    Status release_buffer(FrameRing& ring, std::uint32_t frames, std::uint32_t flags) noexcept;
    bool pending() const noexcept { return pending_; }
    // Frames waiting in the ring.
    static std::uint32_t queued(const FrameRing& ring) noexcept;
    // Copies up to `frames` queued frames to dst (null: drops them) and answers how many.
    static std::uint32_t consume(FrameRing& ring, std::uint8_t* dst, std::uint32_t frames) noexcept;

private:
    std::uint32_t pending_frames_ = 0;
    bool pending_ = false;
    bool pending_staged_ = false;
};

// Capture: packets of at most a period, assembled by the server and read by the client.
class CapturePackets {
public:
    // Room for `count` packets; throws std::bad_alloc.
    void assign(std::size_t count);
    // Appends frames (see StreamCore::server_produce); true when a packet was published.
    bool produce(FrameRing& ring, const std::uint8_t* src, std::uint32_t frames, std::uint64_t qpc_end, bool silent,
                 bool flush) noexcept;
    std::uint32_t next_size() const noexcept;
    Status get_buffer(FrameRing& ring, std::uint8_t*& data, std::uint32_t& frames, std::uint32_t& flags,
                      std::uint64_t* device_position, std::uint64_t* qpc_position) noexcept;
    Status release_buffer(FrameRing& ring, std::uint32_t frames) noexcept;
    bool out() const noexcept { return packet_out_; }
    // Drops published packets and the one being assembled.
    void clear() noexcept;
    void mark_discontinuity() noexcept { discontinuity_ = true; }
    // Frames the device delivered so far.
    std::uint64_t device_frames() const noexcept { return device_frames_.load(std::memory_order_relaxed); }

private:
    struct Packet {
        std::uint64_t start = 0;  // ring index of the first frame
        std::uint32_t frames = 0;
        std::uint32_t flags = 0;
        std::uint64_t device_position = 0;
        std::uint64_t qpc = 0;
    };

    // Single producer (server), single consumer (client).
    std::vector<Packet> packets_;
    std::atomic<std::uint64_t> packet_write_{0};
    std::atomic<std::uint64_t> packet_read_{0};
    // Server-side assembly.
    std::uint32_t fill_frames_ = 0;
    std::uint64_t fill_start_ = 0;
    bool fill_silent_ = true;
    bool fill_lost_ = false;
    std::uint64_t fill_device_position_ = 0;
    bool discontinuity_ = false;
    std::atomic<std::uint64_t> device_frames_{0};
    // Client side.
    bool packet_out_ = false;
};

}  // namespace tsn::platform::audio
