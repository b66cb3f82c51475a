#pragma once
// Commands through the real dispatcher for the command benches: the simulated devices, a call and
// its answer, and mixing started with a clip already in the sound cache.
//
//     bench_rig::simulated_devices();
//     auto play = bench_rig::mix_with_cached_clip(dispatcher, *state, clip);
//     if (!play) return 1;
//     bench_rig::call(dispatcher, "play_sound", *play);

#include "application/engine/state.hpp"
#include "application/mixing/commands.hpp"
#include "application/sound/commands.hpp"
#include "audio_host/host/com.hpp"
#include "lib/dispatcher.hpp"
#include "platform/audio/sim/simulation.hpp"
#include "sound/fixtures.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace bench_rig {

// The simulated backend with speakers, "Cable" and "Mic", running in real time.
inline void simulated_devices() {
    ::setenv("TSN_AUDIO_BACKEND", "simulated", 1);
    auto& world = tsn::platform::audio::sim::Simulation::instance();
    world.reset();
    tsn::audio_host::ensure_com();
    world.add_device({.name = "Speakers", .flow = tsn::platform::audio::DataFlow::Render});
    world.add_device({.name = "Cable", .flow = tsn::platform::audio::DataFlow::Render});
    world.add_device({.name = "Mic", .flow = tsn::platform::audio::DataFlow::Capture});
    world.run_realtime(true);
}

// A 3 s stereo 440 Hz clip at 48 kHz, "clip.wav" in `dir`.
inline std::filesystem::path write_clip(const std::filesystem::path& dir) {
    const auto clip = dir / "clip.wav";
    tsn::sound::testing::write_float_wav(clip, 2, 48000, tsn::sound::testing::sine(440, 0.3, 48000, 48000 * 3));
    return clip;
}

// The dispatcher over one application state, with the sound and mixing commands registered.
struct App {
    tsn::lib::ManagedStates states;
    tsn::lib::NullEmitter emitter;
    tsn::lib::Runtime runtime;
    tsn::lib::Dispatcher dispatcher{tsn::lib::AppHandle(states, emitter, runtime)};
    decltype(tsn::engine::AppState::create()) state = tsn::engine::AppState::create();

    App() {
        states.manage(state);
        tsn::sound::register_sound_commands(dispatcher.registry());
        tsn::mixing::register_mixing_commands(dispatcher.registry());
    }
};

inline std::future<tsn::lib::Reply> start(tsn::lib::Dispatcher& d, const std::string& name, const std::string& args) {
    auto done = std::make_shared<std::promise<tsn::lib::Reply>>();
    auto answer = done->get_future();
    tsn::lib::Invocation inv;
    inv.command = name;
    inv.arguments = tsn::json::Value::parse(args);
    inv.responder = tsn::lib::Responder([done](tsn::lib::Reply r) { done->set_value(std::move(r)); });
    d.dispatch(std::move(inv));
    return answer;
}

inline tsn::lib::Reply call(tsn::lib::Dispatcher& d, const std::string& name, const std::string& args) {
    return start(d, name, args).get();
}

// Mixing from the simulated "Mic" into "Cable" without noise suppression, and `clip` played once so
// that it is decoded into the cache. Answers the "play_sound" arguments for the clip, or nothing
// after saying on stderr what failed. The mixing and sound commands must be registered.
inline std::optional<std::string> mix_with_cached_clip(tsn::lib::Dispatcher& d, tsn::engine::AppState& state,
                                                       const std::filesystem::path& clip) {
    state.settings.write([](tsn::records::AppSettings& s) {
        s.audio.input_device_id = "Mic";
        s.audio.output_device_id = "Cable";
        s.audio.noise_suppression_enabled = false;
    });
    if (!call(d, "start_mixing", "{}").ok) {
        std::fprintf(stderr, "mixing did not start\n");
        return std::nullopt;
    }
    std::string play = R"({"id":"pad","path":)" + tsn::json::Value(clip.string()).dump() + "}";
    if (call(d, "play_sound", play).json != "true") {
        std::fprintf(stderr, "the first play failed\n");
        return std::nullopt;
    }
    return play;
}

// Mixing stopped, the engine dropped and the simulated world reset, at the end of a bench.
inline void stop_mixing(tsn::lib::Dispatcher& d, tsn::engine::AppState& state) {
    call(d, "stop_mixing", "{}");
    state.audio_engine.with([](auto& e) { e.reset(); });
    auto& world = tsn::platform::audio::sim::Simulation::instance();
    world.run_realtime(false);
    world.reset();
}

}  // namespace bench_rig
