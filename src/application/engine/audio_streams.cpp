#include "application/engine/audio_streams.hpp"

#include "audio_host/catalogue.hpp"
#include "audio_host/host/com.hpp"
#include "audio_host/host/wasapi/device.hpp"
#include "audio_host/host/wasapi/stream.hpp"
#include "application/dsp/resampler.hpp"
#include "application/dsp/voice_chain.hpp"
#include "infrastructure/log/log.hpp"
#include "platform/audio/backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tsn::engine {

namespace {

constexpr const char* kTarget = "tessarindo_lib::application::audio_streams";
constexpr std::size_t kBlockFrames = 4096;
constexpr std::size_t kMonoCapacity = 32768;
// Device frames handled per pass through the staging queue (its room is 16384 frames).
constexpr std::size_t kDeviceChunkFrames = 8192;

using dsp::Stage;
using Clock = std::chrono::steady_clock;
constexpr auto kRelaxed = std::memory_order_relaxed;

std::uint32_t saturate_us(std::int64_t us) {
    if (us <= 0) return 0;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(us, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t micros(Clock::duration d) {
    return saturate_us(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// later − earlier in microseconds; 0 when earlier is later.
std::uint32_t micros_between(const audio_host::StreamInstant& later, const audio_host::StreamInstant& earlier) {
    auto d = audio_host::StreamInstant::elapsed_since(later, earlier);
    if (!d) return 0;
    if (d->secs > 4'000) return std::numeric_limits<std::uint32_t>::max();
    return saturate_us(static_cast<std::int64_t>(d->secs * 1'000'000 + d->nanos / 1000));
}

// Frames of 48000 Hz audio to mix for `need` device frames.
std::size_t block_frames(std::size_t need, std::uint32_t rate) {
    if (rate == 48000 || rate == 0) return std::min(need, kBlockFrames);
    std::size_t need48 = static_cast<std::size_t>((static_cast<std::uint64_t>(need) * 48000 + rate - 1) / rate);
    return std::min(std::max<std::size_t>(need48, 64), kBlockFrames);
}

void gap_figure(std::optional<Clock::time_point>& previous, Clock::time_point start, dsp::StreamSection& section) {
    if (previous) dsp::atomic_max(section.longest_gap_us, micros(start - *previous));
    previous = start;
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
void meter_device(dsp::StageMeter& meter, std::span<const float> device, std::uint16_t channels) {
    const std::size_t frames = device.size() / channels;
    if (channels <= 2) return meter.push(device.first(frames * channels));
    const std::size_t used = 2;
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < used; ++c) meter.push(device[i * channels + c]);
}

void store_limiter(dsp::Limiter& limiter, dsp::LimiterSection& section, std::uint32_t clamped) {
    const auto report = limiter.take_report();
    if (report.limited_frames != 0) section.add_report(report.limited_frames, report.lowest_gain);
    if (clamped != 0) section.clamped_samples.fetch_add(clamped, kRelaxed);
}

void store_timing(dsp::StreamSection& section, std::size_t frames, std::size_t staged, std::uint32_t latency_us,
                  Clock::time_point start) {
    section.callbacks.fetch_add(1, kRelaxed);
    section.frames.store(static_cast<std::uint32_t>(frames), kRelaxed);
    section.staged.store(static_cast<std::uint32_t>(staged), kRelaxed);
    section.latency_us.store(latency_us, kRelaxed);
    dsp::atomic_max(section.longest_callback_us, micros(Clock::now() - start));
}

std::int32_t erle_centi_db(const std::optional<double>& erle) {
    if (!erle) return dsp::EchoSection::kNoErle;
    const double v = std::round(*erle * 100.0);
    if (std::isnan(v)) return 0;
    return static_cast<std::int32_t>(std::clamp(v, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                                 static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

// ---- capture ----

// A sample FIFO of fixed room for the cross-fade between two filters.
class SampleQueue {
public:
    explicit SampleQueue(std::size_t capacity) : data_(capacity) {}
    std::size_t size() const { return size_; }
    bool push(float x) {
        if (size_ == data_.size()) return false;
        data_[(head_ + size_++) % data_.size()] = x;
        return true;
    }
    float pop() {
        const float x = data_[head_];
        head_ = (head_ + 1) % data_.size();
        --size_;
        return x;
    }
    void clear() { head_ = size_ = 0; }

private:
    std::vector<float> data_;
    std::size_t head_ = 0, size_ = 0;
};

}  // namespace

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
    // The least the mic ring must keep for it: its lag, and half a frame where its output comes a
    // frame at a time. A device that takes less than a frame a period then meets the next frame
    // with the ring low every other period, and on PulseAudio, which is written only what the ring
    // has, a request that comes just after a frame was written waits a whole frame for the next.
    std::uint32_t ring_margin() const {
        const std::uint32_t framed = filter.frame_processing() ? static_cast<std::uint32_t>(dsp::NoiseFilter::kFrame / 2) : 0;
        return std::max(lag(), framed);
    }
};

namespace {

struct CaptureState {
    // A new filter's output fades in over 10 ms once it gives any (past its priming silence),
    // while the old one's fades out.
    static constexpr std::uint32_t kFade = 480;
    // The most either side of a fade may run ahead of the other, and the longest a new filter
    // may take to give its first output, in samples; past that the new one takes over at once.
    static constexpr std::size_t kFadeRoom = 4800;
    static constexpr std::uint64_t kFirstOutputLimit = 48000;

    std::shared_ptr<EngineShared> shared;
    std::unique_ptr<CaptureFilter> current;
    std::vector<float> mono;
    std::unique_ptr<dsp::Resampler> resampler;
    dsp::VoiceChain chain;
    std::optional<Clock::time_point> previous_start;
    VoiceHold voice;
    dsp::StageMeter device_meter;
    dsp::StageMeter gate_meter = dsp::StageMeter::for_stage(Stage::AfterGate);
    dsp::StageMeter sent_meter = dsp::StageMeter::for_stage(Stage::MicSent);
    float gain = 0.0f;
    std::uint16_t channels = 1;
    std::uint32_t resampler_delay = 0;
    std::array<float, dsp::EchoCanceller::kFarEndCapacity> far_end{};

    // A change of filter: the old one runs on until the new one has faded in.
    std::unique_ptr<CaptureFilter> outgoing;
    std::unique_ptr<CaptureFilter> letting_go;  // faded out, handed back after this buffer
    bool fading = false;                         // the new filter's output is being faded in
    std::uint32_t pre_roll = 0;  // the new filter's output held before its fade: its extra lag
    std::uint32_t fade_position = 0;
    std::uint64_t waited = 0;  // samples fed to the new filter before its first output
    std::uint32_t started = 0;  // the new filter's start-up samples passed over
    SampleQueue old_side{kFadeRoom};
    SampleQueue new_side{kFadeRoom};
    bool discard_echo = false;  // the echo reference queued for the old filter is stale

    // Block scratch of the current call.
    bool bypass = true;
    float target = 0.0f;
    float sum_sq = 0.0f;
    std::uint32_t count = 0;
    dsp::RingProducer* ring = nullptr;
    std::uint64_t overflow = 0;
    std::array<float, 256> pending{};
    std::size_t pending_count = 0;

    CaptureState(std::shared_ptr<EngineShared> s, std::unique_ptr<CaptureFilter> f, std::unique_ptr<dsp::Resampler> r,
                 dsp::VoiceChain c, std::uint16_t ch, std::uint32_t rate, float g)
        : shared(std::move(s)),
          current(std::move(f)),
          resampler(std::move(r)),
          chain(std::move(c)),
          device_meter(dsp::StageMeter::for_stage(Stage::MicDevice, rate)),
          gain(g),
          channels(ch),
          resampler_delay(resampler ? static_cast<std::uint32_t>(resampler->output_delay()) : 0) {
        mono.reserve(kMonoCapacity);
    }
    void finish_sample(float x) {
        gate_meter.push(x);
        if (!bypass) x = chain.process_sample(x);
        gain = ramp_gain(gain, target);
        const float y = gain * x;
        sent_meter.push(y);
        sum_sq += y * y;
        ++count;
        pending[pending_count++] = y;
        if (pending_count == pending.size()) send_pending();
    }

    // Into the mic ring a run at a time; what does not fit is lost.
    void send_pending() {
        overflow += pending_count - ring->push_from(pending.data(), pending_count);
        pending_count = 0;
    }

    // Takes a filter offered by the engine thread, one change at a time.
    void adopt_offered() {
        if (outgoing || letting_go) return;
        CaptureFilter* offered = shared->filters.take();
        if (!offered) return;
        outgoing = std::move(current);
        current.reset(offered);
        fading = false;
        fade_position = 0;
        waited = 0;
        started = 0;
        pre_roll = current->lag() > outgoing->lag() ? current->lag() - outgoing->lag() : 0;
        old_side.clear();
        new_side.clear();
        discard_echo = current->filter.echo_canceller() != nullptr;
    }

    // The new filter alone from here; the old one is handed back after this buffer (its output
    // may still be read).
    void end_change() {
        letting_go = std::move(outgoing);
        fading = false;
        old_side.clear();
        while (new_side.size() > 0) finish_sample(new_side.pop());
        shared->stats->input.delay.store(resampler_delay + current->delay, kRelaxed);
    }

    void fade() {
        while (old_side.size() > 0 && new_side.size() > 0) {
            const float w = static_cast<float>(++fade_position) / static_cast<float>(kFade);
            const float a = old_side.pop(), b = new_side.pop();
            finish_sample(a + (b - a) * w);
            if (fade_position == kFade) return end_change();
        }
        if (old_side.size() >= kFadeRoom || new_side.size() >= kFadeRoom) end_change();
    }

    void from_old(float y) {
        if (!outgoing) return;  // faded out earlier in this buffer
        if (!fading) return finish_sample(y);
        old_side.push(y);
        fade();
    }

    void from_new(float y) {
        if (!outgoing) return finish_sample(y);
        // A new filter's first output is its start-up, and a model's priming zeros may run on
        // past it: the old one plays on through them. A filter that comes back later than the
        // old one (a model on its worker) then holds back that much before the fade, the old one
        // playing on: the path takes the longer lag without a pause in what reaches the ring.
        if (!fading) {
            if (new_side.size() == 0) {
                if (started < current->start_up()) {
                    ++started;
                    return;
                }
                if (y == 0.0f) return;
            }
            new_side.push(y);
            if (new_side.size() < pre_roll) return;
            fading = true;
            return fade();
        }
        new_side.push(y);
        fade();
    }

    void filter_sample(float x) {
        if (outgoing) {
            for (float y : outgoing->filter.process_sample(x)) from_old(y);
            if (outgoing && !fading && ++waited >= kFirstOutputLimit) end_change();
        }
        for (float y : current->filter.process_sample(x)) from_new(y);
    }

    void top_up_far_end(dsp::EchoCanceller& aec) {
        EngineShared& s = *shared;
        auto lock = dsp::try_lock_end(*s.rings.echo_consumer);
        if (!lock.owns_lock()) return;
        auto& consumer = s.rings.echo_consumer->end;
        if (discard_echo) {
            consumer.clear();
            discard_echo = false;
        }
        constexpr std::size_t capacity = dsp::EchoCanceller::kFarEndCapacity;
        for (;;) {
            if (aec.far_end_fill() == capacity) aec.drop_far_end_frame();
            const std::size_t got = consumer.pop_into(far_end.data(), capacity - aec.far_end_fill());
            if (got == 0) break;
            aec.push_far_end(std::span<const float>(far_end.data(), got));
        }
    }

    void operator()(std::span<const float> in, const audio_host::CaptureTimestamp& ts) {
        EngineShared& s = *shared;
        dsp::StreamStats& stats = *s.stats;
        const auto start = Clock::now();
        gap_figure(previous_start, start, stats.input);

        auto lock = dsp::try_lock_end(*s.rings.mic_producer);
        if (!lock.owns_lock()) return;
        ring = &s.rings.mic_producer->end;
        adopt_offered();
        dsp::NoiseFilter& filter = current->filter;
        const std::uint32_t margin = std::max(current->ring_margin(), outgoing ? outgoing->ring_margin() : 0u);
        if (s.mic_ring_margin.load(kRelaxed) != margin) s.mic_ring_margin.store(margin, kRelaxed);

        const bool silenced = (s.guard_cuts.load(kRelaxed) & 2) != 0 || s.mic_muted.load(kRelaxed);
        target = silenced ? 0.0f : s.mic_volume.load(kRelaxed);

        const std::uint32_t effects = s.voice_effects.load(kRelaxed);
        const std::uint8_t preset = (effects & 0xff) <= 4 ? static_cast<std::uint8_t>(effects & 0xff) : 0;
        chain.change_settings(((effects >> 8) & 1) != 0, preset);

        const float ducking = s.ducking_db.load(kRelaxed);
        filter.set_want_voice_opinion(filter.has_silero() && ducking > 0.0f);
        if (outgoing) outgoing->filter.set_want_voice_opinion(outgoing->filter.has_silero() && ducking > 0.0f);

        sum_sq = 0.0f;
        count = 0;
        overflow = 0;

        dsp::EchoCanceller* aec = filter.echo_canceller();
        if (aec) top_up_far_end(*aec);

        const std::size_t frames = in.size() / channels;
        mono.resize(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            const float* f = in.data() + i * channels;
            float sum = -0.0f;
            for (std::uint16_t c = 0; c < channels; ++c) sum += f[c];
            mono[i] = sum / static_cast<float>(channels);
        }
        device_meter.push(mono);
        bypass = chain.bypassed();

        const auto now = Clock::now();
        if (outgoing) {
            outgoing->filter.clear_output();
            for (float x : outgoing->filter.drain_model_output(now)) from_old(x);
        }
        filter.clear_output();
        for (float x : filter.drain_model_output(now)) from_new(x);

        if (!resampler) {
            for (float x : mono) filter_sample(x);
        } else {
            resampler->feed(mono.data(), frames, [this](const float* out, std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) filter_sample(out[i]);
            });
        }

        send_pending();
        if (letting_go && s.filters.retire(letting_go.get())) (void)letting_go.release();
        if (count > 0) s.levels.input_rms.store(std::sqrt(sum_sq / static_cast<float>(count)), kRelaxed);
        chain.flush_denormals();

        const float q = filter.has_silero() ? filter.silero_probability() : 0.0f;
        s.voice_active.store(voice.update(q, ducking, count), kRelaxed);

        if (aec) {
            stats.echo.fresh.store(1, kRelaxed);
            stats.echo.erle_centi_db.store(erle_centi_db(aec->erle_db()), kRelaxed);
            const auto delay = aec->delay_estimate();
            stats.echo.delay_estimate.store(
                delay ? static_cast<std::int32_t>(std::min<std::uint32_t>(*delay, std::numeric_limits<std::int32_t>::max()))
                      : -1,
                kRelaxed);
            stats.echo.dropped_reference_frames.store(aec->dropped_reference_frames(), kRelaxed);
            stats.echo.failed.store(aec->failed() ? 1 : 0, kRelaxed);
        }

        device_meter.publish_if_due(stats.stage(Stage::MicDevice));
        filter.meter().publish_if_due(stats.stage(Stage::AfterDenoiser));
        gate_meter.publish_if_due(stats.stage(Stage::AfterGate));
        sent_meter.publish_if_due(stats.stage(Stage::MicSent));

        constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
        stats.standard_voice_probability.store(
            filter.has_standard_denoiser() ? filter.standard_voice_probability() : kNaN, kRelaxed);
        stats.silero_voice_probability.store(
            filter.has_silero() && (filter.has_gate() || filter.want_voice_opinion()) ? filter.silero_probability()
                                                                                      : kNaN,
            kRelaxed);
        if (overflow != 0) stats.output_reader.ring_overflow.fetch_add(overflow, kRelaxed);

        store_timing(stats.input, frames, 0, micros_between(ts.callback, ts.capture), start);
        ring = nullptr;
    }
};

// ---- output ----

struct OutputState {
    std::shared_ptr<EngineShared> shared;
    dsp::RingReader reader = dsp::RingReader::for_mic_ring();
    std::uint64_t device_margin = reader.margin();  // the least the device's period asks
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
        gap_figure(previous_start, start, stats.output);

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
        const std::uint64_t least = std::max<std::uint64_t>(device_margin, s.mic_ring_margin.load(kRelaxed));
        if (least != reader.least_margin()) reader.set_least_margin(least);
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

// ---- monitoring ----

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
        if (!lock.owns_lock()) {
            std::fill(out.begin(), out.end(), 0.0f);
            return;
        }
        const std::uint32_t reset = s.rings.monitoring_reader_reset->load(std::memory_order_acquire);
        if (reset != reset_seen) {
            reset_seen = reset;
            reader.reset();
        }
        const std::size_t frames = out.size() / channels;
        std::unique_lock<std::mutex> echo_lock;
        if (s.echo_reference_wanted.load(kRelaxed)) echo_lock = dsp::try_lock_end(*s.rings.echo_producer);
        auto& ring = s.rings.monitoring_consumer->end;

        edge.clamped = 0;
        double written_sq = 0.0;
        for (std::size_t done = 0; done < frames;) {
            const std::size_t chunk = std::min(frames - done, kDeviceChunkFrames);
            while (edge.staging.frames() < chunk) {
                const std::size_t n = block_frames(chunk - edge.staging.frames(), rate);
                reader.read(ring, frames3.data(), 3 * n);
                for (std::size_t i = 0; i < n; ++i) {
                    stereo[2 * i] = frames3[3 * i];
                    stereo[2 * i + 1] = frames3[3 * i + 1];
                    echo[i] = frames3[3 * i + 2];
                }
                if (echo_lock.owns_lock()) s.rings.echo_producer->end.push_from(echo.data(), n);
                edge.send(stereo.data(), n);
            }
            const float level = write_to_device(edge.staging, out.subspan(done * channels, chunk * channels), channels);
            written_sq += static_cast<double>(level) * level * static_cast<double>(chunk);
            done += chunk;
        }
        if (echo_lock.owns_lock()) echo_lock.unlock();
        s.levels.monitoring_rms.store(
            frames ? static_cast<float>(std::sqrt(written_sq / static_cast<double>(frames))) : 0.0f, kRelaxed);
        meter_device(device_meter, out, channels);
        device_meter.publish_if_due(stats.stage(Stage::MonitoringDevice));
        stats.monitoring_reader.publish(reader);
        if (edge.clamped != 0) stats.monitoring_limiter.clamped_samples.fetch_add(edge.clamped, kRelaxed);
        store_timing(stats.monitoring, frames, edge.staging.frames(), micros_between(playback, ts.callback), start);
    }
};

class HostSessionStream final : public SessionStream {
public:
    explicit HostSessionStream(audio_host::Stream stream) : stream_(std::move(stream)) {}
    std::optional<std::string> play() override {
        auto played = stream_.play();
        if (played.ok()) return std::nullopt;
        return played.error().text();
    }

private:
    audio_host::Stream stream_;
};

class HostStreamFactory final : public StreamFactory {
public:
    BuiltStream build(const std::shared_ptr<EngineShared>& shared, StreamRole role, const SessionConfig& config,
                      const std::shared_ptr<StreamErrorSlot>& slot) override {
        return build_audio_streams(shared, role, config, slot);
    }
};

std::string_view role_title(StreamRole role) {
    switch (role) {
        case StreamRole::Input: return "Input";
        case StreamRole::Output: return "Output";
        case StreamRole::Monitoring: return "Monitoring";
    }
    return "Output";
}

std::string_view enhancement_debug_name(std::uint32_t index) {
    static constexpr std::array<std::string_view, 5> names = {"Off", "Natural", "Warm", "Presence", "Broadcast"};
    return names[index > 4 ? 0 : index];
}

dsp::StreamSection& section_of(dsp::StreamStats& stats, StreamRole role) {
    switch (role) {
        case StreamRole::Input: return stats.input;
        case StreamRole::Output: return stats.output;
        case StreamRole::Monitoring: return stats.monitoring;
    }
    return stats.output;
}

std::uint16_t at_least_one(std::uint16_t channels) { return std::max<std::uint16_t>(channels, 1); }

// The render side's path delay: the resampler's output delay plus 1 ms of device frames.
void write_render_delay(dsp::StreamSection& section, const dsp::Resampler* resampler, std::uint32_t rate) {
    section.rate.store(rate, kRelaxed);
    section.delay.store(static_cast<std::uint32_t>((resampler ? resampler->output_delay() : 0) + rate / 1000),
                        kRelaxed);
    section.staged.store(0, kRelaxed);
}

}  // namespace

std::string_view role_name(StreamRole role) {
    switch (role) {
        case StreamRole::Input: return "input";
        case StreamRole::Output: return "output";
        case StreamRole::Monitoring: return "monitoring";
    }
    return "output";
}

const std::string& device_of(const SessionConfig& config, StreamRole role) {
    switch (role) {
        case StreamRole::Input: return config.input_device;
        case StreamRole::Output: return config.output_device;
        case StreamRole::Monitoring: return config.monitoring_device;
    }
    return config.output_device;
}

EngineShared::EngineShared(std::shared_ptr<dsp::StreamStats> st, std::shared_ptr<dsp::SpectrumFeed> sp)
    : stats(st ? std::move(st) : std::make_shared<dsp::StreamStats>()),
      spectrum(sp ? std::move(sp) : std::make_shared<dsp::SpectrumFeed>()),
      rings(dsp::create_stream_rings()) {
    render_rewrite.data = lead_frames.data();
    render_rewrite.capacity = kLeadFrames;
    render_rewrite.channels = 2;
}

// ---- pieces ----

bool VoiceHold::update(float probability, float ducking_db, std::uint64_t samples) {
    if (!(ducking_db > 0.0f)) {
        active = false;
        return false;
    }
    if (active) {
        if (probability >= 0.3f) {
            hold = kHoldSamples;
        } else {
            const std::uint64_t before = hold;
            hold = before > samples ? before - samples : 0;
            active = before > samples;
        }
    } else if (probability >= 0.5f) {
        active = true;
        hold = kHoldSamples;
    }
    return active;
}

float Ducker::gain() const { return state_db == 0.0f ? 1.0f : std::pow(10.0f, state_db / -20.0f); }

void Ducker::process(float* stereo, std::size_t frames, bool voice_active, bool mic_muted, float depth_db,
                     float* also) {
    float target = 0.0f;
    if (voice_active && !mic_muted && std::isfinite(depth_db)) target = std::clamp(depth_db, 0.0f, kMaxDb);
    if (target == 0.0f && state_db < 0.01f) {
        state_db = 0.0f;
        return;
    }
    const float k = target > state_db ? kAttack : kRelease;
    for (std::size_t i = 0; i < frames; ++i) {
        state_db += (target - state_db) * k;
        const float g = std::pow(10.0f, state_db / -20.0f);
        stereo[2 * i] *= g;
        stereo[2 * i + 1] *= g;
        if (also) {
            also[2 * i] *= g;
            also[2 * i + 1] *= g;
        }
    }
}

void MixState::mix(std::span<const float> sounds, std::span<const float> monitoring_sounds, std::span<const float> mic,
                   const std::array<float, 4>& targets, std::span<float> output_bus, std::span<float> monitoring_bus,
                   float* echo) {
    const std::size_t n = std::min({sounds.size() / 2, monitoring_sounds.size() / 2, mic.size(), output_bus.size() / 2,
                                    monitoring_bus.size() / 2});
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t g = 0; g < 4; ++g) gains[g] = ramp_gain(gains[g], targets[g]);
        const float x = mic[i];
        const float l = sounds[2 * i], r = sounds[2 * i + 1];
        output_bus[2 * i] = gains[Master] * (x + gains[Soundboard] * l);
        output_bus[2 * i + 1] = gains[Master] * (x + gains[Soundboard] * r);
        const float ml = monitoring_sounds[2 * i], mr = monitoring_sounds[2 * i + 1];
        const float m = gains[MicMonitoring] * x;
        monitoring_bus[2 * i] = gains[Monitoring] * (m + gains[Soundboard] * ml);
        monitoring_bus[2 * i + 1] = gains[Monitoring] * (m + gains[Soundboard] * mr);
        if (echo) echo[i] = gains[Monitoring] * ((ml + mr) * 0.5f * gains[Soundboard]);
    }
    output_limiter.process(output_bus.data(), output_bus.size());
    monitoring_limiter.process(monitoring_bus.data(), monitoring_bus.size());
}

namespace {
// Not-finite samples become 0, beyond full scale ±1; answers how many it changed.
std::uint32_t copy_sanitized(const float* from, float* to, std::size_t n) {
    std::uint32_t changed = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const float v = from[k];
        const bool finite = std::isfinite(v);
        const float x = std::clamp(v, -1.0f, 1.0f);
        to[k] = finite ? x : 0.0f;
        changed += !finite || x != v ? 1u : 0u;
    }
    return changed;
}
}  // namespace

std::uint32_t StagingQueue::push_sanitized(const float* stereo, std::size_t frames) {
    const std::size_t capacity = data_.size();
    const std::size_t n = 2 * std::min(frames, (capacity - size_) / 2);
    std::size_t at = head_ + size_;
    if (at >= capacity) at -= capacity;
    const std::size_t first = std::min(n, capacity - at);
    const std::uint32_t changed =
        copy_sanitized(stereo, data_.data() + at, first) + copy_sanitized(stereo + first, data_.data(), n - first);
    size_ += n;
    return changed;
}

void StagingQueue::pop(float& left, float& right) {
    left = right = 0.0f;
    const std::size_t capacity = data_.size();
    if (size_ >= 1) {
        left = data_[head_];
        if (++head_ == capacity) head_ = 0;
        --size_;
    }
    if (size_ >= 1) {
        right = data_[head_];
        if (++head_ == capacity) head_ = 0;
        --size_;
    }
}

void StagingQueue::pop(float* stereo, std::size_t frames) {
    const std::size_t capacity = data_.size();
    const std::size_t n = std::min(2 * frames, size_ / 2 * 2);
    const std::size_t first = std::min(n, capacity - head_);
    std::copy_n(data_.data() + head_, first, stereo);
    std::copy_n(data_.data(), n - first, stereo + first);
    std::fill(stereo + n, stereo + 2 * frames, 0.0f);
    head_ += n;
    if (head_ >= capacity) head_ -= capacity;
    size_ -= n;
}

float write_to_device(StagingQueue& queue, std::span<float> device, std::uint16_t channels) {
    const std::uint16_t c = at_least_one(channels);
    const std::size_t frames = device.size() / c;
    double sum = 0.0;
    if (c == 2) {
        queue.pop(device.data(), frames);
        for (std::size_t i = 0; i < frames; ++i) {
            const float l = device[2 * i], r = device[2 * i + 1];
            sum += static_cast<double>(l) * l + static_cast<double>(r) * r;
        }
    } else {
        for (std::size_t i = 0; i < frames; ++i) {
            float l, r;
            queue.pop(l, r);
            float* o = device.data() + i * c;
            if (c == 1) {
                o[0] = (l + r) * 0.5f;
            } else {
                o[0] = l;
                o[1] = r;
                for (std::uint16_t k = 2; k < c; ++k) o[k] = 0.0f;
            }
            sum += static_cast<double>(l) * l + static_cast<double>(r) * r;
        }
    }
    return frames ? static_cast<float>(std::sqrt(sum / (2.0 * static_cast<double>(frames)))) : 0.0f;
}

std::uint32_t filter_delay(const dsp::NoiseFilter& filter, records::NoiseSuppression mode) {
    auto& f = const_cast<dsp::NoiseFilter&>(filter);  // echo_canceller() is a plain accessor
    const bool echo = f.echo_canceller() != nullptr;
    if (filter.kind() == dsp::StageKind::Off && !echo) return 0;
    std::uint32_t delay = echo ? f.echo_canceller()->start_delay() : 0;
    switch (filter.kind()) {
        case dsp::StageKind::Off: delay += 480; break;
        case dsp::StageKind::Standard: delay += 960; break;
        case dsp::StageKind::Strong: delay += 1440; break;
        case dsp::StageKind::Model: delay += 480 * ((mode == records::NoiseSuppression::Maximum ? 5 : 3) + 1); break;
    }
    if (const dsp::VoiceGate* gate = filter.gate()) delay += static_cast<std::uint32_t>(480 * gate->delay_frames());
    return delay;
}

std::string describe_stream(std::string_view id, const std::optional<std::string>& name, std::string_view format,
                            std::uint16_t channels, std::uint32_t rate) {
    const std::string label = !name || *name == id ? fmt::format("'{}'", id) : fmt::format("'{}' ('{}')", id, *name);
    return fmt::format("{} {} {}ch {} Hz", label, format, channels, rate);
}

// ---- callback builders ----

namespace {

// The session's noise filter, with the records and the log line that go with building one.
std::unique_ptr<CaptureFilter> build_capture_filter(EngineShared& shared, const SessionConfig& config,
                                                    const dsp::ModelFactory& models, bool model_inline) {
    dsp::NoiseFilterConfig filter_config;
    filter_config.gate_enabled = config.voice_gate ? 1 : 0;
    filter_config.echo_cancellation = config.echo_cancellation ? 1 : 0;
    filter_config.silero_wanted = 1;
    filter_config.use_worker = model_inline ? 0 : 1;
    filter_config.mode = static_cast<std::uint8_t>(config.noise_suppression);
    auto built = std::make_unique<CaptureFilter>(CaptureFilter{dsp::NoiseFilter(filter_config, models), 0});
    dsp::NoiseFilter& filter = built->filter;

    const auto mode = config.noise_suppression;
    const bool model_mode =
        mode == records::NoiseSuppression::Advanced || mode == records::NoiseSuppression::Maximum;
    shared.stats->set_model_status(static_cast<std::uint8_t>(mode), model_mode ? filter.status() : nullptr);
    shared.echo_reference_wanted.store(filter.echo_canceller() != nullptr);
    shared.voice_active.store(false);
    built->delay = filter_delay(filter, mode);
    // A filter of whole frames wants a server cycle that holds one; without, the server's own does.
    platform::audio::set_processing_frames(filter.frame_processing() ? static_cast<std::uint32_t>(dsp::NoiseFilter::kFrame) : 0);

    const std::string gate_text = filter.has_gate()    ? "enabled"
                                  : config.voice_gate ? "disabled (requires noise suppression)"
                                                      : "disabled";
    TSN_INFO(kTarget, "Noise suppression: {}, Voice gate: {}, Echo cancellation: {}", noise_mode_debug_name(mode),
             gate_text, config.echo_cancellation);
    return built;
}

}  // namespace

FilterHandover::FilterHandover() {
    auto [in, out] = dsp::make_spsc_ring<CaptureFilter*>(8);
    retired_in_ = std::move(in);
    retired_out_ = std::move(out);
}

FilterHandover::~FilterHandover() {
    withdraw();
    release_retired();
}

void FilterHandover::offer(std::unique_ptr<CaptureFilter> filter) {
    delete offered_.exchange(filter.release(), std::memory_order_acq_rel);
}

void FilterHandover::withdraw() { delete offered_.exchange(nullptr, std::memory_order_acq_rel); }

void FilterHandover::release_retired() {
    CaptureFilter* filter = nullptr;
    while (retired_out_.pop(filter)) delete filter;
}

CaptureFilter* FilterHandover::take() {
    if (!offered_.load(std::memory_order_relaxed)) return nullptr;
    return offered_.exchange(nullptr, std::memory_order_acq_rel);
}

bool FilterHandover::retire(CaptureFilter* filter) { return retired_in_.push(filter); }

void retune_capture(EngineShared& shared, const SessionConfig& config, const dsp::ModelFactory& models) {
    shared.filters.offer(build_capture_filter(shared, config, models, false));
}

BuiltCapture capture_data_callback(std::shared_ptr<EngineShared> shared, const SessionConfig& config,
                                   std::uint16_t channels, std::uint32_t rate, const dsp::ModelFactory& models,
                                   bool model_inline) {
    auto made = dsp::Resampler::create(rate, 48000, 1);
    if (!made.error.empty()) return BuiltCapture::failure(made.error);
    const float gain = shared->mic_muted.load() ? 0.0f : shared->mic_volume.load();

    auto filter = build_capture_filter(*shared, config, models, model_inline);
    const std::uint32_t effects = shared->voice_effects.load();
    const std::uint8_t preset = (effects & 0xff) <= 4 ? static_cast<std::uint8_t>(effects & 0xff) : 0;
    dsp::VoiceChain chain(((effects >> 8) & 1) != 0, preset);

    dsp::StreamStats& stats = *shared->stats;
    stats.input.rate.store(48000, kRelaxed);
    stats.input.delay.store(
        static_cast<std::uint32_t>((made.resampler ? made.resampler->output_delay() : 0) + filter->delay), kRelaxed);
    stats.input.staged.store(0, kRelaxed);

    auto state = std::make_shared<CaptureState>(std::move(shared), std::move(filter), std::move(made.resampler),
                                                std::move(chain), at_least_one(channels), rate, gain);
    return BuiltCapture(CaptureCallback(
        [state](std::span<const float> in, const audio_host::CaptureTimestamp& ts) { (*state)(in, ts); }));
}

namespace {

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

}  // namespace

BuiltRender output_data_callback(std::shared_ptr<EngineShared> shared, std::uint16_t channels, std::uint32_t rate,
                                 std::uint32_t device_period) {
    const std::uint64_t period48 = rate == 0 ? 0 : std::uint64_t{device_period} * 48000 / rate;
    return render_callback<OutputState>(std::move(shared), channels, rate, StreamRole::Output,
                                        [period48](OutputState& state, const EngineShared& s) {
                                            state.reader = dsp::RingReader::for_mic_ring(period48);
                                            state.device_margin = state.reader.least_margin();
                                            state.mix.gains = {s.soundboard_volume.load(), s.master_volume.load(),
                                                               s.monitoring_volume.load(),
                                                               s.mic_monitoring.load() && (s.guard_cuts.load() & 1) == 0
                                                                   ? 1.0f
                                                                   : 0.0f};
                                        });
}

BuiltRender monitoring_data_callback(std::shared_ptr<EngineShared> shared, std::uint16_t channels,
                                     std::uint32_t rate) {
    return render_callback<MonitoringState>(std::move(shared), channels, rate, StreamRole::Monitoring,
                                            [](MonitoringState&, const EngineShared&) {});
}

StreamErrorCallback session_error_callback(std::shared_ptr<EngineShared> shared, StreamRole role,
                                           std::shared_ptr<StreamErrorSlot> slot) {
    return [shared = std::move(shared), role, slot = std::move(slot)](const audio_host::HostError& error) {
        using audio_host::HostErrorKind;
        switch (error.kind) {
            case HostErrorKind::Xrun:
                shared->xruns[role_index(role)].fetch_add(1, std::memory_order_relaxed);
                return;
            case HostErrorKind::RouteChanged:
            case HostErrorKind::RealtimeRefused:
                return;
            default:
                break;
        }
        if (std::unique_lock lock(slot->mutex, std::try_to_lock); lock.owns_lock()) slot->text = error.text();
        slot->failed.store(true, std::memory_order_release);
    };
}

std::optional<audio_host::Device> find_device_by_name(std::string_view name, bool capture) {
    audio_host::ensure_com();
    if (name == "default") return capture ? audio_host::default_input_device() : audio_host::default_output_device();
    return audio_host::find_listed_device(name, capture);
}

BuiltStream build_audio_streams(const std::shared_ptr<EngineShared>& shared, StreamRole role,
                                const SessionConfig& config, const std::shared_ptr<StreamErrorSlot>& slot) {
    const std::string& id = device_of(config, role);
    const bool capture = role == StreamRole::Input;
    auto device = find_device_by_name(id, capture);
    if (!device) {
        if (auto problem = platform::audio::audio_server_problem(); !problem.empty())
            return BuiltStream::failure(
                fmt::format("{} device not found: {} (no sound server: {})", role_title(role), id, problem));
        return BuiltStream::failure(fmt::format("{} device not found: {}", role_title(role), id));
    }
    auto supported = capture ? audio_host::default_input_config(*device) : audio_host::default_output_config(*device);
    if (!supported.ok())
        return BuiltStream::failure(fmt::format("Failed to get {} config: {}", role_name(role), supported.error().text()));
    const auto format_name = audio_host::sample_format_name(supported->sample_format);
    const std::uint16_t channels = supported->channels;
    const std::uint32_t rate = supported->sample_rate;
    auto describe = [&] {
        auto name = audio_host::device_name_string(*device);
        section_of(*shared->stats, role)
            .set_description(describe_stream(id, name.ok() ? std::optional<std::string>(*name) : std::nullopt,
                                             format_name, channels, rate));
    };
    if (role == StreamRole::Monitoring) {
        describe();
        TSN_INFO(kTarget, "[AudioEngine] Monitoring '{}': {}ch, {}Hz", id, channels, rate);
    } else {
        TSN_INFO(kTarget, "[AudioEngine] {} '{}': {}, {}ch, {}Hz", role_title(role), id, format_name, channels, rate);
        describe();
    }
    if (role == StreamRole::Output && channels == 1)
        TSN_WARN(kTarget, "[AudioEngine] Output '{}' is set to mono, so sounds lose their stereo image here", id);

    audio_host::StreamConfig stream_config{channels, rate, audio_host::BufferSize::default_size()};
    if (role == StreamRole::Output) {
        stream_config.render_pace = &shared->rings.mic_producer->end.written_count();
        stream_config.render_taken = &shared->rings.mic_producer->end.read_count();
        if (channels == 2 && rate == 48000) stream_config.render_rewrite = &shared->render_rewrite;
    }
    auto on_error = session_error_callback(shared, role, slot);
    std::optional<audio_host::HostResult<audio_host::Stream>> made;
    if (capture) {
        auto callback = capture_data_callback(shared, config, channels, rate);
        if (!callback.ok()) return BuiltStream::failure(callback.error());
        made.emplace(audio_host::build_input_stream<float>(*device, stream_config, std::move(*callback),
                                                           std::move(on_error)));
    } else {
        // The mic ring keeps a device period or two, as the output device takes them.
        const std::uint32_t period = supported->buffer_size.is_known() ? supported->buffer_size.min : 0;
        auto callback = role == StreamRole::Output ? output_data_callback(shared, channels, rate, period)
                                                   : monitoring_data_callback(shared, channels, rate);
        if (!callback.ok()) return BuiltStream::failure(callback.error());
        made.emplace(
            audio_host::build_output_stream<float>(*device, stream_config, std::move(*callback), std::move(on_error)));
    }
    if (!made->ok())
        return BuiltStream::failure(fmt::format("Failed to create {} stream: {}", role_name(role), made->error().text()));
    return BuiltStream(std::make_unique<HostSessionStream>(std::move(*made).value()));
}

std::shared_ptr<StreamFactory> host_stream_factory() { return std::make_shared<HostStreamFactory>(); }

std::optional<std::string> start_stream(EngineShared& shared, StreamRole role, SessionStream& stream) {
    auto& rings = shared.rings;
    switch (role) {
        case StreamRole::Input:
            shared.filters.withdraw();
            dsp::empty_ring(*rings.echo_consumer);
            rings.output_reader_reset->fetch_add(1, std::memory_order_acq_rel);
            break;
        case StreamRole::Output:
            dsp::empty_ring(*rings.mic_consumer);
            shared.stats->output_reader.ring_overflow.store(0, std::memory_order_relaxed);
            rings.monitoring_reader_reset->fetch_add(1, std::memory_order_acq_rel);
            break;
        case StreamRole::Monitoring:
            dsp::empty_ring(*rings.monitoring_consumer);
            shared.stats->monitoring_reader.ring_overflow.store(0, std::memory_order_relaxed);
            break;
    }
    if (auto failed = stream.play()) return fmt::format("Failed to start the stream: {}", *failed);
    return std::nullopt;
}

namespace {

std::int64_t path_term_us(const dsp::StreamFigures& f) {
    const std::uint64_t frames = static_cast<std::uint64_t>(f.delay) + f.staged;
    if (f.rate == 0) return f.latency_us;
    return static_cast<std::int64_t>(frames / f.rate * 1'000'000 + (frames * 1'000'000 / f.rate) % 1'000'000 +
                                     f.latency_us);
}

std::int64_t ring_term_us(const dsp::ReaderFigures& r) {
    const std::uint64_t s = static_cast<std::uint64_t>(r.minimum_fill) + r.maximum_fill;
    return static_cast<std::int64_t>(s / 96000 * 1'000'000 + ((s / 2) * 1'000'000 / 48000) % 1'000'000);
}

}  // namespace

std::chrono::microseconds mic_to_output_latency(const dsp::StatsSnapshot& s) {
    return std::chrono::microseconds(path_term_us(s.input) + ring_term_us(s.output_reader) + path_term_us(s.output));
}

std::chrono::microseconds mic_to_monitoring_latency(const dsp::StatsSnapshot& s) {
    return std::chrono::microseconds(path_term_us(s.input) + ring_term_us(s.output_reader) +
                                     ring_term_us(s.monitoring_reader) + path_term_us(s.monitoring));
}

SummaryValues summary_values(const EngineShared& s) {
    SummaryValues v;
    v.voice_effects = s.voice_effects.load();
    v.ducking_db = s.ducking_db.load();
    v.mic_volume = s.mic_volume.load();
    v.mic_muted = s.mic_muted.load();
    v.master_volume = s.master_volume.load();
    v.soundboard_gain = s.soundboard_volume.load();
    v.monitoring_volume = s.monitoring_volume.load();
    v.mic_monitoring = s.mic_monitoring.load();
    return v;
}

std::string session_summary(const SummaryValues& v, const std::optional<SessionConfig>& config) {
    const std::string session =
        config ? fmt::format("noise suppression {}, voice gate {}, echo cancellation {}",
                             noise_mode_debug_name(config->noise_suppression), config->voice_gate, config->echo_cancellation)
               : std::string("no session");
    const std::string chain =
        fmt::format("VoiceChainSettings {{ low_cut: {}, enhancement: {} }}", ((v.voice_effects >> 8) & 0xff) != 0,
                    enhancement_debug_name(v.voice_effects & 0xff));
    return fmt::format(
        "{}, voice chain {}, ducking {} dB, mic {:.0f}%{}, master {:.0f}%, soundboard gain {:.0f}%, monitoring "
        "{:.0f}%, mic monitoring {}",
        session, chain, v.ducking_db, v.mic_volume * 100.0f, v.mic_muted ? " muted" : "", v.master_volume * 100.0f,
        v.soundboard_gain * 100.0f, v.monitoring_volume * 100.0f, v.mic_monitoring);
}

std::string_view noise_mode_debug_name(records::NoiseSuppression m) {
    static constexpr std::array<std::string_view, 5> names = {"Off", "Standard", "Strong", "Advanced", "Maximum"};
    return names[std::min<std::size_t>(static_cast<std::size_t>(m), 4)];
}

std::string format_level_db(float level) {
    if (std::isfinite(level)) return fmt::format("{:.1f}", level);
    if (std::isinf(level) && level < 0) return "silent";
    return "inf";
}

}  // namespace tsn::engine
