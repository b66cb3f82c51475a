// The cells the engine shares with the stream callbacks, and the pieces of the callbacks that
// stand alone (voice hold, ducker, mix gains and limiters, staging queue, filter delay), with the
// latency figures and the texts of the engine's logs. The pieces run in the callbacks, on the
// stream threads: no allocation, locks or waits; the rest runs on the engine thread.
//
// The callbacks themselves: capture_callback.cpp, output_callback.cpp, monitoring_callback.cpp;
// the noise filter and its hand-over: capture_filter.cpp; opening the streams: host_streams.cpp.
#include "application/engine/audio_streams.hpp"

#include "application/engine/stream_callback_parts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tsn::engine {

using detail::at_least_one;
using detail::kRelaxed;

namespace {

// Any index above 4 reads as "Off"; session_summary passes a whole byte here, so values up to 255
// can arrive.
std::string_view enhancement_debug_name(std::uint32_t index) {
    static constexpr std::array<std::string_view, 5> names = {"Off", "Natural", "Warm", "Presence", "Broadcast"};
    return names[index > 4 ? 0 : index];
}

}  // namespace

std::string_view detail::role_title(StreamRole role) {
    switch (role) {
        case StreamRole::Input: return "Input";
        case StreamRole::Output: return "Output";
        case StreamRole::Monitoring: return "Monitoring";
    }
    // Reached when the value matches none of the enumerators, as after a cast from a stray
    // integer.
    return "Output";
}

std::string_view role_name(StreamRole role) {
    switch (role) {
        case StreamRole::Input: return "input";
        case StreamRole::Output: return "output";
        case StreamRole::Monitoring: return "monitoring";
    }
    return "output";
}

// Answers a reference into `config`, so the configuration must outlive the result; passing a
// temporary and keeping the reference would leave it dangling.
const std::string& device_of(const SessionConfig& config, StreamRole role) {
    switch (role) {
        case StreamRole::Input: return config.input_device;
        case StreamRole::Output: return config.output_device;
        case StreamRole::Monitoring: return config.monitoring_device;
    }
    return config.output_device;
}

// A null pointer for either record gets a fresh one, so both members can be dereferenced without a
// check. An engine that shares these records with its handle must pass them in, or the two would
// look at different objects.
EngineShared::EngineShared(std::shared_ptr<dsp::StreamStats> st, std::shared_ptr<dsp::SpectrumFeed> sp)
    : stats(st ? std::move(st) : std::make_shared<dsp::StreamStats>()),
      spectrum(sp ? std::move(sp) : std::make_shared<dsp::SpectrumFeed>()),
      rings(dsp::create_stream_rings()) {
    // The rewrite area points straight into `lead_frames`, so that vector must not be resized or
    // replaced afterwards. The capacity counts frames, not floats: 4096 frames of 2 channels fill
    // the 8192 floats.
    render_rewrite.data = lead_frames.data();
    render_rewrite.capacity = kLeadFrames;
    render_rewrite.channels = 2;
}

// ---- pieces ----

bool VoiceHold::update(float probability, float ducking_db, std::uint64_t samples) {
    // Written as a negation so that a NaN depth also counts as ducking switched off. The decision
    // is dropped at once, without serving out the hold; a stale `hold` does no harm because
    // turning active sets it anew.
    if (!(ducking_db > 0.0f)) {
        active = false;
        return false;
    }
    if (active) {
        // Two thresholds keep the decision from flickering: a probability of 0.4 keeps an active
        // voice going but cannot start one.
        if (probability >= 0.3f) {
            hold = kHoldSamples;
        } else {
            // The count is unsigned, so it is compared before subtracting and cannot wrap. The
            // buffer that uses up the last of the hold already answers false: with 480-sample
            // buffers, 38400 samples last 79 quiet buffers and the 80th ends the voice.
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

// `state_db` is a positive attenuation, hence the negative divisor: 6 dB gives a gain of about
// 0.5.
float Ducker::gain() const { return state_db == 0.0f ? 1.0f : std::pow(10.0f, state_db / -20.0f); }

// A one-pole smoother in dB, stepped once per frame and carried over in `state_db`, so the gain
// has no jump at buffer edges. The coefficients are per frame at 48000 Hz. With a depth of 12 dB,
// the first frame reaches about 0.008 dB and 1440 frames (30 ms) about 7.6 dB.
void Ducker::process(float* stereo, std::size_t frames, bool voice_active, bool mic_muted, float depth_db,
                     float* also) {
    float target = 0.0f;
    // A depth that is not finite must not get through: clamp would pass a NaN on, and `state_db`
    // would then stay NaN for good.
    if (voice_active && !mic_muted && std::isfinite(depth_db)) target = std::clamp(depth_db, 0.0f, kMaxDb);
    // The release approaches zero without quite arriving, so the last 0.01 dB is cut off here.
    // From then on idle buffers are left untouched and cost no pow per frame.
    if (target == 0.0f && state_db < 0.01f) {
        state_db = 0.0f;
        return;
    }
    // One choice serves the whole buffer, since the state closes in on the target without passing
    // it.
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

// The master gain acts on the output bus alone and the monitoring gain on the monitoring bus and
// the echo reference, while the soundboard gain is shared by all three. The microphone enters the
// output bus with no gain of its own here; its volume is applied on the capture side.
void MixState::mix(std::span<const float> sounds, std::span<const float> monitoring_sounds, std::span<const float> mic,
                   const std::array<float, 4>& targets, std::span<float> output_bus, std::span<float> monitoring_bus,
                   float* echo) {
    const std::size_t n = std::min({sounds.size() / 2, monitoring_sounds.size() / 2, mic.size(), output_bus.size() / 2,
                                    monitoring_bus.size() / 2});
    for (std::size_t i = 0; i < n; ++i) {
        // The gains move every frame and are kept between calls, so a volume change does not
        // click. They start at zero, so a new MixState fades in: toward a target of 1, the first
        // frame gets 1/240.
        for (std::size_t g = 0; g < 4; ++g) gains[g] = ramp_gain(gains[g], targets[g]);
        const float x = mic[i];
        const float l = sounds[2 * i], r = sounds[2 * i + 1];
        output_bus[2 * i] = gains[Master] * (x + gains[Soundboard] * l);
        output_bus[2 * i + 1] = gains[Master] * (x + gains[Soundboard] * r);
        const float ml = monitoring_sounds[2 * i], mr = monitoring_sounds[2 * i + 1];
        const float m = gains[MicMonitoring] * x;
        monitoring_bus[2 * i] = gains[Monitoring] * (m + gains[Soundboard] * ml);
        monitoring_bus[2 * i + 1] = gains[Monitoring] * (m + gains[Soundboard] * mr);
        // The echo reference is the mono mean of the monitoring's sounds, without the microphone,
        // and is taken before the limiter runs.
        if (echo) echo[i] = gains[Monitoring] * ((ml + mr) * 0.5f * gains[Soundboard]);
    }
    // The limiters take the whole bus spans rather than `n` frames, so samples past `n` reach them
    // as the caller left them.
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
        // Clamp alone is not enough: it lets NaN through and turns an infinity into full scale.
        // The finite test overrides both with 0, so 2.5 becomes 1, infinity becomes 0, and each
        // counts once as changed.
        const float x = std::clamp(v, -1.0f, 1.0f);
        to[k] = finite ? x : 0.0f;
        changed += !finite || x != v ? 1u : 0u;
    }
    return changed;
}
}  // namespace

std::uint32_t StagingQueue::push_sanitized(const float* stereo, std::size_t frames) {
    const std::size_t capacity = data_.size();
    // `size_` and `head_` count floats, but only whole frames are accepted, so left and right stay
    // paired. When room is short the newest frames are the ones lost, and they are not part of the
    // answer.
    const std::size_t n = 2 * std::min(frames, (capacity - size_) / 2);
    std::size_t at = head_ + size_;
    if (at >= capacity) at -= capacity;
    // The copy splits where the storage ends. With a capacity of 8, head 4 and size 2, pushing 2
    // frames writes 2 floats at index 6 and the other 2 at index 0.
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
    // Rounded down to whole frames. Asked for 480 frames with 300 queued, it copies 600 floats and
    // fills the remaining 360 with zeros.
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
    // Samples after the last whole frame of `device` are not written.
    const std::size_t frames = device.size() / c;
    double sum = 0.0;
    // A stereo device has the queue's own layout, so the frames are moved as a block and measured
    // in place.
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
    // The sum covers two values per frame, hence the factor 2. For mono the level is that of left
    // and right before they are averaged, so opposite channels can show a level while the device
    // gets silence.
    return frames ? static_cast<float>(std::sqrt(sum / (2.0 * static_cast<double>(frames)))) : 0.0f;
}

std::uint32_t filter_delay(const dsp::NoiseFilter& filter, records::NoiseSuppression mode) {
    auto& f = const_cast<dsp::NoiseFilter&>(filter);  // echo_canceller() is a plain accessor
    const bool echo = f.echo_canceller() != nullptr;
    // With neither a filter nor an echo canceller nothing is collected into frames, so there is no
    // delay. An echo canceller alone still costs its start delay plus one 480-sample frame.
    if (filter.kind() == dsp::StageKind::Off && !echo) return 0;
    std::uint32_t delay = echo ? f.echo_canceller()->start_delay() : 0;
    switch (filter.kind()) {
        case dsp::StageKind::Off: delay += 480; break;
        case dsp::StageKind::Standard: delay += 960; break;
        case dsp::StageKind::Strong: delay += 1440; break;
        // Maximum counts 5 frames and the other model modes 3, plus one more in both cases: 2880
        // or 1920 samples.
        case dsp::StageKind::Model: delay += 480 * ((mode == records::NoiseSuppression::Maximum ? 5 : 3) + 1); break;
    }
    if (const dsp::VoiceGate* gate = filter.gate()) delay += static_cast<std::uint32_t>(480 * gate->delay_frames());
    return delay;
}

std::string describe_stream(std::string_view id, const std::optional<std::string>& name, std::string_view format,
                            std::uint16_t channels, std::uint32_t rate) {
    // The name is shown only when it adds something to the id.
    const std::string label = !name || *name == id ? fmt::format("'{}'", id) : fmt::format("'{}' ('{}')", id, *name);
    return fmt::format("{} {} {}ch {} Hz", label, format, channels, rate);
}

namespace {

std::int64_t path_term_us(const dsp::StreamFigures& f) {
    const std::uint64_t frames = static_cast<std::uint64_t>(f.delay) + f.staged;
    if (f.rate == 0) return f.latency_us;
    // Whole seconds and the rest are computed apart, and together they give frames times 1000000 /
    // rate: 1440 frames at 48000 Hz make 30000 µs. A rate of zero has to be caught before this
    // division.
    return static_cast<std::int64_t>(frames / f.rate * 1'000'000 + (frames * 1'000'000 / f.rate) % 1'000'000 +
                                     f.latency_us);
}

std::int64_t ring_term_us(const dsp::ReaderFigures& r) {
    // In step a read takes the frames of its own cycle: what waits is what the read leaves.
    if (r.in_step) return static_cast<std::int64_t>(std::uint64_t{r.minimum_fill} * 1'000'000 / 48000);
    // Otherwise the wait is the mean of the lowest and highest fill. `s` is their sum, so 96000
    // stands for one second: fills of 480 and 1440 give 960 frames, or 20000 µs.
    const std::uint64_t s = static_cast<std::uint64_t>(r.minimum_fill) + r.maximum_fill;
    return static_cast<std::int64_t>(s / 96000 * 1'000'000 + ((s / 2) * 1'000'000 / 48000) % 1'000'000);
}

}  // namespace

std::chrono::microseconds mic_to_output_latency(const dsp::StatsSnapshot& s) {
    return std::chrono::microseconds(path_term_us(s.input) + ring_term_us(s.output_reader) + path_term_us(s.output));
}

// Monitoring is fed by the output callback, so the microphone passes both rings on its way. The
// output device's own path is left out, since this signal does not go through it.
std::chrono::microseconds mic_to_monitoring_latency(const dsp::StatsSnapshot& s) {
    return std::chrono::microseconds(path_term_us(s.input) + ring_term_us(s.output_reader) +
                                     ring_term_us(s.monitoring_reader) + path_term_us(s.monitoring));
}

// Each cell is loaded separately, so a change made meanwhile may show in some values and not in
// others.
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
    // The packed effects are taken apart by byte: 0x0102 reads as low cut on with the "Warm"
    // preset.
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
    // Values past the end read as "Maximum", unlike the enhancement names, which fall back to
    // "Off".
    return names[std::min<std::size_t>(static_cast<std::size_t>(m), 4)];
}

std::string format_level_db(float level) {
    if (std::isfinite(level)) return fmt::format("{:.1f}", level);
    if (std::isinf(level) && level < 0) return "silent";
    return "inf";
}

}  // namespace tsn::engine
