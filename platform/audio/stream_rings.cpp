/*
 * Moves frames between one producer and one consumer without locks. The read and write counters
 * grow without wrapping and are reduced modulo the capacity when bytes are addressed, so write
 * minus read is the fill level. Each side stores its own counter with release after touching the
 * bytes, and the other loads it with acquire. RenderQueue passes plain frames from client to
 * server; CapturePackets adds a second ring of packet records for the way back. The client sees
 * one contiguous block, with staging standing in where the ring wraps.
 */
#include "platform/audio/stream_rings.hpp"

#include <algorithm>
#include <cstring>

namespace tsn::platform::audio {

// Allocates and may throw, and it replaces the storage, so neither side may be using the ring. The
// staging area is as large as the ring because a render request may cover the full capacity. The
// counters are left alone.
void FrameRing::assign(std::uint32_t frames, std::uint32_t period_frames, const StreamFormat& f) {
    bytes.assign(static_cast<std::size_t>(frames) * f.block_align, 0);
    staging.assign(static_cast<std::size_t>(frames) * f.block_align, 0);
    format = f;
    capacity = frames;
    period = period_frames;
}

// --- render ---

Status RenderQueue::get_buffer(FrameRing& ring, std::uint32_t frames, std::uint8_t*& data) noexcept {
    // One buffer can be out at a time, since pending_frames_ and pending_staged_ describe a single
    // request.
    if (pending_) return code::kAudioOutOfOrder;
    const std::uint64_t w = ring.write.load(std::memory_order_relaxed);
    const std::uint64_t r = ring.read.load(std::memory_order_acquire);
    // With capacity 960, write 1200 and read 480, 720 frames are queued and 240 fit.
    if (frames > ring.capacity - static_cast<std::uint32_t>(w - r)) return code::kAudioBufferTooLarge;
    const std::size_t offset = static_cast<std::size_t>(w % ring.capacity);
    // At capacity 960, 200 frames from offset 800 would run past the end and go to staging; 160
    // frames end exactly there and are written in place.
    pending_staged_ = offset + frames > ring.capacity;
    data = pending_staged_ ? ring.staging.data() : ring.bytes.data() + offset * ring.format.block_align;
    pending_frames_ = frames;
    pending_ = true;
    return code::kOk;
}

Status RenderQueue::release_buffer(FrameRing& ring, std::uint32_t frames, std::uint32_t flags) noexcept {
    if (!pending_) return code::kAudioOutOfOrder;
    // Releasing fewer frames than were requested is fine, and 0 gives the buffer back unused. Too
    // many leaves the buffer pending, so the client can release again with a valid count.
    if (frames > pending_frames_) return code::kAudioInvalidSize;
    const std::uint64_t w = ring.write.load(std::memory_order_relaxed);
    // Gives the same offset as in get_buffer, because nothing moves write between the two calls.
    const std::size_t offset = static_cast<std::size_t>(w % ring.capacity);
    const std::size_t ba = ring.format.block_align;
    std::uint8_t* target = pending_staged_ ? ring.staging.data() : ring.bytes.data() + offset * ba;
    // Must precede the staging copy below, which then carries the silence into the ring.
    if (flags & buffer_flag::kSilent) fill_silence(target, frames * ba, ring.format.kind);
    if (pending_staged_) {
        // For 200 frames at offset 800 of 960, 160 go to the end and 40 to the start. If only 100
        // are released, the minimum makes the second copy empty.
        const std::size_t first = std::min<std::size_t>(frames, ring.capacity - offset);
        std::memcpy(ring.bytes.data() + offset * ba, ring.staging.data(), first * ba);
        std::memcpy(ring.bytes.data(), ring.staging.data() + first * ba, (frames - first) * ba);
    }
    // Stored after the bytes are in place: the server's acquire load of write then guarantees that
    // it reads finished frames.
    ring.write.store(w + frames, std::memory_order_release);
    pending_ = false;
    return code::kOk;
}

std::uint32_t RenderQueue::queued(const FrameRing& ring) noexcept {
    return static_cast<std::uint32_t>(ring.write.load(std::memory_order_acquire) -
                                      ring.read.load(std::memory_order_relaxed));
}

std::uint32_t RenderQueue::consume(FrameRing& ring, std::uint8_t* dst, std::uint32_t frames) noexcept {
    const std::uint64_t r = ring.read.load(std::memory_order_relaxed);
    const std::uint64_t w = ring.write.load(std::memory_order_acquire);
    // Takes the minimum in 64 bits before narrowing; a result below the request means the queue
    // ran dry.
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(w - r, frames));
    const std::size_t ba = ring.format.block_align;
    const std::size_t offset = static_cast<std::size_t>(r % ring.capacity);
    const std::size_t first = std::min<std::size_t>(n, ring.capacity - offset);
    // A null destination discards the frames, yet read still advances below.
    if (dst) {
        std::memcpy(dst, ring.bytes.data() + offset * ba, first * ba);
        std::memcpy(dst + first * ba, ring.bytes.data(), (n - first) * ba);
    }
    // Hands the space back to the client, so it must follow the copies; otherwise new frames could
    // overwrite bytes still being read.
    ring.read.store(r + n, std::memory_order_release);
    return n;
}

// --- capture ---

void CapturePackets::assign(std::size_t count) { packets_.assign(count, Packet{}); }

// Cuts the incoming frames into packets of one period. The fill_* fields survive between calls:
// with a period of 480, a call with 512 frames publishes one packet and keeps 32, and the next
// call goes on from there. The answer says whether a packet was published.
bool CapturePackets::produce(FrameRing& ring, const std::uint8_t* src, std::uint32_t frames, std::uint64_t qpc_end,
                             bool silent, bool flush) noexcept {
    const std::size_t ba = ring.format.block_align;
    const std::uint64_t cap = ring.capacity;
    std::uint32_t done = 0;
    bool published = false;
    // Publishes the packet being filled; `later` frames of this call follow it.
    auto publish = [&](std::uint64_t later) {
        // A lost packet is not published; its loss is remembered and flagged on the next one that
        // is.
        if (fill_lost_) {
            discontinuity_ = true;
        } else {
            const std::uint64_t pw = packet_write_.load(std::memory_order_relaxed);
            Packet& p = packets_[pw % packets_.size()];
            p.start = fill_start_;
            p.frames = fill_frames_;
            p.flags = (discontinuity_ ? buffer_flag::kDataDiscontinuity : 0) | (fill_silent_ ? buffer_flag::kSilent : 0);
            p.device_position = fill_device_position_;
            // Steps back from the end of this call to the packet's first frame, in 100 ns units.
            // With 480 later frames and 480 in the packet at 48000 Hz, 960 frames give 200000
            // units, or 20 ms.
            const std::uint64_t back = (later + fill_frames_) * 10'000'000ull / ring.format.rate;
            p.qpc = qpc_end > back ? qpc_end - back : 0;
            discontinuity_ = false;
            // write moves at publication, so frames of an unfinished packet stay outside the fill
            // level. The packet index follows last, because the client takes it as proof that the
            // record and its frames are complete.
            ring.write.store(fill_start_ + fill_frames_, std::memory_order_release);
            packet_write_.store(pw + 1, std::memory_order_release);
            published = true;
        }
        fill_frames_ = 0;
    };
    while (done < frames) {
        if (fill_frames_ == 0) {
            // A new packet: it is lost when the ring or the packet list has no room for it.
            fill_start_ = ring.write.load(std::memory_order_relaxed);
            const std::uint64_t r = ring.read.load(std::memory_order_acquire);
            const std::uint64_t pr = packet_read_.load(std::memory_order_acquire);
            // Room for a whole period is demanded up front, even if a flush later cuts the packet
            // short. With capacity 960, period 480 and write at 960, a read of 0 loses the packet
            // and 480 lets it fit. The verdict holds for the entire packet.
            fill_lost_ = fill_start_ + ring.period - r > cap ||
                         packet_write_.load(std::memory_order_relaxed) - pr >= packets_.size();
            // Starts as silent, and a single call with sound in it clears that for the packet.
            fill_silent_ = true;
            fill_device_position_ = device_frames_.load(std::memory_order_relaxed);
        }
        const std::uint32_t k = std::min(frames - done, ring.period - fill_frames_);
        if (!fill_lost_) {
            for (std::uint32_t i = 0; i < k; ++i) {
                // The modulo is applied per frame, so a packet may wrap around the end of the
                // ring.
                std::uint8_t* dst = ring.bytes.data() + ((fill_start_ + fill_frames_ + i) % cap) * ba;
                if (src) std::memcpy(dst, src + (done + i) * ba, ba);
                else fill_silence(dst, ba, ring.format.kind);
            }
        }
        if (!silent) fill_silent_ = false;
        fill_frames_ += k;
        done += k;
        // Lost frames count too, so the device position of the next packet shows the size of the
        // gap.
        device_frames_.fetch_add(k, std::memory_order_relaxed);
        if (fill_frames_ == ring.period) publish(frames - done);
    }
    // Zero later frames, because the loop has used up the whole input.
    if (flush && fill_frames_ != 0) publish(0);
    return published;
}

std::uint32_t CapturePackets::next_size() const noexcept {
    const std::uint64_t pr = packet_read_.load(std::memory_order_relaxed);
    // A packet the client holds is still reported, as packet_read_ moves on release.
    return packet_write_.load(std::memory_order_acquire) == pr ? 0 : packets_[pr % packets_.size()].frames;
}

Status CapturePackets::get_buffer(FrameRing& ring, std::uint8_t*& data, std::uint32_t& frames, std::uint32_t& flags,
                                  std::uint64_t* device_position, std::uint64_t* qpc_position) noexcept {
    if (packet_out_) return code::kAudioOutOfOrder;
    const std::uint64_t pr = packet_read_.load(std::memory_order_relaxed);
    if (packet_write_.load(std::memory_order_acquire) == pr) {
        data = nullptr;
        frames = 0;
        flags = 0;
        return code::kAudioBufferEmpty;
    }
    const Packet& p = packets_[pr % packets_.size()];
    const std::size_t ba = ring.format.block_align;
    const std::size_t offset = static_cast<std::size_t>(p.start % ring.capacity);
    // A packet that wraps is joined in staging: at offset 800 of 960, 480 frames are copied as 160
    // and 320. Otherwise the client reads straight from the ring.
    if (offset + p.frames <= ring.capacity) {
        data = ring.bytes.data() + offset * ba;
    } else {
        const std::size_t first = ring.capacity - offset;
        std::memcpy(ring.staging.data(), ring.bytes.data() + offset * ba, first * ba);
        std::memcpy(ring.staging.data() + first * ba, ring.bytes.data(), (p.frames - first) * ba);
        data = ring.staging.data();
    }
    frames = p.frames;
    flags = p.flags;
    if (device_position) *device_position = p.device_position;
    if (qpc_position) *qpc_position = p.qpc;
    packet_out_ = true;
    return code::kOk;
}

Status CapturePackets::release_buffer(FrameRing& ring, std::uint32_t frames) noexcept {
    if (!packet_out_) return code::kAudioOutOfOrder;
    // Zero frames puts the packet back: no index moves, so the next get_buffer returns it again.
    if (frames == 0) {
        packet_out_ = false;
        return code::kOk;
    }
    const std::uint64_t pr = packet_read_.load(std::memory_order_relaxed);
    const Packet& p = packets_[pr % packets_.size()];
    // A packet is released whole or not at all; on a wrong size it stays out.
    if (frames != p.frames) return code::kAudioInvalidSize;
    // The record must be read before packet_read_ advances, since that store lets the server reuse
    // the slot.
    ring.read.store(p.start + p.frames, std::memory_order_release);
    packet_read_.store(pr + 1, std::memory_order_release);
    packet_out_ = false;
    return code::kOk;
}

// Drops published packets and the one being filled; the next produce starts afresh. packet_out_ is
// not touched, so no packet may be held by the client. The ring's read index is moved by the
// caller.
void CapturePackets::clear() noexcept {
    packet_read_.store(packet_write_.load());
    fill_frames_ = 0;
    discontinuity_ = false;
}

}  // namespace tsn::platform::audio
