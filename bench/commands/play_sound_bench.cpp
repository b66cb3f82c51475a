// "play_sound" on a cached sound, 1,000 times, on the simulated audio backend with mixing running:
// the "ready in" figure (the file check and cache lookup on the blocking pool, as the command
// does it) and the whole call from dispatch to answer, which adds the engine slot and the send.
// Usage: play_sound_bench [plays]
#include "application/mixing/commands.hpp"
#include "application/sound/commands.hpp"
#include "application/engine/state.hpp"
#include "audio_host/host/com.hpp"
#include "lib/dispatcher.hpp"
#include "platform/audio/sim/simulation.hpp"
#include "sound/fixtures.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace sim = tsn::platform::audio::sim;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
    std::printf("%-28s median %.3f ms  p90 %.3f ms  p99 %.3f ms  max %.3f ms  (%zu plays)\n", what, at(0.5), at(0.9),
                at(0.99), v.back(), v.size());
}

tsn::lib::Reply call(tsn::lib::Dispatcher& d, const std::string& name, const std::string& args) {
    auto done = std::make_shared<std::promise<tsn::lib::Reply>>();
    auto answer = done->get_future();
    tsn::lib::Invocation inv;
    inv.command = name;
    inv.arguments = tsn::json::Value::parse(args);
    inv.responder = tsn::lib::Responder([done](tsn::lib::Reply r) { done->set_value(std::move(r)); });
    d.dispatch(std::move(inv));
    return answer.get();
}

}  // namespace

int main(int argc, char** argv) {
    const int plays = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    ::setenv("TSN_AUDIO_BACKEND", "simulated", 1);
    auto& world = sim::Simulation::instance();
    world.reset();
    tsn::audio_host::ensure_com();
    world.add_device({.name = "Speakers", .flow = tsn::platform::audio::DataFlow::Render});
    world.add_device({.name = "Cable", .flow = tsn::platform::audio::DataFlow::Render});
    world.add_device({.name = "Mic", .flow = tsn::platform::audio::DataFlow::Capture});
    world.run_realtime(true);

    tsn::sound::testing::TempDir dir;
    const auto clip = dir / "clip.wav";
    tsn::sound::testing::write_float_wav(clip, 2, 48000, tsn::sound::testing::sine(440, 0.3, 48000, 48000 * 3));

    tsn::lib::ManagedStates states;
    tsn::lib::NullEmitter emitter;
    tsn::lib::Runtime runtime;
    tsn::lib::Dispatcher dispatcher(tsn::lib::AppHandle(states, emitter, runtime));
    auto state = tsn::engine::AppState::create();
    states.manage(state);
    tsn::sound::register_sound_commands(dispatcher.registry());
    tsn::mixing::register_mixing_commands(dispatcher.registry());
    state->settings.write([](tsn::records::AppSettings& s) {
        s.audio.input_device_id = "Mic";
        s.audio.output_device_id = "Cable";
        s.audio.noise_suppression_enabled = false;
    });
    if (!call(dispatcher, "start_mixing", "{}").ok) {
        std::fprintf(stderr, "mixing did not start\n");
        return 1;
    }
    const std::string args = R"({"id":"pad","path":)" + tsn::json::Value(clip.string()).dump() + "}";
    if (call(dispatcher, "play_sound", args).json != "true") {  // decodes into the cache
        std::fprintf(stderr, "the first play failed\n");
        return 1;
    }

    std::vector<double> ready, whole;
    ready.reserve(plays);
    whole.reserve(plays);
    for (int i = 0; i < plays; ++i) {
        auto start = Clock::now();
        auto cache = state->sound_cache;
        auto hit = runtime.blocking([cache, &clip] { return cache->get_or_decode(clip); }).get();
        ready.push_back(ms_since(start));
        if (!hit) return 1;
        start = Clock::now();
        if (call(dispatcher, "play_sound", args).json != "true") {
            std::fprintf(stderr, "play %d failed\n", i);
            return 1;
        }
        whole.push_back(ms_since(start));
    }
    report("ready in (cache hit)", ready);
    report("play_sound, dispatch to answer", whole);
    call(dispatcher, "stop_mixing", "{}");
    state->audio_engine.with([](auto& e) { e.reset(); });
    world.run_realtime(false);
    world.reset();
    return 0;
}
