// The microphone-to-cable delay of a running session against the engine's own estimate.
// Clicks played into the microphone feed are recorded at once from the feed's monitor (what the
// microphone hears) and the cable's monitor (what the session plays), so the delay between the
// two is the session's own path: capture buffer, rings and output buffer.
//
//   eval "$(scripts/audio-server start /tmp/audio)"; build/bench/audio/impulse_bench

#include "application/stream_session.hpp"
#include "audio_host/host/com.hpp"
#include "pulse/pulse_support.hpp"
#include "sound/fixtures.hpp"
#include "monitor_recorder.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace {

using audio_bench::MonitorRecorder;
using audio_bench::clicks_in;

using namespace std::chrono_literals;
using tsn::sound::testing::quoted;
using tsn::sound::testing::run;

int fail(const char* why) {
    std::printf("impulse_bench: %s\n", why);
    return 1;
}


// Clicks played into the microphone feed are recorded at once from the feed's monitor (what the
// microphone hears) and the cable's monitor (what the session plays), so the delay between the two
// is the session's own path: capture buffer, rings and output buffer.
int measure() {
    tsn::audio_host::ensure_com();
    tsn::sound::testing::TempDir dir;

    // Clicks of one sample every half second from 0.25 s.
    constexpr std::size_t kClicks = 6;
    run("sox -n -r 48000 -c 1 -b 16 " + quoted(dir.path() / "clicks.wav") + " synth 3 sine 0 vol 0");
    {
        std::vector<std::int16_t> frames(3 * 48000, 0);
        for (std::size_t k = 0; k < kClicks; ++k) frames[12000 + k * 24000] = 16000;
        std::FILE* fp = std::fopen((dir.path() / "clicks.wav").c_str(), "r+b");
        if (!fp) return fail("the click file cannot be written");
        std::fseek(fp, -static_cast<long>(frames.size() * 2), SEEK_END);
        std::fwrite(frames.data(), 2, frames.size(), fp);
        std::fclose(fp);
    }

    auto shared = std::make_shared<tsn::app::EngineShared>(nullptr, nullptr);
    tsn::app::StreamSession session(shared, tsn::app::host_stream_factory());
    tsn::app::SessionConfig config;
    config.input_device = "default";
    config.output_device = "CABLE Input";
    config.monitoring_device = "Speakers";
    config.noise_suppression = tsn::records::NoiseSuppression::Off;
    session.set_config(config, tsn::app::EngineInstant{});
    if (!session.is_open(tsn::app::StreamRole::Input) || !session.is_open(tsn::app::StreamRole::Output))
        return fail("the session did not open");

    MonitorRecorder recorder({"mic_feed.monitor", "cable_input.monitor"});
    if (!recorder.ok()) return fail("the monitors cannot be recorded");
    std::this_thread::sleep_for(1500ms);
    shared->stats->snapshot();  // forget the start-up maxima
    // The engine's estimate over the clicks' playback (the median of its 100 ms figures).
    // In the background, with its output away from run()'s pipe.
    run("pacat --playback --device=mic_feed --file-format=wav " + quoted(dir.path() / "clicks.wav") + " >/dev/null 2>&1 &");
    // Intervals before the output has read from the ring carry no ring figures and are left out.
    std::vector<double> estimates;
    double block_ms = 0;
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(100ms);
        const auto snapshot = shared->stats->snapshot();
        block_ms = std::max({block_ms, 1000.0 * snapshot.input.frames / 48000.0, 1000.0 * snapshot.output.frames / 48000.0});
        if (snapshot.output_reader.maximum_fill == 0) continue;
        estimates.push_back(tsn::app::mic_to_output_latency(snapshot).count() / 1000.0);
        if (i % 10 == 5)
            std::printf("estimate terms: input %u+%u frames %u us, ring %u..%u, output %u+%u frames %u us\n",
                        snapshot.input.delay, snapshot.input.staged, snapshot.input.latency_us,
                        snapshot.output_reader.minimum_fill, snapshot.output_reader.maximum_fill, snapshot.output.delay,
                        snapshot.output.staged, snapshot.output.latency_us);
    }
    if (estimates.size() <= 10) return fail("the output read too little from the ring");
    std::sort(estimates.begin(), estimates.end());
    const double estimate_ms = estimates[estimates.size() / 2];
    std::this_thread::sleep_for(1500ms);
    const auto tracks = recorder.finish();
    session.close_all();

    const auto& mic = tracks[0];
    const auto& cable = tracks[1];
    const auto mic_clicks = clicks_in(mic.samples);
    const auto cable_clicks = clicks_in(cable.samples);
    if (mic_clicks.size() != kClicks) return fail("the microphone feed did not hear every click");
    std::vector<double> delays;
    for (std::size_t m : mic_clicks)
        for (std::size_t c : cable_clicks)
            if (const double ms = (cable.time_us(c) - mic.time_us(m)) / 1000.0; ms > 0.0 && ms < 500.0) {
                delays.push_back(ms);
                break;
            }
    // Under heavy load the session may drop a block with a click in it; half the clicks still give a
    // sound median.
    if (delays.size() < kClicks / 2) {
        std::printf("mic to cable: only %zu of %zu clicks reached the cable (engine estimate %.1f ms)\n",
                    delays.size(), kClicks, estimate_ms);
        return 1;
    }
    std::sort(delays.begin(), delays.end());
    const double measured_ms = delays[delays.size() / 2];
    std::printf("mic to cable: measured %.1f ms (of %zu clicks, %.1f..%.1f), engine estimate %.1f ms, block %.1f ms\n",
                measured_ms, delays.size(), delays.front(), delays.back(), estimate_ms, block_ms);
    std::printf("estimate / measured: %.2f; difference %.1f ms (%.2f blocks)\n", estimate_ms / measured_ms,
                estimate_ms - measured_ms, (estimate_ms - measured_ms) / block_ms);
    return 0;
}


}  // namespace

int main() {
    if (!pulse_test::private_server_running()) {
        std::puts("impulse_bench: skipped (no private sound server; see scripts/audio-server)");
        return 0;
    }
    tsn::audio_host::ensure_com();
    return measure();
}
