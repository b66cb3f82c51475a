/*
 * Runs the audio engine on a thread of its own. Commands come in over one channel and are executed
 * one at a time; after a command, or when the wait for one times out, a turn reopens failed
 * streams, publishes status and levels, and runs the feedback and noise checks. Settings reach the
 * stream side through the EngineShared object given to the session, while events go out over a
 * second channel and the latest status sits behind a mutex for the handle. The handle owns the
 * thread: it must send Shutdown and join before it goes away.
 */
#include "application/engine/audio_engine.hpp"

#include "application/dsp/filters.hpp"
#include "application/dsp/model_status.hpp"
#include "infrastructure/log/log.hpp"
#include "platform/audio/backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tsn::engine {

namespace {

constexpr const char* kTarget = "tessarindo_lib::application::audio_engine";

class SteadyClock final : public EngineClock {
public:
    EngineInstant now() const override { return std::chrono::steady_clock::now(); }
};

// The reading becomes a count since the epoch of EngineInstant, so compare its instants only with
// others from the same clock; spawn uses one clock for the engine's whole life.
class BackendClock final : public EngineClock {
public:
    EngineInstant now() const override {
        // The backend counts in steps of 100 ns: 10,000,000 steps times 100 are 1,000,000,000 ns,
        // which is one second.
        return EngineInstant(std::chrono::duration_cast<EngineDuration>(
            std::chrono::nanoseconds(platform::audio::backend().now_100ns() * 100)));
    }
};

// Keeps a linear gain between silence (0) and double amplitude (2): 3.5 becomes 2 and -1 becomes
// 0.
float clamp_gain(float v) { return std::clamp(v, 0.0f, 2.0f); }

// Keeps a missing text apart from an empty one in the log: a missing one gives None, an empty one
// gives Some("").
std::string optional_text(const std::optional<std::string>& text) {
    return text ? fmt::format("Some(\"{}\")", *text) : std::string("None");
}

std::string_view state_debug_name(records::StreamState s) {
    switch (s) {
        case records::StreamState::Inactive: return "Inactive";
        case records::StreamState::Active: return "Active";
        case records::StreamState::Lost: return "Lost";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn about a new state.
    return "Inactive";
}

// Answers a reference into the given status, so current_status fills a role through it and
// publish_status reads it back. The status has to outlive the reference.
records::StreamStatus& role_status(records::EngineStatus& s, StreamRole role) {
    switch (role) {
        case StreamRole::Input: return s.input;
        case StreamRole::Output: return s.output;
        case StreamRole::Monitoring: return s.monitoring;
    }
    return s.output;
}

// Leaves the revision out on purpose: it grows with each publication, so comparing it would make
// two equal statuses look different. The caller compares the running flag itself.
bool same_roles(const records::EngineStatus& a, const records::EngineStatus& b) {
    return a.input == b.input && a.output == b.output && a.monitoring == b.monitoring;
}

std::string ring_description(const dsp::ReaderFigures& r) {
    // Parts per million by which production runs ahead of consumption: 480048 frames produced
    // against 480000 consumed give 1.0001, so 100 ppm. Before the first consumed frame it is 0,
    // which avoids a division by zero.
    const double ratio = r.frames_consumed == 0 ? 0.0
                                                : (static_cast<double>(r.frames_produced) /
                                                       static_cast<double>(r.frames_consumed) -
                                                   1.0) *
                                                      1'000'000.0;
    return fmt::format(
        "{}..{} frames, margin {}, correction {} ppm, clock ratio since the stream started {:.0f} ppm, underruns "
        "{}, cut {} frames, overflow {} frames",
        r.minimum_fill, r.maximum_fill, r.margin, r.correction_ppm, ratio, r.underruns, r.frames_cut, r.ring_overflow);
}

// The deepest reduction is held in hundredths of a decibel, so 350 is written as -3.5 dB.
std::string limiter_description(const dsp::LimiterFigures& l) {
    return fmt::format("at most -{:.1f} dB, {} frames so far, {} samples clamped after it",
                       static_cast<double>(l.deepest_reduction) / 100.0, l.limited_frames, l.clamped_samples);
}

// A latency from the mic means nothing while the input is closed, so the figure is withheld then.
// Otherwise microseconds become milliseconds: 12300 us reads ~12.3 ms.
std::string latency_text(bool input_open, std::chrono::microseconds latency) {
    if (!input_open) return "unknown without a mic";
    return fmt::format("~{:.1f} ms", static_cast<double>(latency.count()) / 1000.0);
}

// NaN marks a detector that gives no probability, which the log shows as off instead of a number.
std::string probability_text(float p) { return std::isnan(p) ? std::string("off") : fmt::format("{:.2f}", p); }

}  // namespace

std::shared_ptr<EngineClock> steady_engine_clock() { return std::make_shared<SteadyClock>(); }
std::shared_ptr<EngineClock> audio_backend_clock() { return std::make_shared<BackendClock>(); }

// Turns the slider position into a gain with three pieces that meet: 2v up to 0.25, the square
// root up to 1, and v itself above. Both sides give 0.5 at 0.25 and 1 at 1, so there is no jump.
// For example 0.1 gives 0.2, 0.64 gives 0.8 and 1.5 stays 1.5.
float soundboard_volume_curve(float volume) {
    const float v = clamp_gain(volume);
    if (v <= 0.25f) return 2.0f * v;
    if (v <= 1.0f) return std::sqrt(v);
    return v;
}

// Relies on the numeric order of dsp::Stage: 0 to 3 belong to the input, 4 to 8 to the output and
// the rest to monitoring. A stage inserted in the middle moves these limits.
StreamRole stage_role(dsp::Stage stage) {
    const auto i = static_cast<std::size_t>(stage);
    if (i <= 3) return StreamRole::Input;
    if (i <= 8) return StreamRole::Output;
    return StreamRole::Monitoring;
}

// Waits at most 100 ms for room and then drops the event, so a receiver that has stopped reading
// slows the sender but cannot hold it for good.
void send_engine_event(Sender<EngineEvent>& events, EngineEvent event) {
    (void)events.send_for(std::move(event), std::chrono::milliseconds(100));
}

// An empty result means the command was queued, not that it has been executed. Any other send
// status is reported as a disconnected channel.
SendError EngineSender::send(EngineCommand command) {
    if (sender_.send(std::move(command)) == SendStatus::Sent) return std::nullopt;
    return fmt::format("Failed to send command: {}", kDisconnectedChannel);
}

// ---- engine thread state ----

std::pair<EngineLinks, EngineEvents> EngineLinks::create() {
    // The receiving end is returned apart from the links, because it stays with the handle while
    // the links move to the engine thread. The flag, status and figures are shared pointers, so
    // both sides see the same objects and either may end first.
    auto [events, event_rx] = make_channel<EngineEvent>(kEngineEventCapacity);
    EngineLinks links{std::move(events), std::make_shared<std::atomic<bool>>(false),
                      std::make_shared<AudioEngineHandle::Shared>(), std::make_shared<dsp::StreamStats>(),
                      std::make_shared<dsp::SpectrumFeed>()};
    return {std::move(links), std::move(event_rx)};
}

// links_ has to be initialised before shared_, and shared_ before session_, as each is built from
// the one before. The three timers start at now, so the first levels, checks and status log come
// one interval later, not at once.
AudioEngine::AudioEngine(EngineLinks links, EngineOptions options, EngineInstant now)
    : links_(std::move(links)),
      shared_(std::make_shared<EngineShared>(links_.stats, links_.spectrum)),
      session_(shared_, options.streams ? options.streams : host_stream_factory()),
      noise_watch_(std::move(options.noise_watch)),
      last_levels_(now),
      last_check_(now),
      last_status_log_(now) {
    // Starts from the status the handle already shows, so the first publish_status sends something
    // only if the engine really differs from it.
    std::lock_guard lock(links_.status->status_mutex);
    last_published_ = links_.status->status;
}

// Covers the ways out of the thread's loop that do not pass through Shutdown, such as a closed
// command channel or an exception. After a Shutdown it closes the streams a second time.
AudioEngine::~AudioEngine() { session_.close_all(); }

// Answers false only for Shutdown, which ends the thread's loop. Commands that can change the path
// of a feedback loop also set settings_changed_, and the turn that follows then resets the guard.
bool AudioEngine::execute(EngineCommand command, EngineInstant now) {
    EngineShared& s = *shared_;
    return std::visit(
        [&](auto& c) -> bool {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, EngineCommand::Start>) {
                start(c, now);
            } else if constexpr (std::is_same_v<C, EngineCommand::Stop>) {
                stop(now);
            } else if constexpr (std::is_same_v<C, EngineCommand::PlaySound>) {
                play_sound(c);
            } else if constexpr (std::is_same_v<C, EngineCommand::SetSoundVolume>) {
                s.sounds.set_volume(c.id, clamp_gain(c.volume));
            } else if constexpr (std::is_same_v<C, EngineCommand::StopSound>) {
                s.sounds.stop(c.id);
            } else if constexpr (std::is_same_v<C, EngineCommand::ListPlaying>) {
                c.reply.send(playing_sounds());
            } else if constexpr (std::is_same_v<C, EngineCommand::StopAllSounds>) {
                const std::size_t fading = s.sounds.stop_all();
                TSN_INFO(kTarget, "[AudioEngine] Stopped all sounds ({} fading out)", fading);
            } else if constexpr (std::is_same_v<C, EngineCommand::SetMicVolume>) {
                s.mic_volume.store(clamp_gain(c.volume));
            } else if constexpr (std::is_same_v<C, EngineCommand::SetMasterVolume>) {
                s.master_volume.store(clamp_gain(c.volume));
            } else if constexpr (std::is_same_v<C, EngineCommand::SetSoundboardVolume>) {
                // The curve limits its input itself, so no separate clamp is needed here.
                s.soundboard_volume.store(soundboard_volume_curve(c.volume));
            } else if constexpr (std::is_same_v<C, EngineCommand::SetMonitoringVolume>) {
                s.monitoring_volume.store(clamp_gain(c.volume));
            } else if constexpr (std::is_same_v<C, EngineCommand::SetMicMuted>) {
                s.mic_muted.store(c.muted);
            } else if constexpr (std::is_same_v<C, EngineCommand::SetMicMonitoring>) {
                s.mic_monitoring.store(c.enabled);
                TSN_INFO(kTarget, "Mic monitoring set to: {}", c.enabled);
                settings_changed_ = true;
            } else if constexpr (std::is_same_v<C, EngineCommand::SetMonitoringDevice>) {
                TSN_INFO(kTarget, "Monitoring device set to: {}", c.device);
                // This is a copy of the session's configuration: one field changes and the whole
                // goes back through set_config. Without a session there is nothing to update.
                if (auto config = session_.config()) {
                    config->monitoring_device = c.device;
                    session_.set_config(std::move(*config), now);
                }
                // Kept even without a session, because Start carries no monitoring device and
                // takes it from here.
                monitoring_device_ = c.device;
                settings_changed_ = true;
            } else if constexpr (std::is_same_v<C, EngineCommand::SetVoiceEffects>) {
                // Both settings share one word, so a reader cannot see the new low cut with the
                // old preset. A low cut of 1 with preset 2 gives 0x102; the preset has to fit in
                // the lower 8 bits.
                s.voice_effects.store((static_cast<std::uint32_t>(c.low_cut) << 8) | c.voice_enhancement);
                // NaN has to be caught before the clamp, which would hand it on; it counts as no
                // ducking. Other values stay within 0 to 30 dB.
                const float ducking = std::isnan(c.ducking_db) ? 0.0f : std::clamp(c.ducking_db, 0.0f, 30.0f);
                s.ducking_db.store(ducking);
                TSN_INFO_F(kTarget,
                           (log::Fields{log::debug_text("chain", fmt::format("low_cut: {}, preset: {}", c.low_cut,
                                                                             c.voice_enhancement)),
                                        {"ducking_db", ducking}}),
                           "Voice effects set");
            } else if constexpr (std::is_same_v<C, EngineCommand::SetSoundsSpectrum>) {
                spectrum_.set_enabled(*links_.spectrum, c.enabled);
                spectrum_reset_ = false;
                TSN_INFO(kTarget, "Sounds spectrum set to: {}", c.enabled);
            } else if constexpr (std::is_same_v<C, EngineCommand::Shutdown>) {
                session_.close_all();
                // The loop ends without another turn, so publish_status does not run again and the
                // flag is cleared here directly.
                links_.running->store(false);
                TSN_INFO(kTarget, "Audio engine shutdown");
                return false;
            }
            return true;
        },
        command.value);
}

void AudioEngine::start(EngineCommand::Start& c, EngineInstant now) {
    SessionConfig config;
    config.input_device = c.input_device;
    config.output_device = c.output_device;
    config.monitoring_device = monitoring_device_;
    config.voice_gate = c.voice_gate;
    config.echo_cancellation = c.echo_cancellation;
    // Limits the raw number before the cast, so 9 becomes 4 and no larger value reaches the enum.
    config.noise_suppression = static_cast<records::NoiseSuppression>(std::min<std::uint8_t>(c.noise_suppression, 4));
    session_.set_config(std::move(config), now);
    // Publishing comes before the reply because it may raise revision_. The reply then carries the
    // same number as the published status; if nothing changed, it carries that of the last
    // publication.
    publish_status();
    records::EngineStatus reply = current_status();
    reply.revision = revision_;
    c.reply.send(std::move(reply));
    settings_changed_ = true;
}

// The streams close first, so the sounds that remain have no output left to play on and can be
// reported as finished at once instead of after the missing-output delay.
void AudioEngine::stop(EngineInstant) {
    session_.close_all();
    publish_status();
    flush_sounds();
    spectrum_.restart(*links_.spectrum);
    // turn publishes levels only while there is a session, so one last event of zeros brings the
    // meters down. It is sent without waiting, and its loss is accepted.
    records::AudioLevels zero;
    zero.input_rms = zero.input_peak = zero.output_rms = zero.output_peak = zero.monitoring_rms = zero.sounds_rms =
        zero.sounds_peak = zero.ducking_db = 0.0f;
    (void)links_.events.try_send(EngineEvent::Levels{zero});
    TSN_INFO(kTarget, "Audio engine stopped");
    // The held peaks would otherwise carry over and decay into the next session.
    input_peak_ = output_peak_ = sounds_peak_ = 0.0f;
    settings_changed_ = true;
}

// Replaces a sound with the same id and reports the new one as finished if no slot is free.
void AudioEngine::play_sound(EngineCommand::PlaySound& c) {
    TSN_INFO(kTarget, "[AudioEngine] Adding sound '{}' ({} samples, vol: {:.0f}%, speed: {:.2f}x)", c.id,
             c.samples ? c.samples->size() : 0, c.volume * 100.0f, c.speed);
    // The samples move out of the command, but the id is copied, as the warning and the event
    // below still need it after the sound itself has been moved away.
    dsp::PlayingSound sound;
    sound.id = c.id;
    sound.range = dsp::SoundRange{c.start_frame, c.end_frame, c.start_trimmed, c.end_trimmed};
    sound.samples = std::move(c.samples);
    sound.generation = c.generation;
    sound.position = static_cast<double>(c.start_frame);
    // Target and current volume start equal, so there is no ramp at the beginning. NaN is tested
    // first because std::clamp would return it unchanged; here it means silence, and for the speed
    // below it means normal speed.
    sound.target_volume = sound.current_volume = std::isnan(c.volume) ? 0.0f : clamp_gain(c.volume);
    sound.speed = std::isnan(c.speed) ? 1.0f : std::clamp(c.speed, 0.5f, 2.0f);
    // Has to come before add, or the stop by id would also hit the new sound.
    shared_->sounds.stop(sound.id);
    if (shared_->sounds.add(std::move(sound))) return;
    TSN_WARN(kTarget, "[AudioEngine] Sound '{}' not played: {} sounds are playing already", c.id, SoundSlots::kCapacity);
    // The sound will never play, so its end is announced here. The generation lets the receiver
    // tell it from an earlier play of the same id.
    send(EngineEvent::SoundFinished{c.id, c.generation});
}

std::vector<records::PlayingSound> AudioEngine::playing_sounds() {
    std::vector<records::PlayingSound> out;
    shared_->sounds.for_each_playing([&](const dsp::PlayingSound& sound, double position) {
        // Time played, not the place in the source: frames past the start are divided by the
        // speed. With a mix rate of 48000, 48000 frames at speed 2 give 500 ms. A position before
        // the start counts as 0.
        const double frames = std::max(0.0, position - static_cast<double>(sound.range.start_frame));
        out.push_back({sound.id, sound.generation, frames / sound.speed * 1000.0 / dsp::kMixRate});
    });
    return out;
}

// The order matters. supervise comes before publish_status, so a stream that failed or reopened
// shows in the same turn, and the guard is reset before run_checks, so it is not judged on
// settings that no longer hold. Status, missing output and finished sounds are handled without a
// session too.
void AudioEngine::turn(EngineInstant now) {
    const bool session = has_session();
    if (session) supervise(now);
    publish_status();
    check_missing_output(now);
    if (session && now - last_levels_ >= kLevelsInterval) publish_levels(now);
    if (settings_changed_) {
        reset_guard();
        settings_changed_ = false;
    }
    if (session && now - last_check_ >= kCheckInterval) run_checks(now);
    if (session && now - last_status_log_ >= kStatusLogInterval) {
        status_logs();
        last_status_log_ = now;
    }
    drain_finished();
    shared_->filters.release_retired();
}

void AudioEngine::supervise(EngineInstant now) {
    for (StreamRole role : kStreamRoles) {
        // Taking the failure also hands over its text, which close_failed receives after the log
        // line has used it.
        if (auto failure = session_.take_failure(role)) {
            TSN_WARN(kTarget, "[AudioEngine] The {} stream failed and will reopen: {}", role_name(role), *failure);
            session_.close_failed(role, std::move(*failure), now);
        }
        // Read after the failure was handled, so a retry that is already due happens in this same
        // pass. A closed role without a retry time is left alone.
        const RoleSlot& slot = session_.slot(role);
        if (!slot.is_open() && slot.next_retry && now >= *slot.next_retry) session_.open_role(role, now);
    }
}

// Builds the status afresh from the session and leaves the revision to its callers: publish_status
// counts it up and start copies the current one.
records::EngineStatus AudioEngine::current_status() const {
    records::EngineStatus status;
    const auto& config = session_.config();
    status.running = config.has_value();
    if (!config) return status;
    for (StreamRole role : kStreamRoles) {
        records::StreamStatus& r = role_status(status, role);
        const RoleSlot& slot = session_.slot(role);
        r.device = device_of(*config, role);
        // During a session a role that is not open counts as Lost, with the slot's last error as
        // the reason.
        r.state = slot.is_open() ? records::StreamState::Active : records::StreamState::Lost;
        r.error = slot.last_error;
    }
    return status;
}

void AudioEngine::publish_status() {
    records::EngineStatus status = current_status();
    // Only a change is published: the roles and whether a session exists.
    if (status.running == last_published_.running && same_roles(status, last_published_)) return;
    // The number is raised before the copy is kept, so the stored, shared and sent statuses carry
    // the same revision.
    status.revision = ++revision_;
    last_published_ = status;
    for (StreamRole role : kStreamRoles) {
        const records::StreamStatus& r = role_status(status, role);
        if (r.state == records::StreamState::Lost) {
            TSN_WARN(kTarget, "[AudioEngine] The {} stream on {} is not running: {}", role_name(role),
                     optional_text(r.device), optional_text(r.error));
        } else {
            TSN_INFO(kTarget, "[AudioEngine] The {} stream on {} is {}", role_name(role), optional_text(r.device),
                     state_debug_name(r.state));
        }
    }
    TSN_INFO(kTarget, "Audio engine running: {}", status.running);
    {
        // The lock covers only the copy. The event goes out after it is released, so a slow
        // receiver does not block a thread that asks the handle for the status.
        std::lock_guard lock(links_.status->status_mutex);
        links_.status->status = status;
    }
    links_.running->store(status.running);
    // Moves the status away, so it has to stay the last use of it.
    send(EngineEvent::DeviceStatus{std::move(status)});
}

// Without an output nothing plays the sounds to their end, so their finish would never be
// reported. A short gap, such as a reopened stream, is tolerated and the sounds survive it.
void AudioEngine::check_missing_output(EngineInstant now) {
    if (session_.is_open(StreamRole::Output)) {
        output_missing_since_.reset();
        return;
    }
    if (!output_missing_since_) {
        output_missing_since_ = now;
        return;
    }
    // The start time is kept after the flush, so a sound added while the output is still missing
    // is flushed on the next turn, without a new delay.
    if (now - *output_missing_since_ >= kOutputMissingFlush) flush_sounds();
}

void AudioEngine::flush_sounds() {
    // Sounds that are already done leave by the usual way first, where stopped ones get no event.
    // What take_all then returns is reported as finished.
    drain_finished();
    if (!shared_->sounds.any()) return;
    for (auto& sound : shared_->sounds.take_all()) send(EngineEvent::SoundFinished{std::move(sound.id), sound.generation});
}

// A closed role reports 0 instead of the last value its stream left behind in the shared levels.
void AudioEngine::publish_levels(EngineInstant now) {
    const EngineShared& s = *shared_;
    const bool input = session_.is_open(StreamRole::Input);
    const bool output = session_.is_open(StreamRole::Output);
    const bool monitoring = session_.is_open(StreamRole::Monitoring);
    records::AudioLevels levels;
    levels.input_rms = input ? s.levels.input_rms.load() : 0.0f;
    levels.output_rms = output ? s.levels.output_rms.load() : 0.0f;
    levels.sounds_rms = output ? s.levels.sounds_rms.load() : 0.0f;
    levels.ducking_db = output ? s.levels.ducking_db.load() : 0.0f;
    levels.monitoring_rms = monitoring ? s.levels.monitoring_rms.load() : 0.0f;
    // A peak rises at once and falls by 0.05 per publication, down to 0: held at 0.80 with a level
    // of 0.30 it goes to 0.75, then 0.70. NaN fails the comparison, so it lowers the peak and
    // never becomes one.
    auto hold = [](float& held, float level) {
        if (level > held) {
            held = level;
        } else {
            held = std::max(held - 0.05f, 0.0f);
        }
        return held;
    };
    levels.input_peak = hold(input_peak_, levels.input_rms);
    levels.output_peak = hold(output_peak_, levels.output_rms);
    levels.sounds_peak = hold(sounds_peak_, levels.sounds_rms);
    if (output && spectrum_.enabled()) {
        // Below 0.001, which is -60 dB, the bands are sent as zeros without analysis. The flag
        // makes the next audible sound restart the analysis, so it does not mix with what came
        // before the silence.
        if (std::isnan(levels.sounds_rms) || levels.sounds_rms < 0.001f) {
            levels.sounds_spectrum = records::Spectrum{};
            spectrum_reset_ = true;
        } else {
            if (spectrum_reset_) {
                spectrum_.restart(*links_.spectrum);
                spectrum_reset_ = false;
            }
            // There may be no bands yet; the field then stays unset, which differs from the zeros
            // sent for silence.
            if (auto bands = spectrum_.analyze(*links_.spectrum)) {
                records::Spectrum out{};
                std::copy(bands->begin(), bands->end(), out.begin());
                levels.sounds_spectrum = out;
            }
        }
    }
    (void)links_.events.try_send(EngineEvent::Levels{levels});
    last_levels_ = now;
}

// reset answers the path that was cut, if there was one, so the log line and the event appear only
// when something really comes back. The shared cut bits are cleared in either case.
void AudioEngine::reset_guard() {
    if (auto path = guard_.reset()) {
        TSN_INFO(kTarget, "[AudioEngine] Feedback guard: the {} is back on, as a setting changed",
                 guard_path_log_name(*path));
        send(EngineEvent::FeedbackGuard{{records::FeedbackCut::None, 0}});
    }
    shared_->guard_cuts.store(0);
}

void AudioEngine::run_checks(EngineInstant now) {
    announce_fallback();
    const LevelFrame frame = level_frame(now);
    // Read before evaluate, which may change the phase. watch_noise needs to know whether this
    // frame was measured while the guard was still at work.
    const bool was_idle = guard_.phase() == GuardPhase::Idle;
    if (auto outcome = guard_.evaluate(now, frame, frame.mic_monitoring)) act_on_guard(*outcome);
    // Stored after evaluate, so a cut or a release decided in this check takes effect at once.
    shared_->guard_cuts.store(guard_.cut_bits());
    // A probe or a cut changes the levels by itself, so noise is looked for only while the guard
    // is idle.
    if (guard_.phase() == GuardPhase::Idle) watch_noise(now, was_idle, frame);
    last_check_ = now;
}

void AudioEngine::announce_fallback() {
    auto [status, mode] = links_.stats->model_status();
    // Mode 255 or a missing status means no model is in use, so there is nothing to announce.
    if (mode == 255 || !status) return;
    status->release_retired();  // a worker the capture thread gave up is freed here
    const auto state = static_cast<std::uint8_t>(status->current_state());
    // Only two states are fallbacks: 1 is reported as too slow and 2 as a failed load.
    if (state != 1 && state != 2) return;
    const FallbackReport report{status.get(), mode, state};
    // The same status object, mode and state are announced once, although this runs at each check.
    // A change in any of the three is announced again.
    if (last_fallback_ == report) return;
    last_fallback_ = report;
    const auto reason = state == 1 ? records::NoiseFallbackReason::TooSlow : records::NoiseFallbackReason::LoadFailed;
    const auto m = static_cast<records::NoiseSuppression>(std::min<std::uint8_t>(mode, 4));
    TSN_WARN(kTarget, "[AudioEngine] Noise suppression {} fell back to Standard ({}): {}", noise_mode_debug_name(m),
             records::enum_name(reason), dsp::worker_description(*status));
    send(EngineEvent::NoiseFallback{{m, reason}});
}

// Collects what the guard and the noise watch judge. A stage is filled in only if it was updated
// lately and its stream is open; otherwise it stays empty, so an old level is not taken for a
// current one.
LevelFrame AudioEngine::level_frame(EngineInstant now) {
    LevelFrame frame;
    for (std::size_t i = 0; i < dsp::kStageCount; ++i) {
        const auto reading = links_.stats->stages[i].read();
        // A changed sequence number is the sign of a new reading. The time is taken on this side,
        // so freshness is only as exact as the interval between checks.
        if (reading.sequence != stage_sequence_[i]) {
            stage_sequence_[i] = reading.sequence;
            stage_seen_[i] = now;
        }
        const bool fresh = stage_seen_[i] && now - *stage_seen_[i] <= kStageFreshness;
        if (!fresh || !session_.is_open(stage_role(static_cast<dsp::Stage>(i)))) continue;
        frame.stages[i] = StageSnapshot{reading, 1};
    }
    const EngineShared& s = *shared_;
    // Mute counts as a gain of 0, so the guard sees one figure for what the mic contributes.
    frame.mic_gain = s.mic_muted.load() ? 0.0f : s.mic_volume.load();
    frame.sounds_playing = s.sounds.any();
    frame.mic_monitoring = s.mic_monitoring.load();
    return frame;
}

// Only a cut and a restore are sent as events. A probe and its other outcomes are just logged, as
// they may end without a lasting cut.
void AudioEngine::act_on_guard(const GuardOutcome& outcome) {
    std::visit(
        [&](const auto& o) {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, guard::ProbeStarted>) {
                TSN_INFO(kTarget,
                         "[AudioEngine] Feedback guard: the mic is loud and steady ({:.1f} dBFS in, {:.1f} dBFS "
                         "sent) with no sound playing, cutting the {} to see whether it is a loop",
                         o.in_db, o.sent_db, guard_path_log_name(o.path));
            } else if constexpr (std::is_same_v<O, guard::Cut>) {
                const auto name = guard_path_log_name(o.path);
                // The first cut in a row is a warning with the settings and streams; repeats get
                // one short line, so a lasting loop does not fill the log.
                if (o.count == 1) {
                    TSN_WARN(kTarget,
                             "[AudioEngine] Feedback loop: the mic fell by {:.0f} dB once the {} was cut, so what "
                             "Tessarindo plays comes back into it. The {} stays cut for {} s. Settings: {}. "
                             "Streams: {}",
                             o.fall_db, name, name, o.seconds, summary(), streams_description());
                } else {
                    TSN_INFO(kTarget, "[AudioEngine] Feedback loop again ({} in a row): the {} stays cut for {} s",
                             o.count, name, o.seconds);
                }
                const auto cut =
                    o.path == GuardPath::Monitoring ? records::FeedbackCut::Monitoring : records::FeedbackCut::Microphone;
                // At least 1 second is sent, because 0 is what goes with the event that the cut is
                // over.
                send(EngineEvent::FeedbackGuard{{cut, std::max<std::uint32_t>(o.seconds, 1)}});
            } else if constexpr (std::is_same_v<O, guard::NotLoop>) {
                TSN_INFO(kTarget,
                         "[AudioEngine] Feedback guard: the mic did not fall once cut, so the loud sound is not a loop");
            } else if constexpr (std::is_same_v<O, guard::GaveUp>) {
                TSN_INFO(kTarget,
                         "[AudioEngine] Feedback guard: the mic went up or stopped during the probe, so it gave up");
            } else if constexpr (std::is_same_v<O, guard::Restored>) {
                TSN_INFO(kTarget, "[AudioEngine] Feedback guard: the {} is back on", guard_path_log_name(o.path));
                send(EngineEvent::FeedbackGuard{{records::FeedbackCut::None, 0}});
            }
        },
        outcome);
}

// Works in two steps across several checks: a finding rebuilds the stream of its role, and after
// kRebuildCheck the watch looks again to log whether that helped.
void AudioEngine::watch_noise(EngineInstant now, bool guard_was_idle, const LevelFrame& frame) {
    // Frames from before and during the guard's work are not comparable with the new one, so the
    // history starts over.
    if (!guard_was_idle) {
        noise_history_.clear();
    } else if (noise_history_.size() >= kLevelHistory) {
        // Dropping the oldest frame before adding the new one keeps the history at kLevelHistory
        // frames at most.
        noise_history_.pop_front();
    }
    noise_history_.push_back(frame);
    if (!noise_watch_) return;

    if (!pending_rebuild_) {
        // After a finding the search rests for kNoiseWatchPause, which also limits how often a
        // stream can be rebuilt.
        if (last_finding_ && now - *last_finding_ < kNoiseWatchPause) return;
        auto finding = noise_watch_(noise_history_);
        if (!finding) return;
        last_finding_ = now;
        const StreamRole role = stage_role(finding->stage);
        TSN_WARN(kTarget, "[AudioEngine] Parasitic noise: {}. Settings: {}. Streams: {}. Rebuilding the {} stream to reset it",
                 finding->text, summary(), streams_description(), role_name(role));
        // The finding already counts for the pause, but a closed stream cannot be reset, and
        // supervise takes care of reopening it.
        if (!session_.is_open(role)) return;
        session_.open_role(role, now);
        // The second look must rest only on frames measured after the rebuild, or the old noise
        // would be found again.
        noise_history_.clear();
        pending_rebuild_ = PendingRebuild{now + kRebuildCheck, std::move(*finding), role};
        publish_status();
        return;
    }
    if (now < pending_rebuild_->deadline) return;
    const StreamRole role = pending_rebuild_->role;
    // Cleared before the second look, so whatever it finds, the next check is an ordinary search
    // again. This result is only logged and starts no further rebuild.
    pending_rebuild_.reset();
    if (auto again = noise_watch_(noise_history_)) {
        TSN_WARN(kTarget, "[AudioEngine] Parasitic noise: still there after rebuilding the {} stream: {}",
                 role_name(role), again->text);
    } else {
        TSN_WARN(kTarget, "[AudioEngine] Parasitic noise: gone after rebuilding the {} stream", role_name(role));
    }
}

std::string AudioEngine::summary() const { return session_summary(summary_values(*shared_), session_.config()); }

std::string AudioEngine::streams_description() {
    const auto snap = links_.stats->snapshot();
    std::string roles;
    for (StreamRole role : kStreamRoles) {
        if (!roles.empty()) roles += ", ";
        const RoleSlot& slot = session_.slot(role);
        if (!slot.is_open()) {
            roles += fmt::format("{} not running", role_name(role));
        } else {
            // slot.open may be read only in this branch, where the role is known to be open.
            roles += fmt::format("{} {} ({} xruns)", role_name(role), slot.open->device,
                                 shared_->xruns[role_index(role)].load());
        }
    }
    return fmt::format(
        "{}. Mic ring: {}. Monitoring ring: {}. Output limiter: {}. Monitoring limiter: {}. Voice: RNNoise {}, Silero {}",
        roles, ring_description(snap.output_reader), ring_description(snap.monitoring_reader),
        limiter_description(snap.output_limiter), limiter_description(snap.monitoring_limiter),
        probability_text(links_.stats->standard_voice_probability.load()),
        probability_text(links_.stats->silero_voice_probability.load()));
}

// One snapshot feeds the stream lines, so their figures belong together. A closed stream gets no
// line, and latencies need the input to be open as well.
void AudioEngine::status_logs() {
    const auto snap = links_.stats->snapshot();
    const bool input = session_.is_open(StreamRole::Input);
    if (session_.is_open(StreamRole::Output)) {
        TSN_DEBUG(kTarget,
                  "[AudioEngine] Mic to output {}. Mic ring: {}. Limiter: {}. Blocks: input {}, output {}. Longest "
                  "gap: input {} us, output {} us. Longest callback: input {} us, output {} us",
                  latency_text(input, mic_to_output_latency(snap)), ring_description(snap.output_reader),
                  limiter_description(snap.output_limiter), snap.input.callbacks, snap.output.callbacks,
                  snap.input.longest_gap_us, snap.output.longest_gap_us, snap.input.longest_callback_us,
                  snap.output.longest_callback_us);
    }
    // The echo figures are optional in the snapshot, and so are the ERLE and the delay inside
    // them, which read unknown until there is an estimate.
    if (input && snap.echo) {
        const auto& e = *snap.echo;
        TSN_DEBUG(kTarget, "[AudioEngine] Echo cancellation: ERLE {}, delay {}, reference frames dropped {}{}",
                  e.erle_db ? fmt::format("{:.1f} dB", *e.erle_db) : std::string("unknown"),
                  e.delay_estimate ? fmt::format("{} ms", *e.delay_estimate) : std::string("unknown"),
                  e.dropped_reference_frames, e.failed ? ", stopped after a sample that is not a number" : "");
    }
    if (session_.is_open(StreamRole::Monitoring)) {
        TSN_DEBUG(kTarget,
                  "[AudioEngine] Mic to monitoring {}. Monitoring ring: {}. Limiter: {}. Blocks: {}. Longest gap: {} "
                  "us. Longest callback: {} us",
                  latency_text(input, mic_to_monitoring_latency(snap)), ring_description(snap.monitoring_reader),
                  limiter_description(snap.monitoring_limiter), snap.monitoring.callbacks,
                  snap.monitoring.longest_gap_us, snap.monitoring.longest_callback_us);
    }
    auto [status, mode] = links_.stats->model_status();
    if (mode != 255 && status) {
        TSN_DEBUG(kTarget, "[AudioEngine] Noise suppression {}: {}",
                  noise_mode_debug_name(static_cast<records::NoiseSuppression>(std::min<std::uint8_t>(mode, 4))),
                  dsp::worker_description(*status));
    }
}

void AudioEngine::drain_finished() {
    shared_->sounds.take_finished([this](dsp::PlayingSound& sound) {
        // A sound marked as stopping leaves without an event. When play_sound replaces a sound of
        // the same id, the end of the old one is thus not taken for the end of the new one.
        if (!sound.stop.stopping) send(EngineEvent::SoundFinished{std::move(sound.id), sound.generation});
    });
}

// ---- handle ----

AudioEngineHandle AudioEngineHandle::spawn(EngineOptions options) {
    auto [commands, command_rx] = make_channel<EngineCommand>(kEngineCommandCapacity);
    auto [links, event_rx] = EngineLinks::create();
    AudioEngineHandle handle;
    handle.sender_ = EngineSender(std::move(commands));
    handle.events_.emplace(std::move(event_rx));
    // The flag and the status are copied before links moves into the thread; afterwards links is
    // empty here.
    handle.running_ = links.running;
    handle.shared_ = links.status;
    // Taken before options moves into the thread. Without a clock in the options the steady clock
    // is used.
    auto clock = options.clock ? options.clock : steady_engine_clock();
    handle.thread_ = spawn_or_abort([rx = std::move(command_rx), links = std::move(links), options = std::move(options),
                                     clock = std::move(clock)]() mutable {
        // The engine is built, used and destroyed on this thread. The try is needed because an
        // exception that leaves a thread's function ends the program.
        try {
            AudioEngine engine(std::move(links), std::move(options), clock->now());
            for (;;) {
                // The wait is limited, so turn runs even when no command arrives. A command is
                // followed by a turn as well, so its effects are published without delay.
                auto got = rx.recv_for(AudioEngine::kCommandWait);
                if (std::holds_alternative<RecvClosed>(got)) {
                    TSN_INFO(kTarget, "Command channel closed, shutting down");
                    break;
                }
                if (auto* command = std::get_if<EngineCommand>(&got)) {
                    if (!engine.execute(std::move(*command), clock->now())) break;
                }
                engine.turn(clock->now());
            }
        } catch (const std::exception& e) {
            TSN_ERROR(kTarget, "[AudioEngine] The engine thread stopped: {}", e.what());
        }
    });
    return handle;
}

AudioEngineHandle::AudioEngineHandle(AudioEngineHandle&& o) noexcept
    : sender_(std::move(o.sender_)),
      events_(std::move(o.events_)),
      running_(std::move(o.running_)),
      shared_(std::move(o.shared_)),
      thread_(std::move(o.thread_)) {
    // A moved-from optional still holds a value, so without the reset the old handle would hand
    // out an emptied receiver as if it were real.
    o.events_.reset();
}

AudioEngineHandle::~AudioEngineHandle() { shutdown(); }

// Only the first call gets the working receiver; later ones get a default-constructed one.
EngineEvents AudioEngineHandle::take_events() {
    EngineEvents out;
    if (events_) {
        out = std::move(*events_);
        events_.reset();
    }
    return out;
}

// Goes by the output stream, not by the session: while the output is lost this is false even
// though the engine has a session.
bool AudioEngineHandle::is_running() const { return status().output.state == records::StreamState::Active; }

records::EngineStatus AudioEngineHandle::status() const {
    // A handle that was never spawned, or was moved from, has no shared status and answers the
    // default.
    if (!shared_) return {};
    std::lock_guard lock(shared_->status_mutex);
    return shared_->status;
}

void AudioEngineHandle::shutdown() {
    // Makes the call repeatable, and harmless on an empty or moved-from handle.
    if (!thread_.joinable()) return;
    (void)sender_.send(EngineCommand::Shutdown{});
    // If the thread has already ended, the failed send above does not matter and the join returns
    // at once. It must not be called from the engine thread, which would wait for itself.
    thread_.join();
}

}  // namespace tsn::engine
