#pragma once
// Pieces the stream callbacks share: timing figures, the block size of the mix, the edge that
// takes 48000 Hz stereo to the device's rate, and the builder of a render callback's state.
// Private to the engine's stream files; everything here runs on the stream threads except the
// render callback's builder, the paths' delays and the role's title (the engine thread).

#include "application/engine/audio_streams.hpp"

#include "application/dsp/resampler.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>

namespace tsn::engine::detail {

inline constexpr const char* kTarget = "tessarindo_lib::application::audio_streams";
inline constexpr std::size_t kBlockFrames = 4096;
// Device frames handled per pass through the staging queue (its room is 16384 frames).
inline constexpr std::size_t kDeviceChunkFrames = 8192;

using dsp::Stage;
using Clock = std::chrono::steady_clock;
inline constexpr auto kRelaxed = std::memory_order_relaxed;

inline std::uint32_t saturate_us(std::int64_t us) {
    if (us <= 0) return 0;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(us, std::numeric_limits<std::uint32_t>::max()));
}

inline std::uint32_t micros(Clock::duration d) {
    return saturate_us(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// later − earlier in microseconds; 0 when earlier is later.
inline std::uint32_t micros_between(const audio_host::StreamInstant& later,
                                    const audio_host::StreamInstant& earlier) {
    auto d = audio_host::StreamInstant::elapsed_since(later, earlier);
    if (!d) return 0;
    if (d->secs > 4'000) return std::numeric_limits<std::uint32_t>::max();
    return saturate_us(static_cast<std::int64_t>(d->secs * 1'000'000 + d->nanos / 1000));
}

// Frames of 48000 Hz audio to mix for `need` device frames.
inline std::size_t block_frames(std::size_t need, std::uint32_t rate) {
    if (rate == 48000 || rate == 0) return std::min(need, kBlockFrames);
    std::size_t need48 = static_cast<std::size_t>((static_cast<std::uint64_t>(need) * 48000 + rate - 1) / rate);
    return std::min(std::max<std::size_t>(need48, 64), kBlockFrames);
}

// Answers the gap in microseconds (0 at the first call).
inline std::uint32_t gap_figure(std::optional<Clock::time_point>& previous, Clock::time_point start,
                                dsp::StreamSection& section) {
    const std::uint32_t gap = previous ? micros(start - *previous) : 0;
    if (previous) dsp::atomic_max(section.longest_gap_us, gap);
    previous = start;
    return gap;
}

// Stereo bus frames into the staging queue, converted to the device rate on the way.
struct DeviceEdge {
    std::unique_ptr<dsp::Resampler> resampler;
    StagingQueue staging;
    std::uint32_t clamped = 0;  // this call's sanitised samples

    void send(const float* stereo, std::size_t frames) {
        auto push = [this](const float* f, std::size_t n) { clamped += staging.push_sanitized(f, n); };
        if (!resampler) push(stereo, frames);
        else resampler->feed(stereo, frames, push);
    }
};

// The first min(channels, 2) samples of every whole device frame.
inline void meter_device(dsp::StageMeter& meter, std::span<const float> device, std::uint16_t channels) {
    const std::size_t frames = device.size() / channels;
    if (channels <= 2) return meter.push(device.first(frames * channels));
    const std::size_t used = 2;
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < used; ++c) meter.push(device[i * channels + c]);
}

inline void store_timing(dsp::StreamSection& section, std::size_t frames, std::size_t staged,
                         std::uint32_t latency_us, Clock::time_point start) {
    section.callbacks.fetch_add(1, kRelaxed);
    section.frames.store(static_cast<std::uint32_t>(frames), kRelaxed);
    section.staged.store(static_cast<std::uint32_t>(staged), kRelaxed);
    section.latency_us.store(latency_us, kRelaxed);
    dsp::atomic_max(section.longest_callback_us, micros(Clock::now() - start));
}

inline dsp::StreamSection& section_of(dsp::StreamStats& stats, StreamRole role) {
    switch (role) {
        case StreamRole::Input: return stats.input;
        case StreamRole::Output: return stats.output;
        case StreamRole::Monitoring: return stats.monitoring;
    }
    return stats.output;
}

// "Input", "Output", "Monitoring".
std::string_view role_title(StreamRole role);

inline std::uint16_t at_least_one(std::uint16_t channels) { return std::max<std::uint16_t>(channels, 1); }

// The render side's path delay: the resampler's output delay plus 1 ms of device frames.
inline void write_render_delay(dsp::StreamSection& section, const dsp::Resampler* resampler, std::uint32_t rate) {
    section.rate.store(rate, kRelaxed);
    section.delay.store(static_cast<std::uint32_t>((resampler ? resampler->output_delay() : 0) + rate / 1000),
                        kRelaxed);
    section.staged.store(0, kRelaxed);
}

// A render state with its resampler from 48000 Hz, device meter and reset counter; writes the
// role's path delay. `prepare` fills in the rest.
template <class State, class Prepare>
BuiltRender render_callback(std::shared_ptr<EngineShared> shared, std::uint16_t channels, std::uint32_t rate,
                            StreamRole role, Prepare prepare) {
    auto made = dsp::Resampler::create(48000, rate, 2);
    if (!made.error.empty()) return BuiltRender::failure(made.error);
    const bool output = role == StreamRole::Output;
    write_render_delay(section_of(*shared->stats, role), made.resampler.get(), rate);
    auto state = std::make_shared<State>();
    state->channels = at_least_one(channels);
    state->rate = rate;
    state->device_meter =
        dsp::StageMeter::for_stage(output ? Stage::OutputDevice : Stage::MonitoringDevice, rate, state->channels);
    state->reset_seen = (output ? shared->rings.output_reader_reset : shared->rings.monitoring_reader_reset)->load();
    state->edge.resampler = std::move(made.resampler);
    prepare(*state, *shared);
    state->shared = std::move(shared);
    return BuiltRender(
        RenderCallback([state](std::span<float> out, const audio_host::PlaybackTimestamp& ts) { (*state)(out, ts); }));
}

}  // namespace tsn::engine::detail
