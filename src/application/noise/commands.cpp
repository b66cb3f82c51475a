/*
 * Reads and stores the noise suppression, voice gate and voice processing choices, and decides
 * whether a model mode may run on this machine. The setters share one path: change the settings
 * and save them under a lock, then emit an event with the new value and request a sync. A failed
 * save returns before the event and the sync. Choosing a noise mode passes the benchmark check
 * first, so a refused mode never reaches the settings.
 */
#include "application/noise/commands.hpp"

#include "application/engine/engine_slot.hpp"
#include "application/settings/commands.hpp"
#include "application/stores/durable_store.hpp"
#include "application/dsp/noise_filter.hpp"
#include "application/noise/noise_benchmark.hpp"
#include "application/engine/state.hpp"
#include "application/sync/requests.hpp"
#include "infrastructure/log/log.hpp"
#include "lib/dispatcher.hpp"
#include "records/settings.hpp"

#include <cmath>
#include <exception>
#include <fmt/format.h>

namespace tsn::noise {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::commands::noise";

using lib::Call;
using lib::Reply;
using records::AppSettings;
using records::NoiseSuppression;
using records::VoiceProcessingDto;
using State = lib::State<engine::AppState>;

// Changes the settings with `change` and saves the in-memory record as it then is, both under
// the settings save lock.
template <class F>
std::optional<std::string> change_and_save(const lib::AppHandle& app, engine::AppState& state, F&& change) {
    // Held until the save is done, so two setters cannot write their records to the store in the
    // wrong order, the older over the newer.
    std::lock_guard save(settings::settings_save_lock());
    // The record is serialized inside the write, so it holds this change together with everything
    // else then in memory. The store is opened and written after the settings lock is released.
    const json::Value value = state.settings.write([&](AppSettings& s) {
        change(s);
        return records::app_state_settings_to_value(s);
    });
    // An error text from opening or saving goes back to the caller, which takes it to mean that
    // the save failed.
    auto store = stores::open_store(app, settings::kSettingsStore);
    if (!store) return store.error();
    return stores::save_store(**store, "app_settings", value);
}

}  // namespace

std::optional<records::Benchmark> too_heavy_benchmark(const lib::AppHandle& app, NoiseSuppression mode) {
    if (mode != NoiseSuppression::Advanced && mode != NoiseSuppression::Maximum) return std::nullopt;
    auto cache = noise::noise_benchmarks(app);
    // Without a cache there is no verdict, and callers take the empty result as leave to run the
    // mode.
    if (!cache) return std::nullopt;
    try {
        // The work runs on the blocking pool, but get() makes this thread wait for it, so the
        // first call for a mode can be slow. Avoid calling this with a lock held.
        return app.runtime().blocking([cache, mode] { return noise::benchmark_for_mode(*cache, mode); }).get();
    } catch (const std::exception&) {
        // An exception while measuring counts as a failed record, so the mode is refused as not
        // available instead of being let through.
        return records::failed_benchmark();
    }
}

std::string refusal_message(NoiseSuppression mode, const records::Benchmark& b) {
    if (records::is_failed_benchmark(b))
        return fmt::format("not_available: {} is not available in this build", dsp::mode_log_name(mode));
    // The times are kept in microseconds and shown in milliseconds with one decimal: a mean of
    // 12340 reads as 12.3 ms.
    return fmt::format("too_heavy: this computer took {:.1f} ms per 10 ms on average, and {:.1f} ms for the slowest 1%",
                       static_cast<double>(b.mean_us) / 1000.0, static_cast<double>(b.p99_us) / 1000.0);
}

float clamp_ducking_db(float db) {
    // Must come before the comparisons: NaN compares false with everything and would pass through
    // them unchanged. Infinity also gives 0 here, not 30. Finite values are clamped: -5 gives 0,
    // 12 stays 12 and 45 gives 30.
    if (!std::isfinite(db)) return 0.0f;
    return db < 0.0f ? 0.0f : (db > 30.0f ? 30.0f : db);
}

void register_noise_commands(lib::Registry& r) {
    r.add("get_noise_suppression", [](Call&, State state) -> Reply {
        return lib::ok(state->settings.read([](const AppSettings& s) {
            return records::effective_noise_suppression(s.audio.noise_suppression_enabled, s.audio.noise_suppression);
        }));
    });
    r.add("set_noise_suppression", [](Call& call, State state, NoiseSuppression mode) -> Reply {
        // Any returned benchmark is a refusal, and nothing has been changed yet at this point. Off
        // and Standard are not measured, so they pass at once.
        if (auto benchmark = too_heavy_benchmark(call.app(), mode)) return lib::fail(refusal_message(mode, *benchmark));
        if (auto err = change_and_save(call.app(), *state, [mode](AppSettings& s) {
                // The mode and its switch are written together so that they agree: Off stores Off
                // with the switch false, and any other mode turns the switch on.
                s.audio.noise_suppression = mode;
                s.audio.noise_suppression_enabled = mode != NoiseSuppression::Off;
            }))
            return lib::fail(*err);
        lib::emit_value(call.app().emitter(), "noise-suppression-changed", mode);
        sync::request_sync_soon();
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        TSN_INFO_F(kTarget, (log::Fields{{"mode", std::string(records::noise_suppression_name(mode))}}),
                   "Noise suppression changed");
        return lib::ok();
    });
    r.add("get_voice_gate", [](Call&, State state) -> Reply {
        return lib::ok(state->settings.read([](const AppSettings& s) { return s.audio.voice_gate_enabled; }));
    });
    r.add("set_voice_gate", [](Call& call, State state, bool enabled) -> Reply {
        if (auto err = change_and_save(call.app(), *state,
                                       [enabled](AppSettings& s) { s.audio.voice_gate_enabled = enabled; }))
            return lib::fail(*err);
        lib::emit_value(call.app().emitter(), "voice-gate-changed", enabled);
        sync::request_sync_soon();
        TSN_INFO_F(kTarget, (log::Fields{{"enabled", enabled}}), "Voice gate toggled");
        return lib::ok();
    });
    r.add("get_voice_processing", [](Call&, State state) -> Reply {
        return lib::ok(
            state->settings.read([](const AppSettings& s) { return records::voice_processing_of(s.audio); }));
    });
    r.add("set_voice_processing", [](Call& call, State state, VoiceProcessingDto processing) -> Reply {
        // Filled from the settings after the change, so the engine, the event and the log get what
        // was stored and not what was asked for. A request for 45 dB of ducking is reported as 30.
        VoiceProcessingDto applied;
        if (auto err = change_and_save(call.app(), *state, [&](AppSettings& s) {
                s.audio.echo_cancellation = processing.echo_cancellation;
                s.audio.low_cut = processing.low_cut;
                s.audio.voice_enhancement = processing.voice_enhancement;
                s.audio.ducking_db = clamp_ducking_db(processing.ducking_db);
                applied = records::voice_processing_of(s.audio);
            }))
            return lib::fail(*err);
        // The result is not checked, since the values are already saved and a mixing start sends
        // the saved effects again. The call comes after change_and_save has returned, so the
        // settings save lock is no longer held when the engine is reached.
        engine::send_to_engine(
            *state, engine::EngineCommand::SetVoiceEffects{applied.ducking_db, applied.low_cut,
                                                        static_cast<std::uint8_t>(applied.voice_enhancement)});
        lib::emit_value(call.app().emitter(), "voice-processing-changed", applied);
        sync::request_sync_soon();
        TSN_INFO_F(kTarget, (log::Fields{log::debug_text("applied", records::to_text(applied))}),
                   "Voice processing changed");
        return lib::ok();
    });
    // A model mode not measured yet is measured first, so that the mode controls can tell before
    // it is picked whether this build and machine run it, and at what cost.
    r.add("get_noise_benchmarks", [](Call& call) -> Reply {
        auto cache = noise::noise_benchmarks(call.app());
        // Without a cache the reply is an empty object, not an error.
        if (!cache) return lib::ok(json::Value::object());
        // Called for its effect on the cache; the verdict itself is dropped. The two modes are
        // measured one after the other, and the snapshot is taken once both are done.
        for (const auto mode : {NoiseSuppression::Advanced, NoiseSuppression::Maximum})
            (void)too_heavy_benchmark(call.app(), mode);
        return lib::ok(cache->snapshot());
    });
}

}  // namespace tsn::noise
