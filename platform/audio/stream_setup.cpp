/*
 * Turns a client's stream parameters into answers from the endpoint behind the port: is the format
 * taken, what period applies, and how large the buffer must be. Wave formats are parsed into a
 * StreamFormat first, so the port is never asked about one that doesn't parse. Planning only fills
 * a request and opens nothing.
 */
#include "platform/audio/stream_setup.hpp"

#include "platform/audio/stream_core.hpp"

#include <algorithm>

namespace tsn::platform::audio {

// `out` is assigned only on the last step, so a refused call leaves the caller's request as it
// was.
Status StreamSetup::plan(ShareMode mode, std::uint32_t stream_flags, Duration100ns buffer_duration,
                         const WaveFormat* format, OpenRequest& out) {
    if (mode != ShareMode::Shared) return code::kAudioExclusiveModeNotAllowed;
    if (!format) return code::kPointer;
    if (buffer_duration < 0) return code::kInvalidArg;
    StreamFormat f;
    if (!parse_wave_format(format, f)) return code::kAudioUnsupportedFormat;
    const DataFlow flow = port_.endpoint_flow();
    const bool loopback = (stream_flags & stream_flag::kLoopback) != 0;
    if (loopback && flow != DataFlow::Render) return code::kAudioWrongEndpointType;
    const bool capture = flow == DataFlow::Capture || loopback;
    // kFalse counts as success for failed(), so it needs its own test. A refused format survives
    // only on a non-loopback render stream that asked for conversion.
    if (Status s = port_.accepts(f, capture); failed(s) || s == code::kFalse) {
        const bool convert = !capture && (stream_flags & stream_flag::kAutoConvertPcm) != 0;
        if (!convert) return code::kAudioUnsupportedFormat;
    }
    const Duration100ns period = port_.device_period();
    // Rounds up so a period never loses a partial frame: 30000 units at 44100 Hz are 132.3 frames
    // and give 133.
    auto period_frames = static_cast<std::uint32_t>((static_cast<std::uint64_t>(period) * f.rate + 9'999'999) / 10'000'000);
    if (period_frames == 0) period_frames = 1;
    // Rounds to the nearest frame; a duration of 0 gives 0, and the minimum below then decides the
    // size.
    const auto requested = static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(buffer_duration) * f.rate + 5'000'000) / 10'000'000);
    const std::uint32_t buffer_frames = std::max(requested, port_.min_buffer_periods(capture) * period_frames);
    out = OpenRequest{f, stream_flags, capture, loopback, buffer_frames, period_frames};
    return code::kOk;
}

Status StreamSetup::is_format_supported(ShareMode mode, const WaveFormat* format, OwnedWaveFormat* closest) {
    if (!format) return code::kPointer;
    if (mode != ShareMode::Shared) return code::kAudioUnsupportedFormat;
    StreamFormat f;
    if (!parse_wave_format(format, f)) return code::kAudioUnsupportedFormat;
    Status s = port_.accepts(f, port_.endpoint_flow() == DataFlow::Capture);
    if (s == code::kOk) return code::kOk;
    if (closest) {
        OwnedWaveFormat mix;
        if (succeeded(port_.mix_format(mix))) *closest = std::move(mix);
    }
    // kFalse passes succeeded(), so callers must compare with kOk. `closest` stays untouched when
    // the mix format can't be fetched.
    return code::kFalse;
}

Status StreamSetup::device_period(Duration100ns* default_period, Duration100ns* minimum_period) {
    if (!default_period && !minimum_period) return code::kPointer;
    const Duration100ns p = port_.device_period();
    if (default_period) *default_period = p;
    if (minimum_period) *minimum_period = p;
    return code::kOk;
}

Status StreamSetup::buffer_size_limits(const WaveFormat* format, Duration100ns& min_duration,
                                       Duration100ns& max_duration) {
    StreamFormat f;
    if (!parse_wave_format(format, f)) return code::kAudioUnsupportedFormat;
    return port_.buffer_size_limits(f, min_duration, max_duration);
}

}  // namespace tsn::platform::audio
