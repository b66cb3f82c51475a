// The output callback: the mic ring read with drift correction, the sounds mixed and ducked while
// the voice is active, the output and monitoring buses limited, the monitoring ring fed and the
// output bus sent to the device at its own rate (a new sound's start written over the server's
// queue where the backend offers it). Runs on the output stream's real-time thread: no
// allocation, freeing, locks (only tried) or waits; its builder runs on the engine thread.
#include "application/engine/audio_streams.hpp"

#include "application/engine/stream_callback_parts.hpp"

#include <algorithm>
#include <cmath>

namespace tsn::engine {

namespace {

using namespace detail;

void store_limiter(dsp::Limiter& limiter, dsp::LimiterSection& section, std::uint32_t clamped) {
    const auto report = limiter.take_report();
    if (report.limited_frames != 0) section.add_report(report.limited_frames, report.lowest_gain);
    if (clamped != 0) section.clamped_samples.fetch_add(clamped, kRelaxed);
}

struct OutputState {
    std::shared_ptr<EngineShared> shared;
    dsp::RingReader reader = dsp::RingReader::for_mic_ring();
    std::uint64_t device_margin = reader.margin();  // the least the device's period asks
    std::uint64_t device_period48 = 0;              // the device's period in frames at 48 kHz
    std::vector<float> mic = std::vector<float>(kBlockFrames);
    std::vector<float> sounds = std::vector<float>(2 * kBlockFrames);
    std::vector<float> monitoring_sounds = std::vector<float>(2 * kBlockFrames);
    MixState mix;
    std::vector<float> output_bus = std::vector<float>(2 * kBlockFrames);
    std::vector<float> monitoring_bus = std::vector<float>(2 * kBlockFrames);
    std::vector<float> echo = std::vector<float>(kBlockFrames);
    std::vector<float> monitoring_frames = std::vector<float>(3 * kBlockFrames);
    std::vector<float> spectrum = std::vector<float>(kBlockFrames);
    DeviceEdge edge;
    std::optional<Clock::time_point> previous_start;
    std::uint32_t reset_seen = 0;
    std::uint32_t filter_margin_seen = 0;
    std::uint16_t channels = 2;
    std::uint32_t rate = 48000;
    dsp::StageMeter mic_meter = dsp::StageMeter::for_stage(Stage::MicReadByMixer);
    dsp::StageMeter sounds_meter = dsp::StageMeter::for_stage(Stage::Sounds);
    dsp::StageMeter bus_meter = dsp::StageMeter::for_stage(Stage::OutputBus);
    dsp::StageMeter monitoring_meter = dsp::StageMeter::for_stage(Stage::MonitoringBus);
    dsp::StageMeter device_meter = dsp::StageMeter::for_stage(Stage::OutputDevice);
    Ducker ducker;
    std::uint64_t last_playback_ns = 0;
    // What this stream sent last (stereo device frames), for a replacement of the queue's end;
    // the start of new sounds, and what of it still goes on top of the next frames sent (the
    // limiter holds the bus back that long).
    static constexpr std::size_t kHistoryFrames = 8192;
    std::vector<float> history = std::vector<float>(2 * kHistoryFrames);
    std::size_t history_end = 0, history_frames = 0;
    std::vector<float> head = std::vector<float>(2 * (EngineShared::kLeadFrames + dsp::Limiter::kDelayFrames));
    std::vector<float> pending = std::vector<float>(2 * dsp::Limiter::kDelayFrames);
    std::size_t pending_at = 0, pending_frames = 0;

    // Per call.
    double sounds_sum = 0.0;
    std::uint64_t sounds_count = 0;
    std::uint64_t monitoring_overflow = 0;

    // Whether a sound was mixed (otherwise the block stays silent), and whether the monitoring's
    // sounds differ from the output's.
    SoundSlots::Mixed mix_sounds(std::size_t n) {
        std::fill_n(sounds.begin(), 2 * n, 0.0f);
        return shared->sounds.mix(std::span<float>(sounds.data(), 2 * n),
                                  std::span<float>(monitoring_sounds.data(), 2 * n));
    }

    // Where the backend offers to replace the end of what this stream queued, the start of every
    // sound not yet mixed goes there, on top of what was sent, and the rest of that start onto
    // the next frames sent: the sound plays that much sooner. The bus itself is not replayed:
    // the start is limited only by the clamp at full scale.
    void lead_new_sounds() {
        platform::audio::RenderRewrite& offer = shared->render_rewrite;
        const std::uint32_t room = offer.room.load(std::memory_order_acquire);
        if (room == 0 || offer.frames.load(kRelaxed) != 0 || channels != 2 || edge.resampler ||
            edge.staging.frames() != 0 || pending_frames != 0)
            return;
        const std::size_t k = std::min<std::size_t>({room, history_frames, offer.capacity, EngineShared::kLeadFrames});
        if (k == 0) return;
        constexpr std::size_t ahead = dsp::Limiter::kDelayFrames;
        std::fill_n(head.begin(), 2 * (k + ahead), 0.0f);
        if (!shared->sounds.mix_heads(std::span<float>(head.data(), 2 * (k + ahead)))) return;
        const float gain = mix.gains[MixState::Soundboard] * mix.gains[MixState::Master] * ducker.gain();
        std::uint32_t changed = 0;
        auto put = [&](float sent, float add) {
            const float v = sent + gain * add;
            const float x = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
            changed += x != v ? 1u : 0u;
            return x;
        };
        std::size_t at = (history_end + kHistoryFrames - k) % kHistoryFrames;
        for (std::size_t i = 0; i < k; ++i) {
            for (std::size_t c = 0; c < 2; ++c) {
                float& sent = history[2 * at + c];
                sent = put(sent, head[2 * i + c]);
                offer.data[2 * i + c] = sent;
            }
            if (++at == kHistoryFrames) at = 0;
        }
        for (std::size_t i = 0; i < 2 * ahead; ++i) pending[i] = gain * head[2 * k + i];
        pending_at = 0;
        pending_frames = ahead;
        edge.clamped += changed;
        offer.frames.store(static_cast<std::uint32_t>(k), std::memory_order_release);
    }

    // The rest of a sound's start onto the frames about to be sent, then those frames into the
    // history.
    void finish_sent(std::span<float> out) {
        if (channels != 2) return;
        const std::size_t frames = out.size() / 2;
        const std::size_t n = std::min(pending_frames, frames);
        for (std::size_t i = 0; i < 2 * n; ++i) {
            const float v = out[i] + pending[2 * pending_at + i];
            out[i] = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
        }
        pending_at += n;
        pending_frames -= n;
        for (std::size_t i = 0; i < frames; ++i) {
            history[2 * history_end] = out[2 * i];
            history[2 * history_end + 1] = out[2 * i + 1];
            if (++history_end == kHistoryFrames) history_end = 0;
        }
        history_frames = std::min(kHistoryFrames, history_frames + frames);
    }

    void mix_block(std::size_t n, const std::array<float, 4>& targets, float soundboard_volume,
                   dsp::RingConsumer& mic_ring, dsp::RingProducer& monitoring_ring) {
        EngineShared& s = *shared;
        reader.read(mic_ring, mic.data(), n);
        mic_meter.push(std::span<const float>(mic.data(), n));

        const auto mixed = mix_sounds(n);
        const bool any_sound = mixed.any;
        const float* heard = mixed.split ? monitoring_sounds.data() : sounds.data();
        ducker.process(sounds.data(), n, s.voice_active.load(kRelaxed), s.mic_muted.load(kRelaxed),
                       s.ducking_db.load(kRelaxed), mixed.split ? monitoring_sounds.data() : nullptr);
        sounds_meter.push(std::span<const float>(sounds.data(), 2 * n));
        if (any_sound) {
            for (std::size_t i = 0; i < 2 * n; ++i) {
                const float v = sounds[i];
                if (!std::isfinite(v)) continue;
                sounds_sum += static_cast<double>(v) * v;
                ++sounds_count;
            }
        } else {
            sounds_count += 2 * n;  // zeros
        }
        if (s.spectrum->enabled.load(kRelaxed)) {
            for (std::size_t i = 0; i < n; ++i)
                spectrum[i] = (sounds[2 * i] + sounds[2 * i + 1]) * 0.5f * soundboard_volume;
            s.spectrum->write(std::span<const float>(spectrum.data(), n));
        }

        const bool echo_wanted = s.echo_reference_wanted.load(kRelaxed);
        if (!echo_wanted) std::fill_n(echo.begin(), n, 0.0f);
        mix.mix(std::span<const float>(sounds.data(), 2 * n), std::span<const float>(heard, 2 * n),
                std::span<const float>(mic.data(), n), targets,
                std::span<float>(output_bus.data(), 2 * n), std::span<float>(monitoring_bus.data(), 2 * n),
                echo_wanted ? echo.data() : nullptr);
        bus_meter.push(std::span<const float>(output_bus.data(), 2 * n));
        monitoring_meter.push(std::span<const float>(monitoring_bus.data(), 2 * n));

        for (std::size_t i = 0; i < n; ++i) {
            monitoring_frames[3 * i] = monitoring_bus[2 * i];
            monitoring_frames[3 * i + 1] = monitoring_bus[2 * i + 1];
            monitoring_frames[3 * i + 2] = echo[i];
        }
        const std::size_t fit = std::min(n, monitoring_ring.slots() / 3);
        monitoring_ring.push_from(monitoring_frames.data(), 3 * fit);
        monitoring_overflow += n - fit;

        edge.send(output_bus.data(), n);
    }

    void operator()(std::span<float> out, const audio_host::PlaybackTimestamp& ts) {
        EngineShared& s = *shared;
        dsp::StreamStats& stats = *s.stats;
        const auto playback = audio_host::StreamInstant::advance(last_playback_ns, ts.playback);
        const auto start = Clock::now();
        const std::uint64_t gap = std::uint64_t{gap_figure(previous_start, start, stats.output)} * 48 / 1000;
        reader.held_off(gap > device_period48 ? gap - device_period48 : 0);

        auto mic_lock = dsp::try_lock_end(*s.rings.mic_consumer);
        auto monitoring_lock = dsp::try_lock_end(*s.rings.monitoring_producer);
        if (!mic_lock.owns_lock() || !monitoring_lock.owns_lock()) {
            std::fill(out.begin(), out.end(), 0.0f);
            return;
        }
        const std::uint32_t reset = s.rings.output_reader_reset->load(std::memory_order_acquire);
        if (reset != reset_seen) {
            reset_seen = reset;
            reader.reset();
        }
        // Where this cycle's microphone came in before this read, the device's period asks for no
        // margin: the capture path's filter alone does, and of that a filter's whole frames only
        // at a start.
        const bool in_step = s.cycle_mark.capture_came_first();
        if (in_step != reader.in_step()) reader.set_in_step(in_step);
        const std::uint32_t filter_margin = s.mic_ring_margin.load(kRelaxed);
        // In step the device is never late: a margin learned from dropouts was the filter's, and
        // one that lags less (a mode change) leaves it behind, with what the ring held for it.
        if (in_step && filter_margin < filter_margin_seen) {
            reader.reset();
            reader.cut_surplus();
        }
        filter_margin_seen = filter_margin;
        const std::uint64_t least = std::max<std::uint64_t>(in_step ? 0 : device_margin, filter_margin);
        if (least != reader.least_margin()) reader.set_least_margin(least);
        reader.set_start_only(in_step ? filter_margin - std::min(filter_margin, s.mic_ring_lag.load(kRelaxed)) : 0);
        reader.set_producer_frame(s.mic_ring_frame.load(kRelaxed));
        const float soundboard_volume = s.soundboard_volume.load(kRelaxed);
        const std::array<float, 4> targets = {
            soundboard_volume, s.master_volume.load(kRelaxed), s.monitoring_volume.load(kRelaxed),
            s.mic_monitoring.load(kRelaxed) && (s.guard_cuts.load(kRelaxed) & 1) == 0 ? 1.0f : 0.0f};

        sounds_sum = 0.0;
        sounds_count = 0;
        monitoring_overflow = 0;
        edge.clamped = 0;
        auto& mic_ring = s.rings.mic_consumer->end;
        auto& monitoring_ring = s.rings.monitoring_producer->end;

        const std::size_t frames = out.size() / channels;
        lead_new_sounds();
        double written_sq = 0.0;
        for (std::size_t done = 0; done < frames;) {
            const std::size_t chunk = std::min(frames - done, kDeviceChunkFrames);
            while (edge.staging.frames() < chunk)
                mix_block(block_frames(chunk - edge.staging.frames(), rate), targets, soundboard_volume, mic_ring,
                          monitoring_ring);
            const float level = write_to_device(edge.staging, out.subspan(done * channels, chunk * channels), channels);
            written_sq += static_cast<double>(level) * level * static_cast<double>(chunk);
            done += chunk;
        }
        finish_sent(out.first(frames * channels));
        s.levels.output_rms.store(frames ? static_cast<float>(std::sqrt(written_sq / static_cast<double>(frames))) : 0.0f,
                                  kRelaxed);
        meter_device(device_meter, out, channels);

        mic_meter.publish_if_due(stats.stage(Stage::MicReadByMixer));
        sounds_meter.publish_if_due(stats.stage(Stage::Sounds));
        bus_meter.publish_if_due(stats.stage(Stage::OutputBus));
        monitoring_meter.publish_if_due(stats.stage(Stage::MonitoringBus));
        device_meter.publish_if_due(stats.stage(Stage::OutputDevice));

        if (sounds_count > 0) {
            s.levels.sounds_rms.store(
                static_cast<float>(std::sqrt(sounds_sum / static_cast<double>(sounds_count))) * soundboard_volume,
                kRelaxed);
            s.levels.ducking_db.store(ducker.state_db, kRelaxed);
        }
        if (monitoring_overflow != 0) stats.monitoring_reader.ring_overflow.fetch_add(monitoring_overflow, kRelaxed);
        stats.output_reader.publish(reader);
        store_limiter(mix.output_limiter, stats.output_limiter, edge.clamped);
        store_limiter(mix.monitoring_limiter, stats.monitoring_limiter, 0);
        store_timing(stats.output, frames, edge.staging.frames(), micros_between(playback, ts.callback), start);
    }
};

}  // namespace

BuiltRender output_data_callback(std::shared_ptr<EngineShared> shared, std::uint16_t channels, std::uint32_t rate,
                                 std::uint32_t device_period) {
    const std::uint64_t period48 = rate == 0 ? 0 : std::uint64_t{device_period} * 48000 / rate;
    return render_callback<OutputState>(std::move(shared), channels, rate, StreamRole::Output,
                                        [period48](OutputState& state, const EngineShared& s) {
                                            state.reader = dsp::RingReader::for_mic_ring(period48);
                                            state.device_margin = state.reader.least_margin();
                                            state.device_period48 = period48;
                                            state.mix.gains = {s.soundboard_volume.load(), s.master_volume.load(),
                                                               s.monitoring_volume.load(),
                                                               s.mic_monitoring.load() && (s.guard_cuts.load() & 1) == 0
                                                                   ? 1.0f
                                                                   : 0.0f};
                                        });
}

}  // namespace tsn::engine
