#pragma once
// Stream timestamps on the performance-counter timeline.
//
// StreamInstant and StreamDuration are seconds (u64) and nanoseconds (< 1e9). Capture callbacks
// get {callback, capture}; render callbacks get {callback, playback}, playback being when the
// first frame of the buffer will be heard.

#include <compare>
#include <cstdint>
#include <optional>

namespace tsn::audio_host {

struct StreamDuration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;
    static StreamDuration from_nanos(std::uint64_t ns) { return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)}; }
    // Stops the process on overflow of the seconds ("overflow when adding durations").
    StreamDuration plus(StreamDuration other) const;
    friend auto operator<=>(const StreamDuration&, const StreamDuration&) = default;
};

struct StreamInstant {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    // From a performance-counter position in 100 ns units.
    static StreamInstant from_position_100ns(std::uint64_t p) {
        return {p / 10'000'000, static_cast<std::uint32_t>((static_cast<unsigned __int128>(p) * 100) % 1'000'000'000)};
    }
    // Stops the process past the largest instant ("overflow when adding duration to stream instant").
    StreamInstant add(StreamDuration d) const;
    // later − earlier; none when earlier is after later.
    static std::optional<StreamDuration> elapsed_since(const StreamInstant& later, const StreamInstant& earlier);
    // Keeps `latest_ns` at the largest instant seen (in nanoseconds, saturating) and answers it.
    static StreamInstant advance(std::uint64_t& latest_ns, const StreamInstant& instant);
    // Nanoseconds, saturating at the largest u64.
    std::uint64_t as_nanos_saturating() const;

    friend auto operator<=>(const StreamInstant&, const StreamInstant&) = default;
};

struct CaptureTimestamp {
    StreamInstant callback;
    StreamInstant capture;
};

struct PlaybackTimestamp {
    StreamInstant callback;
    StreamInstant playback;
};

// From the packet's and the clock's performance-counter positions.
CaptureTimestamp capture_timestamp(std::uint64_t packet_qpc_100ns, std::uint64_t clock_qpc_100ns);

// From the clock reading (device position in 1/frequency s, its qpc), the frames released so
// far, the stream's rate and latency.
PlaybackTimestamp playback_timestamp(std::uint64_t clock_qpc_100ns, std::uint64_t device_position,
                                     std::uint64_t frequency, std::uint64_t frames_written, std::uint32_t sample_rate,
                                     StreamDuration latency);

}  // namespace tsn::audio_host
