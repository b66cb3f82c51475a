/*
 * Starts, stops and reports mixing sessions, and hands saved levels to the engines. A start
 * settles the noise mode first, then takes the engine slot to read the settings and send the
 * commands, and waits for the engine's answer after letting the slot go. The levels come from one
 * helper shared by the start and by the command that reapplies them. The mixing flag in the state
 * is written from the reported status on a start and cleared on a stop.
 */
#include "application/mixing/commands.hpp"

#include "application/engine/engine_slot.hpp"
#include "application/noise/commands.hpp"
#include "application/noise/noise_benchmark.hpp"
#include "application/engine/state.hpp"
#include "infrastructure/log/log.hpp"
#include "lib/dispatcher.hpp"

#include <algorithm>
#include <chrono>

namespace tsn::mixing {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::commands::mixing";
constexpr const char* kNoiseTarget = "tessarindo_lib::application::commands::noise";
// Bounds the wait for the engine's answer. Running out of time does not cancel the start: the
// engine is then asked for its current status instead.
constexpr auto kStartWait = std::chrono::seconds(10);

using engine::EngineCommand;
using lib::Call;
using lib::Reply;
using records::NoiseSuppression;
using State = lib::State<engine::AppState>;

NoiseSuppression effective_mode(const records::AudioSettings& s) {
    return records::effective_noise_suppression(s.noise_suppression_enabled, s.noise_suppression);
}

// Everything "start_mixing" reads of the settings while the engine slot is held.
struct StartPlan {
    // These are copies, so the commands can be built and sent after the settings read has ended.
    std::string input;
    std::string output;
    std::string monitoring;
    NoiseSuppression mode = NoiseSuppression::Standard;
    bool mic_monitoring = false;
    bool voice_gate = false;
    bool echo_cancellation = false;
    // Sent in this order, ahead of Start.
    std::vector<EngineCommand> levels;
};

Reply start_mixing(Call& call, engine::AppState& state) {
    // The mode is read here and again under the engine slot. The check may have to measure a
    // model, which takes time, so it runs before the slot is taken; session_mode then reconciles
    // the two readings.
    const NoiseSuppression checked =
        state.settings.read([](const records::AppSettings& s) { return effective_mode(s.audio); });
    NoiseSuppression decided = checked;
    // A returned benchmark means the mode is refused; no value leaves `decided` equal to
    // `checked`.
    if (auto benchmark = noise::too_heavy_benchmark(call.app(), checked)) {
        // The failed record means the model did not load: that is no verdict on the machine.
        const bool missing = records::is_failed_benchmark(*benchmark);
        const log::Fields fields{{"mode", std::string(records::noise_suppression_name(checked))},
                                 log::debug_text("benchmark", noise::benchmark_log_text(*benchmark))};
        if (missing)
            TSN_WARN_F(kNoiseTarget, fields, "The noise suppression mode is not available in this build, so Standard runs");
        else
            TSN_WARN_F(kNoiseTarget, fields, "This machine cannot afford the noise suppression mode, so Standard runs");
        // Tells the interface which mode was replaced and why. The fallback changes only the local
        // `decided`: the settings keep the mode the user chose.
        lib::emit_value(call.app().emitter(), "audio-noise-fallback",
                        records::NoiseFallbackNotice{checked, missing ? records::NoiseFallbackReason::LoadFailed
                                                                      : records::NoiseFallbackReason::TooHeavy});
        decided = NoiseSuppression::Standard;
    }

    // Filled only once Start has been sent. While it is empty, `refused` holds the reason the
    // command ended early.
    std::optional<engine::ReplyReceiver<records::EngineStatus>> waiting;
    Reply refused = engine::with_engine(state, [&](engine::AudioEngineHandle* engine) -> Reply {
        StartPlan plan;
        // The result names the missing device, or is empty when the plan is complete. Each return
        // spells out the optional type because the lambda's return type is deduced and all its
        // returns must agree.
        std::optional<std::string> missing = state.settings.read([&](const records::AppSettings& s) {
            const auto& a = s.audio;
            if (!a.input_device_id) return std::optional<std::string>("No input device selected");
            if (!a.output_device_id) return std::optional<std::string>("No output device selected");
            plan.input = *a.input_device_id;
            plan.output = *a.output_device_id;
            plan.monitoring = monitoring_device_of(a);
            // The second reading of the mode, which may differ from `checked` if the user changed
            // it during the check.
            plan.mode = session_mode(checked, decided, effective_mode(a));
            plan.mic_monitoring = a.mic_monitoring;
            plan.voice_gate = a.voice_gate_enabled;
            plan.echo_cancellation = a.echo_cancellation;
            plan.levels = saved_level_commands(a);
            return std::optional<std::string>();
        });
        if (missing) return lib::fail(*missing);
        // Levels and monitoring are sent ahead of Start. Only the result of sending Start decides
        // whether the command fails.
        for (auto& command : plan.levels) engine::send_on(engine, std::move(command));
        engine::send_on(engine, EngineCommand::SetMonitoringDevice{plan.monitoring});
        engine::send_on(engine, EngineCommand::SetMicMonitoring{plan.mic_monitoring});
        // The sending half travels inside Start and the receiving half stays here, so the engine
        // can answer later.
        auto [reply, receiver] = engine::make_reply<records::EngineStatus>();
        EngineCommand::Start start;
        start.input_device = plan.input;
        start.output_device = plan.output;
        start.reply = std::move(reply);
        start.voice_gate = plan.voice_gate;
        start.echo_cancellation = plan.echo_cancellation;
        start.noise_suppression = static_cast<std::uint8_t>(plan.mode);
        if (auto err = engine::send_on(engine, std::move(start)))
            return lib::fail("Failed to start audio engine: " + *err);
        // Moved out of the lambda so that the wait happens with the slot released. Waiting in here
        // could block other commands that need the slot, such as "stop_mixing", for up to ten
        // seconds.
        waiting.emplace(std::move(receiver));
        return lib::ok();
    });
    if (!waiting) return refused;

    records::EngineStatus status;
    // Three outcomes: a status, a closed channel, which means no answer will come, or a timeout.
    auto got = waiting->wait_for(kStartWait);
    if (auto* s = std::get_if<records::EngineStatus>(&got)) {
        status = std::move(*s);
    } else if (std::holds_alternative<engine::RecvClosed>(got)) {
        return lib::fail("The audio engine stopped");
    } else {
        // Slow devices are not an error. The engine's present status is used, or a default one if
        // the engine is gone by now.
        TSN_WARN(kTarget, "The audio devices are taking long to start");
        status = engine::with_engine(
            state, [](engine::AudioEngineHandle* engine) { return engine ? engine->status() : records::EngineStatus{}; });
    }
    // Set from the reported status, not from the fact that Start was sent.
    state.mixing.set(status.running);
    TSN_INFO(kTarget, "Mixing started");
    return lib::ok(status);
}

}  // namespace

std::vector<EngineCommand> saved_level_commands(const records::AudioSettings& s) {
    std::vector<EngineCommand> out;
    out.reserve(5);
    out.emplace_back(EngineCommand::SetMicVolume{s.mic_volume});
    // Only the upper end is limited: a saved 1.4 is sent as 1.0, while 0.6 stays 0.6.
    out.emplace_back(EngineCommand::SetMasterVolume{std::min(s.master_volume, 1.0f)});
    out.emplace_back(EngineCommand::SetSoundboardVolume{s.soundboard_volume});
    out.emplace_back(EngineCommand::SetMonitoringVolume{s.monitoring_volume});
    // The three effects travel in one command, so a change to one of them has to resend the other
    // two.
    out.emplace_back(
        EngineCommand::SetVoiceEffects{s.ducking_db, s.low_cut, static_cast<std::uint8_t>(s.voice_enhancement)});
    return out;
}

std::string monitoring_device_of(const records::AudioSettings& s) {
    // The whole `&&` test selects the result, and it checks that the id is set before looking into
    // it.
    return s.preview_device_id && !s.preview_device_id->empty() ? *s.preview_device_id : "default";
}

// For example, checked Maximum, decided Standard and now still Maximum gives Standard. If the user
// has switched to Off meanwhile, the result is Off, whatever the check said.
NoiseSuppression session_mode(NoiseSuppression checked, NoiseSuppression decided, NoiseSuppression now) {
    if (now == checked) return decided;
    // Passing the check for one model says nothing about the other: checked Advanced with now
    // Maximum runs as Standard, even if Advanced was allowed.
    if (now == NoiseSuppression::Advanced || now == NoiseSuppression::Maximum) return NoiseSuppression::Standard;
    return now;
}

void register_mixing_commands(lib::Registry& r) {
    r.add("start_mixing", [](Call& call, State state) -> Reply { return start_mixing(call, *state); });
    r.add("stop_mixing", [](Call&, State state) -> Reply {
        return engine::with_engine(*state, [&](engine::AudioEngineHandle* engine) -> Reply {
            if (auto err = engine::send_on(engine, EngineCommand::Stop{}))
                return lib::fail("Failed to stop audio engine: " + *err);
            // Cleared while the slot is still held and only after Stop was sent; a failed send
            // leaves the flag as it was.
            state->mixing.write([](bool& mixing) {
                mixing = false;
                TSN_INFO(kTarget, "Mixing stopped");
            });
            return lib::ok();
        });
    });
    r.add("is_mixing", [](Call&, State state) -> Reply {
        // Asks the engine itself and not the mixing flag; without an engine the answer is false.
        return lib::ok(engine::with_engine(
            *state, [](engine::AudioEngineHandle* engine) { return engine && engine->session_running(); }));
    });
    r.add("get_audio_engine_status", [](Call&, State state) -> Reply {
        return lib::ok(engine::with_engine(*state, [](engine::AudioEngineHandle* engine) {
            return engine ? engine->status() : records::EngineStatus{};
        }));
    });
    r.add("set_spectrum_enabled", [](Call&, State state, bool enabled) -> Reply {
        if (auto err = engine::send_to_engine(*state, EngineCommand::SetSoundsSpectrum{enabled}))
            return lib::fail(*err);
        return lib::ok();
    });
    r.add("apply_saved_levels", [](Call&, State state) -> Reply {
        return engine::with_engine(*state, [&](engine::AudioEngineHandle* engine) -> Reply {
            // Copied once, so the engine and the preview engine get levels from the same reading
            // of the settings.
            const records::AudioSettings settings =
                state->settings.read([](const records::AppSettings& s) { return s.audio; });
            // Stops at the first failed send. Levels before it have already been sent, and the
            // preview engine is then left alone.
            for (auto& command : saved_level_commands(settings))
                if (auto err = engine::send_on(engine, std::move(command))) return lib::fail(*err);
            // The preview engine takes just these two volumes. Its absence is normal and does not
            // fail the command.
            state->preview_engine.with([&](std::optional<engine::PreviewEngine>& preview) {
                if (!preview) return;
                preview->volumes().set_monitoring_volume(settings.monitoring_volume);
                preview->volumes().set_soundboard_volume(settings.soundboard_volume);
            });
            return lib::ok();
        });
    });
}

}  // namespace tsn::mixing
