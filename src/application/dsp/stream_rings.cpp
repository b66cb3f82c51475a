/*
 * Builds the session's rings, splitting each into two ends that are shared and locked separately,
 * and empties a ring from its consumer end.
 */
#include "application/dsp/stream_rings.hpp"

namespace tsn::dsp {

namespace {

// A mutex cannot move, so each locked end is built in place first and the ring's end is then moved
// into it.
void make_ring(std::size_t capacity, std::shared_ptr<LockedProducer>& producer,
               std::shared_ptr<LockedConsumer>& consumer) {
    auto [p, c] = make_spsc_ring<float>(capacity);
    producer = std::make_shared<LockedProducer>();
    producer->end = std::move(p);
    consumer = std::make_shared<LockedConsumer>();
    consumer->end = std::move(c);
}

}  // namespace

StreamRings create_stream_rings() {
    StreamRings r;
    make_ring(kMicRingCapacity, r.mic_producer, r.mic_consumer);
    make_ring(kMonitoringRingCapacity, r.monitoring_producer, r.monitoring_consumer);
    make_ring(kEchoReferenceRingCapacity, r.echo_producer, r.echo_consumer);
    r.output_reader_reset = std::make_shared<std::atomic<std::uint32_t>>(0);
    r.monitoring_reader_reset = std::make_shared<std::atomic<std::uint32_t>>(0);
    return r;
}

void empty_ring(LockedConsumer& consumer) {
    // Waits while a callback is reading.
    std::lock_guard lock(consumer.mutex);
    consumer.end.clear();
}

}  // namespace tsn::dsp
