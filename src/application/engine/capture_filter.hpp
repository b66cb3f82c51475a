#pragma once
// A capture path's noise filter as the engine thread builds it and hands it to the running
// capture callback (see FilterHandover).

#include "application/engine/audio_streams.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace tsn::engine {

// A capture path's noise filter and what the path reports of it.
struct CaptureFilter {
    dsp::NoiseFilter filter;
    std::uint32_t delay = 0;  // filter_delay

    // Samples of its first output that come before the microphone's first (its delay less the
    // frame it waits for), whatever they hold: near-silence from the denoisers' and the echo
    // canceller's start, or zeros.
    std::uint32_t start_up() const { return delay > dsp::NoiseFilter::kFrame ? delay - dsp::NoiseFilter::kFrame : 0; }
    // What it reaches the ring later than its delay says: a model's frames come back from its
    // worker at the next buffer, up to a frame after.
    std::uint32_t lag() const {
        return filter.kind() == dsp::StageKind::Model ? static_cast<std::uint32_t>(dsp::NoiseFilter::kFrame) : 0;
    }
    // What it sends at once: a whole frame, or for a filter that works sample by sample nothing.
    std::uint32_t sent_frame() const {
        return filter.frame_processing() ? static_cast<std::uint32_t>(dsp::NoiseFilter::kFrame) : 0;
    }
    // The least the mic ring must keep for it: its lag, and half a frame where its output comes a
    // frame at a time. A device that takes less than a frame a period then meets the next frame
    // with the ring low every other period, and on PulseAudio, which is written only what the ring
    // has, a request that comes just after a frame was written waits a whole frame for the next.
    std::uint32_t ring_margin() const { return std::max(lag(), sent_frame() / 2); }
};

// The session's noise filter, with the records and the log line that go with building one.
// Engine thread (or the capture path's builder).
std::unique_ptr<CaptureFilter> build_capture_filter(EngineShared& shared, const SessionConfig& config,
                                                    const dsp::ModelFactory& models, bool model_inline);

}  // namespace tsn::engine
