#pragma once
// The three rings of a mixing session and their two reset counters.
//
//   mic ring            32768 floats   capture → output       mono "mic sent" samples, room for
//                                                            what a stalled server hands over at once
//   monitoring ring     24576 floats   output → monitoring    frames (monitor L, monitor R, echo ref)
//   echo reference ring  8192 floats   monitoring → capture   mono echo reference
//
// Each of the six ends sits behind its own mutex. Callbacks only try it (`try_lock_end`): a busy end
// means silence or a skipped step for that buffer. A stream start locks a consumer end to empty
// its ring (`empty_ring`), so a flush never overlaps a read.

#include "application/dsp/spsc_ring.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tsn::dsp {

inline constexpr std::size_t kMicRingCapacity = 32768;
inline constexpr std::size_t kMonitoringRingCapacity = 24576;
inline constexpr std::size_t kEchoReferenceRingCapacity = 8192;

template <class End>
struct LockedEnd {
    std::mutex mutex;
    End end;
};

using LockedProducer = LockedEnd<RingProducer>;
using LockedConsumer = LockedEnd<RingConsumer>;

struct StreamRings {
    std::shared_ptr<LockedProducer> mic_producer;
    std::shared_ptr<LockedConsumer> mic_consumer;
    std::shared_ptr<LockedProducer> monitoring_producer;
    std::shared_ptr<LockedConsumer> monitoring_consumer;
    std::shared_ptr<LockedProducer> echo_producer;
    std::shared_ptr<LockedConsumer> echo_consumer;
    // Moved by stream starts; the output callback's reader and the monitoring callback's reader
    // reset themselves when theirs changes.
    std::shared_ptr<std::atomic<std::uint32_t>> output_reader_reset;
    std::shared_ptr<std::atomic<std::uint32_t>> monitoring_reader_reset;
};

// Allocates the rings; every ring empty, both counters 0.
StreamRings create_stream_rings();

// For callbacks: the end's lock if it was free, else an unowned lock (skip the step).
template <class End>
std::unique_lock<std::mutex> try_lock_end(LockedEnd<End>& end) {
    return std::unique_lock<std::mutex>(end.mutex, std::try_to_lock);
}

// For stream starts (not real-time): waits for the consumer's lock and empties the ring.
void empty_ring(LockedConsumer& consumer);

}  // namespace tsn::dsp
