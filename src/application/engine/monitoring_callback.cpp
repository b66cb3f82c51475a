// The monitoring callback: plays the monitoring ring at the device's rate and passes the echo
// reference on to the capture path's echo canceller. Runs on the monitoring stream's real-time
// thread: no allocation, freeing, locks (only tried) or waits; its builder runs on the engine
// thread.
#include "application/engine/audio_streams.hpp"

#include "application/engine/stream_callback_parts.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace tsn::engine {

namespace {

using namespace detail;

// Everything the callback needs between calls, with the block buffers allocated up front so that
// the real-time thread never has to. A ring frame is three floats: left, right and the echo
// reference.
struct MonitoringState {
    std::shared_ptr<EngineShared> shared;
    dsp::RingReader reader = dsp::RingReader::for_monitoring_ring();
    DeviceEdge edge;
    std::vector<float> frames3 = std::vector<float>(3 * kBlockFrames);
    std::vector<float> stereo = std::vector<float>(2 * kBlockFrames);
    std::vector<float> echo = std::vector<float>(kBlockFrames);
    std::optional<Clock::time_point> previous_start;
    std::uint32_t reset_seen = 0;
    dsp::StageMeter device_meter = dsp::StageMeter::for_stage(Stage::MonitoringDevice);
    std::uint32_t rate = 48000;
    std::uint16_t channels = 2;
    std::uint64_t last_playback_ns = 0;

    void operator()(std::span<float> out, const audio_host::PlaybackTimestamp& ts) {
        EngineShared& s = *shared;
        dsp::StreamStats& stats = *s.stats;
        const auto playback = audio_host::StreamInstant::advance(last_playback_ns, ts.playback);
        const auto start = Clock::now();
        gap_figure(previous_start, start, stats.monitoring);

        auto lock = dsp::try_lock_end(*s.rings.monitoring_consumer);
        // Plays silence for this period instead of waiting for the ring. A pending reset isn't
        // lost, since reset_seen is unchanged and the next call compares it again.
        if (!lock.owns_lock()) {
            std::fill(out.begin(), out.end(), 0.0f);
            return;
        }
        const std::uint32_t reset = s.rings.monitoring_reader_reset->load(std::memory_order_acquire);
        // Compares for difference, not order, so several restarts between two calls cause one
        // reset.
        if (reset != reset_seen) {
            reset_seen = reset;
            reader.reset();
        }
        const std::size_t frames = out.size() / channels;
        std::unique_lock<std::mutex> echo_lock;
        // The echo lock is optional: without it the reference samples are dropped for this call
        // and playback goes on as usual.
        if (s.echo_reference_wanted.load(kRelaxed)) echo_lock = dsp::try_lock_end(*s.rings.echo_producer);
        auto& ring = s.rings.monitoring_consumer->end;

        edge.clamped = 0;
        double written_sq = 0.0;
        for (std::size_t done = 0; done < frames;) {
            const std::size_t chunk = std::min(frames - done, kDeviceChunkFrames);
            // Refills until the staging buffer covers the chunk, asking only for what is short at
            // the device's rate. Frames beyond the chunk stay staged for the next one.
            while (edge.staging.frames() < chunk) {
                const std::size_t n = block_frames(chunk - edge.staging.frames(), rate);
                reader.read(ring, frames3.data(), 3 * n);
                // Splits the triples: for i = 1, values 3 and 4 go to stereo 2 and 3, and value 5
                // goes to echo 1.
                for (std::size_t i = 0; i < n; ++i) {
                    stereo[2 * i] = frames3[3 * i];
                    stereo[2 * i + 1] = frames3[3 * i + 1];
                    echo[i] = frames3[3 * i + 2];
                }
                if (echo_lock.owns_lock()) s.rings.echo_producer->end.push_from(echo.data(), n);
                edge.send(stereo.data(), n);
            }
            const float level = write_to_device(edge.staging, out.subspan(done * channels, chunk * channels), channels);
            // Weights each chunk's squared level by its length, so the total is a true RMS: 0.5
            // over 100 frames and 0 over 300 give 25 / 400 = 0.0625, whose root is 0.25.
            written_sq += static_cast<double>(level) * level * static_cast<double>(chunk);
            done += chunk;
        }
        // Released before the metering so that the echo ring is held no longer than the copying
        // needs.
        if (echo_lock.owns_lock()) echo_lock.unlock();
        s.levels.monitoring_rms.store(
            frames ? static_cast<float>(std::sqrt(written_sq / static_cast<double>(frames))) : 0.0f, kRelaxed);
        meter_device(device_meter, out, channels);
        device_meter.publish_if_due(stats.stage(Stage::MonitoringDevice));
        stats.monitoring_reader.publish(reader);
        // The count restarts at zero on each call, so this adds only the samples clamped in this
        // one.
        if (edge.clamped != 0) stats.monitoring_limiter.clamped_samples.fetch_add(edge.clamped, kRelaxed);
        store_timing(stats.monitoring, frames, edge.staging.frames(), micros_between(playback, ts.callback), start);
    }
};

}  // namespace


// The setup step is empty because monitoring needs nothing beyond what render_callback is given
// here.
BuiltRender monitoring_data_callback(std::shared_ptr<EngineShared> shared, std::uint16_t channels,
                                     std::uint32_t rate) {
    return render_callback<MonitoringState>(std::move(shared), channels, rate, StreamRole::Monitoring,
                                            [](MonitoringState&, const EngineShared&) {});
}

}  // namespace tsn::engine
