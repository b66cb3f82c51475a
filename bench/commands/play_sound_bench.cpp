// "play_sound" on a cached sound, 1,000 times, on the simulated audio backend with mixing running:
// the "ready in" figure (the file check and cache lookup on the blocking pool, as the command
// does it) and the whole call from dispatch to answer, which adds the engine slot and the send.
// Usage: play_sound_bench [plays]
#include "application/mixing/commands.hpp"
#include "application/sound/commands.hpp"
#include "application/engine/state.hpp"
#include "lib/dispatcher.hpp"
#include "platform/audio/sim/simulation.hpp"
#include "sound/fixtures.hpp"
#include "support/command_rig.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

using bench_rig::call;

}  // namespace

int main(int argc, char** argv) {
    const int plays = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    bench_rig::simulated_devices();
    tsn::sound::testing::TempDir dir;
    const auto clip = bench_rig::write_clip(dir.path());

    bench_rig::App app;
    auto& dispatcher = app.dispatcher;
    auto& runtime = app.runtime;
    auto& state = app.state;
    const auto played = bench_rig::mix_with_cached_clip(dispatcher, *state, clip);
    if (!played) return 1;
    const std::string& args = *played;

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
    bench_rig::stop_mixing(dispatcher, *state);
    return 0;
}
