// Cost of the capture and output callbacks per buffer with Standard noise suppression: 10 ms
// buffers of a stereo device at 48000 Hz and at 44100 Hz, a pad's sound playing. Then the cost
// of one graph cycle of the idle session with noise suppression off, as a PipeWire graph runs it
// at a 224-frame quantum: the mono mic, the cable and the monitoring output, in that order.
//
//   build-*/bench/audio/streams_bench [buffers]
#include "application/engine/audio_streams.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using namespace tsn::engine;
using Clock = std::chrono::steady_clock;

struct Figures {
    double mean_us, p99_us, worst_us;
};

// Times each call on its own, then sorts the durations so that the p99 and the worst can be read
// by position: 3000 calls put the p99 at index 2970. It needs at least one call, since the mean
// divides by the count and back() reads the last element; main turns zero away.
template <class F>
Figures time_calls(std::size_t calls, F&& call) {
    std::vector<double> us(calls);
    for (std::size_t i = 0; i < calls; ++i) {
        const auto t0 = Clock::now();
        call(i);
        us[i] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
    double sum = 0;
    for (double u : us) sum += u;
    std::sort(us.begin(), us.end());
    return {sum / static_cast<double>(calls), us[calls * 99 / 100], us.back()};
}

// Low-level noise in -0.1..0.1 from a linear congruential generator.
void fill_noise(std::vector<float>& x, std::uint32_t& seed) {
    // The seed wraps modulo 2^32 and carries on from buffer to buffer. Dropping the low 8 bits
    // leaves 24, which a float holds exactly, so dividing by 16777216 gives 0 up to just under 1
    // before the scaling to -0.1..0.1.
    for (float& v : x) v = static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f * 0.2f - 0.1f;
}

void run(std::uint32_t rate, std::size_t calls) {
    auto shared = std::make_shared<EngineShared>(nullptr, nullptr);
    SessionConfig config;
    config.noise_suppression = tsn::records::NoiseSuppression::Standard;
    auto capture = capture_data_callback(shared, config, 2, rate);
    auto output = output_data_callback(shared, 2, rate);
    if (!capture.ok() || !output.ok()) {
        std::fprintf(stderr, "%s%s\n", capture.error().c_str(), output.error().c_str());
        std::exit(1);
    }
    tsn::dsp::PlayingSound sound;
    auto samples = std::make_shared<std::vector<float>>(2 * 48000 * 60);
    for (std::size_t i = 0; i < samples->size(); ++i) (*samples)[i] = 0.3f * std::sin(0.01f * static_cast<float>(i));
    sound.samples = samples;
    // The range counts frames, not floats: 5,760,000 interleaved samples make 2,880,000 stereo
    // frames, a minute at 48000 Hz.
    sound.range = {0, samples->size() / 2, false, false};
    shared->sounds.add(sound);

    // 10 ms of frames: 480 at 48000 Hz, 441 at 44100 Hz.
    const std::size_t frames = rate / 100;
    std::vector<float> in(2 * frames), out(2 * frames);
    std::uint32_t seed = 1;
    const auto cap = time_calls(calls, [&](std::size_t) {
        // New noise for each buffer, made inside the timed call, so its cost is part of the
        // capture figure.
        fill_noise(in, seed);
        (*capture)(in, {});
    });
    const auto mix = time_calls(calls, [&](std::size_t) { (*output)(out, {}); });
    std::printf("%u Hz, %zu-frame buffers: capture %.1f us mean, %.1f us p99, %.1f us worst; "
                "output %.1f us mean, %.1f us p99, %.1f us worst (a buffer lasts 10000 us)\n",
                rate, frames, cap.mean_us, cap.p99_us, cap.worst_us, mix.mean_us, mix.p99_us, mix.worst_us);
}

void run_idle_cycles(std::size_t calls) {
    auto shared = std::make_shared<EngineShared>(nullptr, nullptr);
    SessionConfig config;
    config.noise_suppression = tsn::records::NoiseSuppression::Off;
    constexpr std::size_t kFrames = 224;
    auto capture = capture_data_callback(shared, config, 1, 48000);
    auto output = output_data_callback(shared, 2, 48000, kFrames);
    auto monitoring = monitoring_data_callback(shared, 2, 48000);
    if (!capture.ok() || !output.ok() || !monitoring.ok()) {
        std::fprintf(stderr, "%s%s%s\n", capture.error().c_str(), output.error().c_str(), monitoring.error().c_str());
        std::exit(1);
    }
    std::vector<float> in(kFrames), out(2 * kFrames), monitor(2 * kFrames);
    std::uint32_t seed = 1;
    // Filled once, outside the timing: the cycles measure the callbacks alone.
    fill_noise(in, seed);
    const auto cycle = time_calls(calls, [&](std::size_t) {
        (*capture)(in, {});
        (*output)(out, {});
        (*monitoring)(monitor, {});
    });
    // Mean microseconds times cycles a second gives busy microseconds per second, and dividing by
    // 1e4 makes that a percentage: 10 us at about 214.3 cycles is 2143 us, or 0.214 %.
    std::printf("idle session, noise off, %zu-frame cycles: %.2f us mean, %.2f us p99 a cycle "
                "(%.3f %% of a core at 48000 / %zu cycles a second)\n",
                kFrames, cycle.mean_us, cycle.p99_us, cycle.mean_us * 48000.0 / kFrames / 1e4, kFrames);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t calls = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 3000;
    // strtoul answers 0 for text that is not a number, so that ends here too.
    if (calls == 0) return 2;
    run(48000, calls);
    run(44100, calls);
    // A cycle is far shorter than a 10 ms buffer, hence more of them: the default 30000 cover 140
    // s of audio.
    run_idle_cycles(calls * 10);
    return 0;
}
