/*
 * Builds the microphone, output and monitoring streams on host audio devices and holds the
 * callbacks that carry samples between them. The capture callback pushes mono samples into the mic
 * ring; the output callback reads them, mixes in the playing sounds, fills the device buffer and
 * pushes monitoring frames into a second ring, which the monitoring callback plays. They share one
 * EngineShared, reading settings through atomics and taking rings and sound lists by try-lock, so
 * a busy lock costs a block of audio, not a wait. build_audio_streams comes first, then
 * start_stream. The remaining functions turn settings and statistics into latencies and log text.
 */
#include "application/audio_streams.hpp"

#include "audio_host/host/com.hpp"
#include "audio_host/host/wasapi/device.hpp"
#include "audio_host/host/wasapi/stream.hpp"
#include "infrastructure/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tsn::app {

namespace {

constexpr const char* kTarget = "tessarindo_lib::application::audio_streams";
// Scratch buffers are sized for this many frames when a callback is made, and longer device
// buffers are worked through in pieces: 10000 frames become 4096, 4096 and 1808. No callback has
// to resize them.
constexpr std::size_t kBlockFrames = 4096;

using dsp::Stage;

float sanitize(float x) {
    // Tested before the clamp, which would let NaN through. Infinity also becomes silence, not
    // full scale.
    if (!std::isfinite(x)) return 0.0f;
    return std::clamp(x, -1.0f, 1.0f);
}

// One step of a user gain toward its target.
void ramp(float& gain, float target) {
    // Called once per frame, this closes 1/240 of the remaining gap: from 0 toward 1 the first
    // step gives about 0.0042, and 240 steps, 5 ms at 48000 Hz, reach about 0.63.
    gain += (target - gain) / 240.0f;
    // The steps shrink with the gap, so the last bit is jumped; this is what lets a muted gain
    // reach exactly 0.
    if (std::fabs(target - gain) < 0.0005f) gain = target;
}

float rms(std::span<const float> x) {
    // Avoids dividing by zero. The sum below is a double, so that adding many small squares to a
    // large total loses little.
    if (x.empty()) return 0.0f;
    double sum = 0.0;
    for (float v : x) sum += static_cast<double>(v) * v;
    return static_cast<float>(std::sqrt(sum / static_cast<double>(x.size())));
}

// Stereo frames to the device's channels: mono takes the mean, further channels are silent.
void write_device(std::span<float> out, std::size_t frame0, const float* stereo, std::size_t frames,
                  std::uint16_t channels) {
    for (std::size_t i = 0; i < frames; ++i) {
        // frame0 counts frames already written to the device buffer, while the stereo block starts
        // at 0 each time. With six channels, the second block begins at sample 4096 * 6 = 24576.
        float* o = out.data() + (frame0 + i) * channels;
        const float l = sanitize(stereo[2 * i]);
        const float r = sanitize(stereo[2 * i + 1]);
        if (channels == 1) {
            o[0] = std::clamp((l + r) * 0.5f, -1.0f, 1.0f);
            continue;
        }
        o[0] = l;
        o[1] = r;
        for (std::uint16_t c = 2; c < channels; ++c) o[c] = 0.0f;
    }
}

// State of one capture stream, owned by its callback. Device frames are averaged to mono, cleaned,
// scaled by the ramped gain and pushed to the mic ring. The size of mono sets the largest block,
// so it must not be empty or the loop would make no progress.
struct CaptureState {
    std::shared_ptr<EngineShared> shared;
    std::uint16_t channels;
    std::vector<float> mono;
    dsp::StageMeter device_meter, denoiser_meter, gate_meter, sent_meter;
    float gain;

    void operator()(std::span<const float> in, const audio_host::CaptureTimestamp&) {
        EngineShared& s = *shared;
        const std::size_t frames = channels ? in.size() / channels : 0;
        std::size_t done = 0;
        float level = 0.0f;
        while (done < frames) {
            const std::size_t n = std::min(frames - done, mono.size());
            double sum = 0.0;
            // Bit 2 of guard_cuts silences the microphone just as the user's mute does. Both only
            // change the ramp's target, so the voice fades out instead of being cut with a click.
            const bool silenced = s.mic_muted.load(std::memory_order_relaxed) ||
                                  (s.guard_cuts.load(std::memory_order_relaxed) & 2) != 0;
            const float target = silenced ? 0.0f : s.mic_volume.load(std::memory_order_relaxed);
            for (std::size_t i = 0; i < n; ++i) {
                const float* f = in.data() + (done + i) * channels;
                float x = 0.0f;
                for (std::uint16_t c = 0; c < channels; ++c) x += f[c];
                x /= static_cast<float>(channels);
                // Metered before sanitize, so these figures describe what the device delivered,
                // out-of-range values included.
                device_meter.push(x);
                x = sanitize(x);
                // Taken before the gain, so the input level still follows the voice while the
                // microphone is muted.
                sum += static_cast<double>(x) * x;
                denoiser_meter.push(x);
                gate_meter.push(x);
                ramp(gain, target);
                mono[i] = x * gain;
                sent_meter.push(mono[i]);
            }
            // If another thread holds this end of the ring, the block is dropped; waiting here
            // could make the device miss its deadline.
            if (auto lock = dsp::try_lock_end(*s.rings.mic_producer); lock.owns_lock())
                s.rings.mic_producer->end.push_from(mono.data(), n);
            level = static_cast<float>(std::sqrt(sum / static_cast<double>(n)));
            done += n;
        }
        device_meter.publish_if_due(s.stats->stage(Stage::MicDevice));
        denoiser_meter.publish_if_due(s.stats->stage(Stage::AfterDenoiser));
        gate_meter.publish_if_due(s.stats->stage(Stage::AfterGate));
        sent_meter.publish_if_due(s.stats->stage(Stage::MicSent));
        // An empty buffer keeps the last level. With several blocks, the level is that of the
        // final one, not of the whole buffer.
        if (frames > 0) s.levels.input_rms.store(level, std::memory_order_relaxed);
        s.stats->input.callbacks.fetch_add(1, std::memory_order_relaxed);
    }
};

// State of one output stream. Each block is built in the scratch buffers in a fixed order: mic
// samples, sounds, the two buses, the monitoring ring, the device, then the meters. The gains live
// here and not in EngineShared, because each is a ramp's current position and only this callback
// moves it.
struct OutputState {
    std::shared_ptr<EngineShared> shared;
    std::uint16_t channels = 2;
    dsp::RingReader reader = dsp::RingReader::for_mic_ring();
    std::uint32_t reset_seen = 0;
    std::vector<float> mic = std::vector<float>(kBlockFrames);
    std::vector<float> sounds = std::vector<float>(2 * kBlockFrames);
    std::vector<float> sounds_mono = std::vector<float>(kBlockFrames);
    std::vector<float> out_bus = std::vector<float>(2 * kBlockFrames);
    std::vector<float> monitoring_bus = std::vector<float>(2 * kBlockFrames);
    // Three values a frame: left, right and their mean. The monitoring reader relies on this
    // layout.
    std::vector<float> monitoring_frames = std::vector<float>(3 * kBlockFrames);
    dsp::StageMeter mic_meter = dsp::StageMeter::for_stage(Stage::MicReadByMixer);
    dsp::StageMeter sounds_meter = dsp::StageMeter::for_stage(Stage::Sounds);
    dsp::StageMeter bus_meter = dsp::StageMeter::for_stage(Stage::OutputBus);
    dsp::StageMeter monitoring_meter = dsp::StageMeter::for_stage(Stage::MonitoringBus);
    dsp::StageMeter device_meter = dsp::StageMeter::for_stage(Stage::OutputDevice);
    float soundboard_gain = 1.0f, master_gain = 1.0f, monitoring_gain = 1.0f, mic_monitoring_gain = 0.0f;

    // Fills the sounds buffer with the sum of the playing sounds, then moves ended ones to the
    // finished list. The buffer is zeroed first, so returning early for a busy lock leaves a
    // silent block and not the previous block's sounds.
    void mix_sounds(std::size_t n) {
        EngineShared& s = *shared;
        std::fill_n(sounds.begin(), 2 * n, 0.0f);
        std::unique_lock list(s.active_sounds.mutex, std::try_to_lock);
        if (!list.owns_lock()) return;
        auto& playing = s.active_sounds.sounds;
        bool any_finished = false;
        for (auto& sound : playing) {
            if (!sound.finished) dsp::mix_sound(sound, std::span<float>(sounds.data(), 2 * n));
            // Read after mixing, so a sound marked finished during this block is moved on in the
            // same call.
            any_finished = any_finished || sound.finished;
        }
        if (!any_finished) return;
        std::unique_lock done(s.finished_sounds.mutex, std::try_to_lock);
        // The ended sounds stay in the playing list until then; the check before mix_sound keeps
        // them silent.
        if (!done.owns_lock()) return;  // moved on a later buffer
        auto& finished = s.finished_sounds.sounds;
        // partition may reorder the sounds, which does not matter to a sum. The ended ones are
        // moved out before the erase, so the finished list takes over what they hold.
        auto keep = std::partition(playing.begin(), playing.end(), [](const dsp::PlayingSound& p) { return !p.finished; });
        for (auto it = keep; it != playing.end(); ++it) finished.push_back(std::move(*it));
        playing.erase(keep, playing.end());
    }

    void operator()(std::span<float> out, const audio_host::PlaybackTimestamp&) {
        EngineShared& s = *shared;
        const std::size_t frames = channels ? out.size() / channels : 0;
        float out_level = 0.0f, sounds_level = 0.0f;
        for (std::size_t done = 0; done < frames;) {
            const std::size_t n = std::min(frames - done, kBlockFrames);
            // The reader belongs to this callback, so other threads never touch it: start_stream
            // raises the counter, and the change is noticed here before the next read. Comparing
            // for inequality keeps working when the counter wraps.
            const std::uint32_t reset = s.rings.output_reader_reset->load(std::memory_order_acquire);
            if (reset != reset_seen) {
                reader.reset();
                reset_seen = reset;
            }
            if (auto lock = dsp::try_lock_end(*s.rings.mic_consumer); lock.owns_lock()) {
                reader.read(s.rings.mic_consumer->end, mic.data(), n);
            } else {
                // A busy ring gives silence; otherwise the previous block's samples would be heard
                // again.
                std::fill_n(mic.begin(), n, 0.0f);
            }
            mix_sounds(n);

            const float sb = s.soundboard_volume.load(std::memory_order_relaxed);
            const float master = s.master_volume.load(std::memory_order_relaxed);
            const float mon = s.monitoring_volume.load(std::memory_order_relaxed);
            // Bit 1 of guard_cuts takes the microphone out of monitoring only; the output bus
            // still gets it.
            const bool mic_in_monitor = s.mic_monitoring.load(std::memory_order_relaxed) &&
                                        (s.guard_cuts.load(std::memory_order_relaxed) & 1) == 0;
            for (std::size_t i = 0; i < n; ++i) {
                // The gains step once per frame, not once per block, so a volume change makes no
                // audible stairs.
                ramp(soundboard_gain, sb);
                ramp(master_gain, master);
                ramp(monitoring_gain, mon);
                ramp(mic_monitoring_gain, mic_in_monitor ? 1.0f : 0.0f);
                const float m = mic[i];
                const float l = sounds[2 * i] * soundboard_gain;
                const float r = sounds[2 * i + 1] * soundboard_gain;
                // Mixed down before the soundboard gain, so the spectrum does not shrink when that
                // volume is lowered.
                sounds_mono[i] = 0.5f * (sounds[2 * i] + sounds[2 * i + 1]);
                // With mic 0.2, sounds 0.4 and 0.2, soundboard gain 0.5 and master 1, the sounds
                // become 0.2 and 0.1 and the bus 0.4 and 0.3. The mic carries its own gain from
                // the capture side already.
                out_bus[2 * i] = (m + l) * master_gain;
                out_bus[2 * i + 1] = (m + r) * master_gain;
                // The master gain is left out, so what the user monitors does not depend on it. In
                // the example above, with the mic not monitored and monitoring gain 1, this bus
                // holds 0.2 and 0.1.
                monitoring_bus[2 * i] = (m * mic_monitoring_gain + l) * monitoring_gain;
                monitoring_bus[2 * i + 1] = (m * mic_monitoring_gain + r) * monitoring_gain;
                monitoring_frames[3 * i] = monitoring_bus[2 * i];
                monitoring_frames[3 * i + 1] = monitoring_bus[2 * i + 1];
                monitoring_frames[3 * i + 2] = 0.5f * (monitoring_bus[2 * i] + monitoring_bus[2 * i + 1]);
            }
            s.spectrum->write(std::span<const float>(sounds_mono.data(), n));
            if (auto lock = dsp::try_lock_end(*s.rings.monitoring_producer); lock.owns_lock()) {
                auto& ring = s.rings.monitoring_producer->end;
                // Rounded down to whole frames: 100 free slots allow 99 values, 33 frames. A
                // partly written frame would shift left, right and mean for everything read after
                // it.
                const std::size_t room = ring.slots() / 3 * 3;
                const std::size_t pushed = ring.push_from(monitoring_frames.data(), std::min(room, 3 * n));
                // Counted in frames, not values: with n = 480 and 99 values pushed, (1440 - 99) /
                // 3 = 447 frames are lost. The newest frames are the ones dropped, as the push
                // starts at the front of the block.
                if (pushed < 3 * n)
                    s.stats->monitoring_reader.ring_overflow.fetch_add((3 * n - pushed) / 3, std::memory_order_relaxed);
            }
            write_device(out, done, out_bus.data(), n, channels);

            mic_meter.push(std::span<const float>(mic.data(), n));
            sounds_meter.push(std::span<const float>(sounds.data(), 2 * n));
            bus_meter.push(std::span<const float>(out_bus.data(), 2 * n));
            monitoring_meter.push(std::span<const float>(monitoring_bus.data(), 2 * n));
            // Has to follow write_device, since it meters the samples just written to the device
            // buffer.
            device_meter.push(out.subspan(done * channels, n * channels));
            out_level = rms(std::span<const float>(out_bus.data(), 2 * n));
            sounds_level = rms(std::span<const float>(sounds.data(), 2 * n));
            done += n;
        }
        mic_meter.publish_if_due(s.stats->stage(Stage::MicReadByMixer));
        sounds_meter.publish_if_due(s.stats->stage(Stage::Sounds));
        bus_meter.publish_if_due(s.stats->stage(Stage::OutputBus));
        monitoring_meter.publish_if_due(s.stats->stage(Stage::MonitoringBus));
        device_meter.publish_if_due(s.stats->stage(Stage::OutputDevice));
        s.stats->output_reader.publish(reader);
        // A callback without frames leaves the published levels as they were, so the display does
        // not drop to zero for it.
        if (frames > 0) {
            s.levels.output_rms.store(out_level, std::memory_order_relaxed);
            s.levels.sounds_rms.store(sounds_level, std::memory_order_relaxed);
            s.levels.ducking_db.store(0.0f, std::memory_order_relaxed);
        }
        s.stats->output.callbacks.fetch_add(1, std::memory_order_relaxed);
    }
};

// State of one monitoring stream. It plays the left and right values of each three-value frame and
// applies no gain, because the output callback has already scaled them. Nothing new reaches its
// ring unless the output callback runs.
struct MonitoringState {
    std::shared_ptr<EngineShared> shared;
    std::uint16_t channels = 2;
    dsp::RingReader reader = dsp::RingReader::for_monitoring_ring();
    std::uint32_t reset_seen = 0;
    std::vector<float> frames3 = std::vector<float>(3 * kBlockFrames);
    std::vector<float> stereo = std::vector<float>(2 * kBlockFrames);
    dsp::StageMeter device_meter = dsp::StageMeter::for_stage(Stage::MonitoringDevice);

    void operator()(std::span<float> out, const audio_host::PlaybackTimestamp&) {
        EngineShared& s = *shared;
        const std::size_t frames = channels ? out.size() / channels : 0;
        float level = 0.0f;
        for (std::size_t done = 0; done < frames;) {
            const std::size_t n = std::min(frames - done, kBlockFrames);
            const std::uint32_t reset = s.rings.monitoring_reader_reset->load(std::memory_order_acquire);
            if (reset != reset_seen) {
                reader.reset();
                reset_seen = reset;
            }
            if (auto lock = dsp::try_lock_end(*s.rings.monitoring_consumer); lock.owns_lock()) {
                // The count is in values, three per frame, unlike the mono mic ring where values
                // and frames are the same.
                reader.read(s.rings.monitoring_consumer->end, frames3.data(), 3 * n);
            } else {
                std::fill_n(frames3.begin(), 3 * n, 0.0f);
            }
            for (std::size_t i = 0; i < n; ++i) {
                stereo[2 * i] = frames3[3 * i];
                stereo[2 * i + 1] = frames3[3 * i + 1];
            }
            write_device(out, done, stereo.data(), n, channels);
            device_meter.push(out.subspan(done * channels, n * channels));
            level = rms(std::span<const float>(stereo.data(), 2 * n));
            done += n;
        }
        device_meter.publish_if_due(s.stats->stage(Stage::MonitoringDevice));
        s.stats->monitoring_reader.publish(reader);
        if (frames > 0) s.levels.monitoring_rms.store(level, std::memory_order_relaxed);
        s.stats->monitoring.callbacks.fetch_add(1, std::memory_order_relaxed);
    }
};

// Owns the host stream, so the stream lives as long as this object. play turns the host's result
// into the form start_stream expects: empty on success, the error's text otherwise.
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
    // An index out of range reads as "Off", whereas noise_mode_debug_name falls back to its
    // highest entry.
    return names[index > 4 ? 0 : index];
}

dsp::StreamSection& section_of(dsp::StreamStats& stats, StreamRole role) {
    switch (role) {
        case StreamRole::Input: return stats.input;
        case StreamRole::Output: return stats.output;
        case StreamRole::Monitoring: return stats.monitoring;
    }
    // Reached only by a value outside the enum; the other role lookups fall back to output in the
    // same way.
    return stats.output;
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

// The result refers into config, so it must not be kept longer than config itself.
const std::string& device_of(const SessionConfig& config, StreamRole role) {
    switch (role) {
        case StreamRole::Input: return config.input_device;
        case StreamRole::Output: return config.output_device;
        case StreamRole::Monitoring: return config.monitoring_device;
    }
    return config.output_device;
}

// A null argument is replaced by a fresh object, so the callbacks can use stats and spectrum
// without checking. The rings are new for each instance.
EngineShared::EngineShared(std::shared_ptr<dsp::StreamStats> st, std::shared_ptr<dsp::SpectrumFeed> sp)
    : stats(st ? std::move(st) : std::make_shared<dsp::StreamStats>()),
      spectrum(sp ? std::move(sp) : std::make_shared<dsp::SpectrumFeed>()),
      rings(dsp::create_stream_rings()) {}

CaptureCallback capture_data_callback(std::shared_ptr<EngineShared> shared, const SessionConfig&,
                                      std::uint16_t channels, std::uint32_t rate) {
    // The gain starts at its target, so a stream opened at volume 0.8 begins there instead of
    // fading in from zero, and one opened muted lets no first moment through.
    const bool muted = shared->mic_muted.load();
    const float gain = muted ? 0.0f : shared->mic_volume.load();
    // The values follow the declaration order of CaptureState. shared is moved from in the first
    // one, so whatever is needed from it has to be read above.
    CaptureState state{std::move(shared),
                       std::max<std::uint16_t>(channels, 1),
                       std::vector<float>(kBlockFrames),
                       dsp::StageMeter::for_stage(Stage::MicDevice, rate),
                       dsp::StageMeter::for_stage(Stage::AfterDenoiser),
                       dsp::StageMeter::for_stage(Stage::AfterGate),
                       dsp::StageMeter::for_stage(Stage::MicSent),
                       gain};
    return state;
}

RenderCallback output_data_callback(std::shared_ptr<EngineShared> shared, std::uint16_t channels, std::uint32_t rate) {
    OutputState state;
    // At least one channel keeps the divisions and frame offsets in the callback valid.
    state.channels = std::max<std::uint16_t>(channels, 1);
    state.device_meter = dsp::StageMeter::for_stage(Stage::OutputDevice, rate, state.channels);
    // A new reader needs no reset for past requests, so the present count is taken as seen. One
    // made between here and the first callback is still noticed.
    state.reset_seen = shared->rings.output_reader_reset->load();
    state.soundboard_gain = shared->soundboard_volume.load();
    state.master_gain = shared->master_volume.load();
    state.monitoring_gain = shared->monitoring_volume.load();
    state.mic_monitoring_gain = shared->mic_monitoring.load() && (shared->guard_cuts.load() & 1) == 0 ? 1.0f : 0.0f;
    // Moved last, because the lines above read their starting values through it.
    state.shared = std::move(shared);
    return state;
}

RenderCallback monitoring_data_callback(std::shared_ptr<EngineShared> shared, std::uint16_t channels,
                                        std::uint32_t rate) {
    MonitoringState state;
    state.channels = std::max<std::uint16_t>(channels, 1);
    state.device_meter = dsp::StageMeter::for_stage(Stage::MonitoringDevice, rate, state.channels);
    // Starting the output stream raises this counter, so a monitoring stream built before that
    // start resets its reader on its first block.
    state.reset_seen = shared->rings.monitoring_reader_reset->load();
    state.shared = std::move(shared);
    return state;
}

// Sorts the host's errors: xruns are only counted, route changes and refused realtime priority are
// ignored, and other kinds mark the stream as failed through the slot. The closure shares
// ownership of both objects, so they outlive the stream that calls it.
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
        // The text is written before the flag's release store, so a thread that sees the flag with
        // an acquire load also sees the text. With the lock busy the text is skipped, but the
        // failure is still reported.
        if (std::unique_lock lock(slot->mutex, std::try_to_lock); lock.owns_lock()) slot->text = error.text();
        slot->failed.store(true, std::memory_order_release);
    };
}

std::optional<audio_host::Device> find_device_by_name(std::string_view name, bool capture) {
    // COM is set up per thread, so this runs on each call, before the first device request.
    audio_host::ensure_com();
    // "default" is a reserved word here, resolved at the time of the call and never compared with
    // device names.
    if (name == "default") return capture ? audio_host::default_input_device() : audio_host::default_output_device();
    auto list = audio_host::enumerate_devices();
    if (!list.ok()) return std::nullopt;
    while (auto device = list->next()) {
        // The list covers both directions, and a name may occur in each. Among devices of the
        // right direction sharing a name, the first listed is taken.
        if (capture ? !audio_host::supports_input(*device) : !audio_host::supports_output(*device)) continue;
        auto device_name = audio_host::device_name_string(*device);
        if (device_name.ok() && *device_name == name) return std::move(*device);
    }
    return std::nullopt;
}

// Goes from a role to a stream that exists but is not yet playing: find the device, take its
// default format, record a description, then create the stream with the role's callback. Each step
// that fails returns a text naming the role, and the caller passes the result to start_stream when
// it is to run.
BuiltStream build_audio_streams(const std::shared_ptr<EngineShared>& shared, StreamRole role,
                                const SessionConfig& config, const std::shared_ptr<StreamErrorSlot>& slot) {
    const std::string& id = device_of(config, role);
    const bool capture = role == StreamRole::Input;
    auto device = find_device_by_name(id, capture);
    if (!device) return BuiltStream::failure(fmt::format("{} device not found: {}", role_title(role), id));
    auto supported = capture ? audio_host::default_input_config(*device) : audio_host::default_output_config(*device);
    if (!supported.ok())
        return BuiltStream::failure(fmt::format("Failed to get {} config: {}", role_name(role), supported.error().text()));
    const auto format_name = audio_host::sample_format_name(supported->sample_format);
    TSN_INFO(kTarget, "[AudioEngine] {} '{}': {}, {}ch, {}Hz", capture ? "Input" : "Output", id, format_name,
             supported->channels, supported->sample_rate);
    {
        auto name = audio_host::device_name_string(*device);
        // With id "default" and a device named "Speakers" the label is 'default' ('Speakers');
        // when the name equals the id or cannot be read, the id stands alone.
        const std::string label =
            !name.ok() || *name == id ? fmt::format("'{}'", id) : fmt::format("'{}' ('{}')", id, *name);
        section_of(*shared->stats, role)
            .set_description(fmt::format("{} {} {}ch {} Hz", label, format_name, supported->channels,
                                         supported->sample_rate));
    }
    const audio_host::StreamConfig stream_config{supported->channels, supported->sample_rate,
                                                 audio_host::BufferSize::default_size()};
    // Both arms below move from this, but only the chosen one is evaluated.
    auto on_error = session_error_callback(shared, role, slot);
    auto made = capture ? audio_host::build_input_stream<float>(
                              *device, stream_config,
                              capture_data_callback(shared, config, supported->channels, supported->sample_rate),
                              std::move(on_error))
                        : audio_host::build_output_stream<float>(
                              *device, stream_config,
                              role == StreamRole::Output
                                  ? output_data_callback(shared, supported->channels, supported->sample_rate)
                                  : monitoring_data_callback(shared, supported->channels, supported->sample_rate),
                              std::move(on_error));
    if (!made.ok())
        return BuiltStream::failure(fmt::format("Failed to create {} stream: {}", role_name(role), made.error().text()));
    return BuiltStream(std::make_unique<HostSessionStream>(std::move(made).value()));
}

std::shared_ptr<StreamFactory> host_stream_factory() { return std::make_shared<HostStreamFactory>(); }

// Clears what was left in the rings, then starts the stream. The order matters: once play has run,
// the callback may already be reading, and old samples would be heard as a burst or as lasting
// delay.
std::optional<std::string> start_stream(EngineShared& shared, StreamRole role, SessionStream& stream) {
    auto& rings = shared.rings;
    switch (role) {
        case StreamRole::Input:
            dsp::empty_ring(*rings.echo_consumer);
            // A new capture stream means a new feed for the mic ring, so the output reader is
            // asked to begin afresh.
            rings.output_reader_reset->fetch_add(1, std::memory_order_acq_rel);
            break;
        case StreamRole::Output:
            // The microphone may have filled this ring while no output stream was reading it.
            dsp::empty_ring(*rings.mic_consumer);
            shared.stats->output_reader.ring_overflow.store(0, std::memory_order_relaxed);
            rings.monitoring_reader_reset->fetch_add(1, std::memory_order_acq_rel);
            break;
        case StreamRole::Monitoring:
            dsp::empty_ring(*rings.monitoring_consumer);
            // Frames the output callback could not push while nobody was reading would otherwise
            // count against the new stream.
            shared.stats->monitoring_reader.ring_overflow.store(0, std::memory_order_relaxed);
            break;
    }
    if (auto failed = stream.play()) return fmt::format("Failed to start the stream: {}", *failed);
    return std::nullopt;
}

namespace {

// Time spent in one device path: its queued frames converted to microseconds, plus the latency the
// figures carry. Delay 480 and staged 240 at 48000 Hz are 720 frames, 15000 us, before that
// latency.
std::int64_t path_term_us(const dsp::StreamFigures& f) {
    const std::uint64_t frames = static_cast<std::uint64_t>(f.delay) + f.staged;
    // Without a rate the frames cannot be converted, and dividing by it would crash.
    if (f.rate == 0) return f.latency_us;
    // Whole seconds and the rest are computed apart: 60000 frames at 48000 Hz give 1,000,000 plus
    // 1,250,000 % 1,000,000 = 250,000 us.
    return static_cast<std::int64_t>(frames / f.rate * 1'000'000 + (frames * 1'000'000 / f.rate) % 1'000'000 +
                                     f.latency_us);
}

// Average wait in a ring, taken as the midpoint of its lowest and highest fill at 48000 per
// second. Fills of 400 and 560 sum to 960, half is 480, which is 10000 us. Dividing the sum by
// 96000 gives the whole seconds of that half.
std::int64_t ring_term_us(const dsp::ReaderFigures& r) {
    const std::uint64_t s = static_cast<std::uint64_t>(r.minimum_fill) + r.maximum_fill;
    return static_cast<std::int64_t>(s / 96000 * 1'000'000 + ((s / 2) * 1'000'000 / 48000) % 1'000'000);
}

}  // namespace

std::chrono::microseconds mic_to_output_latency(const dsp::StatsSnapshot& s) {
    return std::chrono::microseconds(path_term_us(s.input) + ring_term_us(s.output_reader) + path_term_us(s.output));
}

// Monitored voice passes through both rings, since the output callback forwards it, but it skips
// the output device, so that path's term is absent.
std::chrono::microseconds mic_to_monitoring_latency(const dsp::StatsSnapshot& s) {
    return std::chrono::microseconds(path_term_us(s.input) + ring_term_us(s.output_reader) +
                                     ring_term_us(s.monitoring_reader) + path_term_us(s.monitoring));
}

// Each value is loaded separately, so a change made meanwhile may show in some fields and not in
// others; that is enough for a log line.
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
    // voice_effects packs two settings: the low byte is the enhancement index, the next byte the
    // low-cut switch. 0x0102 prints low_cut true and "Warm".
    const std::string chain =
        fmt::format("VoiceChainSettings {{ low_cut: {}, enhancement: {} }}", ((v.voice_effects >> 8) & 0xff) != 0,
                    enhancement_debug_name(v.voice_effects & 0xff));
    // Volumes are factors and print as whole percentages, 0.8 as 80%.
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
    // Finite levels keep one decimal. Minus infinity, the logarithm of a zero level, reads
    // "silent"; plus infinity and NaN both end as "inf".
    if (std::isfinite(level)) return fmt::format("{:.1f}", level);
    if (std::isinf(level) && level < 0) return "silent";
    return "inf";
}

}  // namespace tsn::app
