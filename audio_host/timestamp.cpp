/*
 * Does carry and borrow arithmetic on seconds-and-nanoseconds pairs and builds the capture and
 * playback timestamps from it. Operands must keep nanos below 1e9, since each operation corrects
 * by one second at most. Seconds that overflow in a sum go to fatal, while conversions to
 * nanoseconds saturate.
 */
#include "audio_host/timestamp.hpp"

#include "audio_host/fatal.hpp"

#include <limits>

namespace tsn::audio_host {

namespace {
constexpr std::uint32_t kNs = 1'000'000'000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
}  // namespace

StreamDuration StreamDuration::plus(StreamDuration other) const {
    std::uint64_t s;
    if (__builtin_add_overflow(secs, other.secs, &s)) fatal("overflow when adding durations");
    std::uint32_t n = nanos + other.nanos;
    // The sum stays below 2e9, so it fits 32 bits and one carry is enough: 0.7 s + 0.6 s gives 1 s
    // and 300,000,000 ns.
    if (n >= kNs) {
        n -= kNs;
        if (__builtin_add_overflow(s, 1, &s)) fatal("overflow when adding durations");
    }
    return {s, n};
}

StreamInstant StreamInstant::add(StreamDuration d) const {
    std::uint64_t s;
    if (__builtin_add_overflow(secs, d.secs, &s)) fatal("overflow when adding duration to stream instant");
    std::uint32_t n = nanos + d.nanos;
    if (n >= kNs) {
        n -= kNs;
        if (__builtin_add_overflow(s, 1, &s)) fatal("overflow when adding duration to stream instant");
    }
    return {s, n};
}

std::optional<StreamDuration> StreamInstant::elapsed_since(const StreamInstant& later, const StreamInstant& earlier) {
    if (earlier > later) return std::nullopt;
    std::uint64_t s = later.secs - earlier.secs;
    std::uint32_t n;
    if (later.nanos >= earlier.nanos) {
        n = later.nanos - earlier.nanos;
    } else {
        // The order check above guarantees that seconds differ here, so the borrow cannot wrap: 5
        // s 100 ns minus 3 s 200 ns is 1 s 999,999,900 ns.
        --s;
        n = later.nanos + kNs - earlier.nanos;
    }
    return StreamDuration{s, n};
}

std::uint64_t StreamInstant::as_nanos_saturating() const {
    // The product needs 128 bits: 64 would wrap for large second counts before the clamp could see
    // it.
    const unsigned __int128 v = static_cast<unsigned __int128>(secs) * kNs + nanos;
    return v > kMax ? kMax : static_cast<std::uint64_t>(v);
}

StreamInstant StreamInstant::advance(std::uint64_t& latest_ns, const StreamInstant& instant) {
    const std::uint64_t ns = instant.as_nanos_saturating();
    // An instant behind the maximum leaves it unchanged, so the caller gets the earlier, larger
    // one back.
    if (ns > latest_ns) latest_ns = ns;
    return {latest_ns / kNs, static_cast<std::uint32_t>(latest_ns % kNs)};
}

CaptureTimestamp capture_timestamp(std::uint64_t packet_qpc_100ns, std::uint64_t clock_qpc_100ns) {
    return {StreamInstant::from_position_100ns(clock_qpc_100ns), StreamInstant::from_position_100ns(packet_qpc_100ns)};
}

PlaybackTimestamp playback_timestamp(std::uint64_t clock_qpc_100ns, std::uint64_t device_position,
                                     std::uint64_t frequency, std::uint64_t frames_written, std::uint32_t sample_rate,
                                     StreamDuration latency) {
    const StreamInstant callback = StreamInstant::from_position_100ns(clock_qpc_100ns);
    using u128 = unsigned __int128;
    // Multiplying before dividing keeps the fraction of a second: 480 frames at 48000 Hz are
    // 10,000,000 ns. A zero rate or frequency counts as 0.
    const u128 written = sample_rate ? static_cast<u128>(frames_written) * kNs / sample_rate : 0;
    const u128 played = frequency ? static_cast<u128>(device_position) * kNs / frequency : 0;
    std::uint64_t queued = 0;
    // A device position at or past the written frames means nothing is queued; subtracting
    // unsigned values then would wrap.
    if (written > played) {
        const u128 diff = written - played;
        queued = diff > kMax ? kMax : static_cast<std::uint64_t>(diff);
    }
    const StreamDuration delay = StreamDuration::from_nanos(queued).plus(latency);
    // With 20 ms written, 10 ms played and 5 ms latency, playback is 15 ms after the callback.
    return {callback, callback.add(delay)};
}

}  // namespace tsn::audio_host
