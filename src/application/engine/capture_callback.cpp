// The capture callback: the microphone's device frames mixed down to mono, resampled to 48000 Hz,
// through the noise filter (cross-fading to a new one the engine hands over), the voice chain and
// the ramped mic gain into the mic ring. Runs on the capture stream's real-time thread: no
// allocation, freeing, locks (only tried) or waits; its builder runs on the engine thread.
#include "application/engine/audio_streams.hpp"

#include "application/dsp/resampler.hpp"
#include "application/dsp/voice_chain.hpp"
#include "application/engine/capture_filter.hpp"
#include "application/engine/stream_callback_parts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tsn::engine {

namespace {

using namespace detail;

constexpr std::size_t kMonoCapacity = 32768;

std::int32_t erle_centi_db(const std::optional<double>& erle) {
    if (!erle) return dsp::EchoSection::kNoErle;
    const double v = std::round(*erle * 100.0);
    if (std::isnan(v)) return 0;
    return static_cast<std::int32_t>(std::clamp(v, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                                 static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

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
        const std::uint32_t lag = std::max(current->lag(), outgoing ? outgoing->lag() : 0u);
        if (s.mic_ring_lag.load(kRelaxed) != lag) s.mic_ring_lag.store(lag, kRelaxed);
        const std::uint32_t sent = std::max(current->sent_frame(), outgoing ? outgoing->sent_frame() : 0u);
        if (s.mic_ring_frame.load(kRelaxed) != sent) s.mic_ring_frame.store(sent, kRelaxed);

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

}  // namespace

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

}  // namespace tsn::engine
