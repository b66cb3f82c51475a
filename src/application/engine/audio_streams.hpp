#pragma once
// The streams of a mixing session: the cells the engine shares with the stream callbacks, the
// session configuration, the error slot each stream reports into, the data callbacks, and the
// builder that opens one role's stream on the audio device host.
//
//   auto shared = std::make_shared<EngineShared>(stats, spectrum);
//   auto built = host_stream_factory()->build(shared, StreamRole::Output, config, slot);
//   if (built.ok()) if (auto err = start_stream(*shared, StreamRole::Output, **built)) ...;
//
// The callbacks run on the stream threads: they only try locks, never wait, log or allocate.
// Capture: mono mix-down, metering, resampling to 48000 Hz, the noise filter's 480-sample frames,
// voice chain and ramped mic gain into the mic ring. Output: the mic ring read with drift
// correction, sounds ducked while the voice is active, two limited buses, the monitoring ring and
// the device at its own rate. Monitoring: plays its ring and passes the echo reference on.
//
// The cells and the pieces are in audio_streams.cpp; each callback's state in
// capture_callback.cpp, output_callback.cpp and monitoring_callback.cpp; the noise filter and its
// hand-over in capture_filter.cpp; opening and starting the streams in host_streams.cpp.

#include "application/dsp/mix.hpp"
#include "application/engine/sound_slots.hpp"
#include "application/dsp/noise_filter.hpp"
#include "application/dsp/ring_reader.hpp"
#include "application/dsp/spectrum.hpp"
#include "application/dsp/stage_meter.hpp"
#include "application/dsp/stream_rings.hpp"
#include "audio_host/error.hpp"
#include "audio_host/timestamp.hpp"
#include "platform/audio/cycle_mark.hpp"
#include "platform/audio/render_rewrite.hpp"
#include "records/codec.hpp"
#include "records/modes.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tsn::audio_host {
class Device;
}

namespace tsn::engine {

enum class StreamRole : std::uint8_t { Input = 0, Output = 1, Monitoring = 2 };
inline constexpr std::array<StreamRole, 3> kStreamRoles = {StreamRole::Input, StreamRole::Output,
                                                           StreamRole::Monitoring};
inline std::size_t role_index(StreamRole r) { return static_cast<std::size_t>(r); }
// "input", "output", "monitoring".
std::string_view role_name(StreamRole role);

// What the engine asks the session to run.
struct SessionConfig {
    std::string input_device = "default";
    std::string output_device = "default";
    std::string monitoring_device = "default";
    bool voice_gate = false;
    bool echo_cancellation = false;
    records::NoiseSuppression noise_suppression = records::NoiseSuppression::Standard;

    bool operator==(const SessionConfig&) const = default;
};
using StreamSettings = SessionConfig;

const std::string& device_of(const SessionConfig& config, StreamRole role);

// Where one stream's error callback reports a failure; made fresh for every build.
struct StreamErrorSlot {
    std::mutex mutex;  // the stream thread only tries it
    std::optional<std::string> text;
    std::atomic<bool> failed{false};
};

struct CaptureFilter;

// Noise filters built on the engine thread for the running capture callback, which takes one at a
// buffer's start and cross-fades to it; the one it let go comes back for the engine thread to
// free. Nothing here waits or allocates on the capture side.
class FilterHandover {
public:
    FilterHandover();
    ~FilterHandover();
    FilterHandover(const FilterHandover&) = delete;
    FilterHandover& operator=(const FilterHandover&) = delete;

    // Engine thread: offers a filter (one offered before and not taken is freed).
    void offer(std::unique_ptr<CaptureFilter> filter);
    // Engine thread: frees the filter offered and not taken.
    void withdraw();
    // Engine thread: frees the filters the callback let go.
    void release_retired();

    // Capture callback: the filter offered, now its own; null when none.
    CaptureFilter* take();
    // Capture callback: hands a filter back; false (keep it) when the way back is full.
    bool retire(CaptureFilter* filter);

private:
    std::atomic<CaptureFilter*> offered_{nullptr};
    dsp::SpscRingProducer<CaptureFilter*> retired_in_;
    dsp::SpscRingConsumer<CaptureFilter*> retired_out_;
};

// The cells the engine thread writes and the callbacks read (gains, flags), the records the
// callbacks write and the engine reads (levels, statistics), the sound slots, the rings and
// the capture filters handed over.
struct EngineShared {
    EngineShared(std::shared_ptr<dsp::StreamStats> stats, std::shared_ptr<dsp::SpectrumFeed> spectrum);

    SoundSlots sounds;
    std::atomic<float> mic_volume{1.0f};
    std::atomic<float> master_volume{1.0f};
    std::atomic<float> soundboard_volume{1.0f};  // the gain after the soundboard curve
    std::atomic<float> monitoring_volume{1.0f};
    std::atomic<bool> mic_muted{false};
    std::atomic<bool> mic_monitoring{false};
    dsp::SharedLevels levels;
    std::shared_ptr<dsp::StreamStats> stats;
    std::atomic<std::uint32_t> voice_effects{0};  // bits 8..15 low cut, bits 0..7 preset index
    std::atomic<float> ducking_db{0.0f};
    std::atomic<bool> voice_active{false};
    std::atomic<bool> echo_reference_wanted{false};
    std::shared_ptr<dsp::SpectrumFeed> spectrum;
    // Feedback guard: bit 0 keeps the mic out of the monitoring mix, bit 1 silences it at capture.
    std::atomic<std::uint8_t> guard_cuts{0};
    // Frames the output's mic ring reader keeps at least, for the capture path's filter: what it
    // may send later than its device delivered them (a model on its worker: a frame), and half a
    // frame for a filter that sends whole frames.
    std::atomic<std::uint32_t> mic_ring_margin{0};
    // Of it, what the filter sends later than its device delivered (the rest is half a frame).
    std::atomic<std::uint32_t> mic_ring_lag{0};
    // The frames a filter that sends whole frames sends at once (0 for one that sends every sample).
    std::atomic<std::uint32_t> mic_ring_frame{0};
    dsp::StreamRings rings;
    std::array<std::atomic<std::uint64_t>, 3> xruns{};  // per role
    FilterHandover filters;
    // Where the output callback puts a new sound's start over what the output stream queued
    // already, for a backend that can write over its server's queue (stereo, at 48000 Hz).
    static constexpr std::uint32_t kLeadFrames = 4096;
    std::vector<float> lead_frames = std::vector<float>(2 * kLeadFrames);
    platform::audio::RenderRewrite render_rewrite;
    // Where a backend that runs the input and the output in one cycle marks the cycles of each
    // (the output then reads the microphone of its own cycle).
    platform::audio::CycleMark cycle_mark;
};

// One built stream of a role, paused until `play`.
class SessionStream {
public:
    virtual ~SessionStream() = default;
    // None on success, else the host's error text.
    virtual std::optional<std::string> play() = 0;
};

using BuiltStream = records::Result<std::unique_ptr<SessionStream>>;

// How the session builds one role's stream: the audio device host, or a test's own streams.
class StreamFactory {
public:
    virtual ~StreamFactory() = default;
    virtual BuiltStream build(const std::shared_ptr<EngineShared>& shared, StreamRole role,
                              const SessionConfig& config, const std::shared_ptr<StreamErrorSlot>& slot) = 0;
};

// Finds the role's device, takes its default configuration and builds an F32 stream with the
// role's data callback and the session's error callback. Errors: "Input device not found: {}",
// "Failed to get output config: {}", "Failed to create monitoring stream: {}" and the like.
BuiltStream build_audio_streams(const std::shared_ptr<EngineShared>& shared, StreamRole role,
                                const SessionConfig& config, const std::shared_ptr<StreamErrorSlot>& slot);
std::shared_ptr<StreamFactory> host_stream_factory();

// Prepares the rings the role's stream reads (emptied, the downstream reader's reset counter
// moved) and plays it; "Failed to start the stream: {}" on a refusal.
std::optional<std::string> start_stream(EngineShared& shared, StreamRole role, SessionStream& stream);

// "default" (exactly) is the default device of the direction; any other name the first enumerated
// device of that direction with exactly that name.
std::optional<audio_host::Device> find_device_by_name(std::string_view name, bool capture);

// ---- callbacks ----

using CaptureCallback = std::function<void(std::span<const float>, const audio_host::CaptureTimestamp&)>;
using RenderCallback = std::function<void(std::span<float>, const audio_host::PlaybackTimestamp&)>;
using StreamErrorCallback = std::function<void(const audio_host::HostError&)>;
using BuiltCapture = records::Result<CaptureCallback>;
using BuiltRender = records::Result<RenderCallback>;

// The capture path of a device at `rate` with `channels`: resampler to 48000 Hz, noise filter
// and voice chain for the session, microphone gain. Building also writes the model status, the
// echo-reference flag, voice active (false) and the input path delay into the shared records,
// and logs the noise settings. A model mode's model runs on its worker, or with `model_inline`
// in the callback itself (for runs on a virtual clock, where every frame must be the model's).
// Fails only with the resampler's text.
BuiltCapture capture_data_callback(std::shared_ptr<EngineShared> shared, const SessionConfig& config,
                                   std::uint16_t channels, std::uint32_t rate,
                                   const dsp::ModelFactory& models = dsp::build_model_denoiser,
                                   bool model_inline = false);
// Builds the noise filter of the session's settings for the running capture callback, which
// cross-fades to it within a few buffers: the stream and what it feeds run on. Writes the same
// records and logs as building the capture path.
void retune_capture(EngineShared& shared, const SessionConfig& config,
                    const dsp::ModelFactory& models = dsp::build_model_denoiser);
// The output mix and the monitoring player of a device at `rate` with `channels`; building
// writes the role's path delay. The mic ring is read with margins of the output device's period
// in frames (0: 10 ms). Fails only with the resampler's text.
BuiltRender output_data_callback(std::shared_ptr<EngineShared> shared, std::uint16_t channels, std::uint32_t rate,
                                 std::uint32_t device_period = 0);
BuiltRender monitoring_data_callback(std::shared_ptr<EngineShared> shared, std::uint16_t channels,
                                     std::uint32_t rate);
// Xrun: counts it; RouteChanged and RealtimeRefused: ignored; anything else stores the text in
// the slot (when its lock is free at once) and raises the failed flag.
StreamErrorCallback session_error_callback(std::shared_ptr<EngineShared> shared, StreamRole role,
                                           std::shared_ptr<StreamErrorSlot> slot);

// ---- pieces of the callbacks ----

// User gain step toward its target: g += (t − g) / 240, snapping once within 0.0005.
inline float ramp_gain(float gain, float target) {
    const float d = target - gain;
    return (d < 0.0005f && d > -0.0005f) ? target : gain + d / 240.0f;
}

// The capture side's voice decision for ducking: on at a probability of 0.5, held while it stays
// at 0.3 or more and for 38400 samples after.
struct VoiceHold {
    static constexpr std::uint64_t kHoldSamples = 38400;
    std::uint64_t hold = 0;
    bool active = false;

    // One buffer of `samples` samples; answers the decision.
    bool update(float probability, float ducking_db, std::uint64_t samples);
};

// Attenuation of the sounds bus while the voice is active: rises toward the depth with a 30 ms
// time constant and falls back with 450 ms.
struct Ducker {
    static constexpr float kAttack = 0.00069421530f;
    static constexpr float kRelease = 0.000046312809f;
    static constexpr float kMaxDb = 30.0f;
    float state_db = 0.0f;

    // Ducks `frames` interleaved stereo frames in place, and as many of `also` by the same gains
    // when given.
    void process(float* stereo, std::size_t frames, bool voice_active, bool mic_muted, float depth_db,
                 float* also = nullptr);
    // The gain it applies now.
    float gain() const;
};

// The four smoothed mix gains and the two bus limiters.
struct MixState {
    enum Gain : std::size_t { Soundboard = 0, Master = 1, Monitoring = 2, MicMonitoring = 3 };
    dsp::Limiter output_limiter;
    dsp::Limiter monitoring_limiter;
    std::array<float, 4> gains{};

    // Mixes min(sounds frames, mic samples, output frames, monitoring frames) frames into the two
    // buses (and the echo reference when given), then limits both buses.
    void mix(std::span<const float> sounds, std::span<const float> mic, const std::array<float, 4>& targets,
             std::span<float> output_bus, std::span<float> monitoring_bus, float* echo) {
        mix(sounds, sounds, mic, targets, output_bus, monitoring_bus, echo);
    }
    // The same with the monitoring's own sounds (as many frames as `sounds`), for the monitoring
    // bus and the echo reference.
    void mix(std::span<const float> sounds, std::span<const float> monitoring_sounds, std::span<const float> mic,
             const std::array<float, 4>& targets, std::span<float> output_bus, std::span<float> monitoring_bus,
             float* echo);
};

// Interleaved stereo frames converted to the device rate, waiting for the device. Fixed room;
// what does not fit is dropped.
class StagingQueue {
public:
    explicit StagingQueue(std::size_t capacity_floats = 32768) : data_(capacity_floats) {}
    std::size_t frames() const { return size_ / 2; }
    std::size_t free_frames() const { return (data_.size() - size_) / 2; }
    // Pushes stereo frames, as many as fit (the rest is lost): not-finite samples become 0,
    // beyond full scale ±1; answers how many it changed.
    std::uint32_t push_sanitized(const float* stereo, std::size_t frames);
    // Takes the oldest frame; zeros when empty.
    void pop(float& left, float& right);
    // Takes the oldest `frames` frames; zeros for those it does not have.
    void pop(float* stereo, std::size_t frames);

private:
    std::vector<float> data_;
    std::size_t head_ = 0, size_ = 0;
};

// Moves whole device frames from the queue into `device` (mono: the mean; more than two
// channels: zeros beyond L, R); answers the RMS of the stereo frames written.
float write_to_device(StagingQueue& queue, std::span<float> device, std::uint16_t channels);

// The input path's processing delay at 48000 Hz, in samples (resampler excluded).
std::uint32_t filter_delay(const dsp::NoiseFilter& filter, records::NoiseSuppression mode);

// "{label} {format} {channels}ch {rate} Hz", the label "'{id}'" or "'{id}' ('{name}')".
std::string describe_stream(std::string_view id, const std::optional<std::string>& name, std::string_view format,
                            std::uint16_t channels, std::uint32_t rate);

// Estimated delays from the microphone to the output and to the monitoring device.
std::chrono::microseconds mic_to_output_latency(const dsp::StatsSnapshot& stats);
std::chrono::microseconds mic_to_monitoring_latency(const dsp::StatsSnapshot& stats);

// ---- texts ----

// The engine's values that the settings summary shows.
struct SummaryValues {
    std::uint32_t voice_effects = 0;
    float ducking_db = 0.0f;
    float mic_volume = 1.0f;
    bool mic_muted = false;
    float master_volume = 1.0f;
    float soundboard_gain = 1.0f;
    float monitoring_volume = 1.0f;
    bool mic_monitoring = false;
};
SummaryValues summary_values(const EngineShared& shared);

// The one-line settings summary of the engine's logs.
std::string session_summary(const SummaryValues& values, const std::optional<SessionConfig>& config);

// "Off", "Standard", "Strong", "Advanced", "Maximum".
std::string_view noise_mode_debug_name(records::NoiseSuppression mode);

// A level in dB for logs: one decimal; minus infinity "silent"; plus infinity or NaN "inf".
std::string format_level_db(float level);

}  // namespace tsn::engine
