// Cost of the real-time signal blocks per 480-frame block at 48000 Hz. Each benchmark reports the
// time of one block and, as "budget", that time as a fraction of the block's 10 ms.

#include "application/dsp/decimate.hpp"
#include "application/dsp/mix.hpp"
#include "application/dsp/resampler.hpp"
#include "application/dsp/ring_reader.hpp"
#include "application/dsp/voice_chain.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace {

using namespace tsn::dsp;

// Runs each signal block on synthetic sine input, one 10 ms block per iteration. tone makes the
// input and per_block does the timing: an untimed step first refills or resets what the previous
// block used up, then the block runs between two clock readings. That time is handed to the
// benchmark library, which is why the benchmarks are registered with UseManualTime. Each one
// builds its own objects before the loop, so they share no state and construction is not counted.
constexpr std::size_t kBlock = 480;
// Has to change together with kBlock: 480 frames / 48000 Hz = 0.010 s. The budget figure divides
// by it.
constexpr double kBlockSeconds = 0.010;

// Samples are interleaved and every channel gets the same value. The phase starts at zero in each
// buffer: 480 frames at 440 Hz hold 4.4 periods, so a block fed again and again has a jump where
// it repeats.
std::vector<float> tone(std::size_t frames, std::size_t channels, double freq = 440.0, double amp = 0.5) {
    std::vector<float> v(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < channels; ++c)
            v[i * channels + c] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * i / 48000.0));
    return v;
}

// Times `block` only; `prepare` runs untimed before each block.
template <class Prepare, class Block>
void per_block(benchmark::State& state, Prepare&& prepare, Block&& block) {
    double total = 0.0;
    for (auto _ : state) {
        prepare();
        const auto t0 = std::chrono::steady_clock::now();
        block();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        total += s;
    }
    // kAvgIterations divides the sum by the number of iterations. With 1,000 blocks taking 0.05 s
    // together, 0.05 / 0.010 = 5, and 5 / 1,000 = 0.005, so a block uses 0.5 % of its 10 ms.
    state.counters["budget"] = benchmark::Counter(total / kBlockSeconds, benchmark::Counter::kAvgIterations);
}

void BM_RingReader(benchmark::State& state) {
    const std::size_t channels = static_cast<std::size_t>(state.range(0));
    // The size counts samples, not frames: 24576 is 3 * 8192, so both rings hold 8192 frames.
    auto ends = make_spsc_ring<float>(channels == 1 ? 8192 : 24576);
    auto& producer = ends.first;
    auto& consumer = ends.second;
    RingReader reader = channels == 1 ? RingReader::for_mic_ring() : RingReader::for_monitoring_ring();
    const auto input = tone(kBlock, channels);
    std::vector<float> out(kBlock * channels);
    // Puts three blocks (1,440 frames) in the ring before timing starts. From then on each
    // iteration pushes as many samples as the reader is asked for.
    for (int i = 0; i < 3; ++i) producer.push_from(input.data(), input.size());
    per_block(
        state, [&] { producer.push_from(input.data(), input.size()); },
        [&] {
            reader.read(consumer, out.data(), out.size());
            benchmark::DoNotOptimize(out.data());
        });
}
BENCHMARK(BM_RingReader)->Arg(1)->Arg(3)->ArgName("channels")->UseManualTime();

void BM_Resampler(benchmark::State& state) {
    const auto in_rate = static_cast<std::uint32_t>(state.range(0));
    const auto out_rate = static_cast<std::uint32_t>(state.range(1));
    const auto channels = static_cast<std::size_t>(state.range(2));
    auto made = Resampler::create(in_rate, out_rate, channels);
    if (!made.resampler) {
        state.SkipWithError(made.error.c_str());
        return;
    }
    // One 10 ms block at the input rate.
    const auto input = tone(in_rate / 100, channels);
    std::size_t produced = 0;
    per_block(
        state, [] {},
        [&] {
            // The input length follows the rate, 441 frames at 44100 Hz and 160 at 16000 Hz, so a
            // call always covers 10 ms and the budget means the same for every pair of rates.
            made.resampler->feed(input.data(), in_rate / 100, [&](const float* o, std::size_t n) {
                benchmark::DoNotOptimize(o);
                produced += n;
            });
        });
    benchmark::DoNotOptimize(produced);
}
// Capture (device rate to 48000 Hz, mono) and output (48000 Hz stereo to the device rate).
BENCHMARK(BM_Resampler)
    ->Args({44100, 48000, 1})
    ->Args({16000, 48000, 1})
    ->Args({48000, 44100, 2})
    ->Args({48000, 96000, 2})
    ->ArgNames({"in", "out", "channels"})
    ->UseManualTime();

void BM_Limiter(benchmark::State& state) {
    Limiter limiter;
    const auto loud = tone(kBlock, 2, 440.0, 1.5);  // limited all the time
    std::vector<float> buf(loud.size());
    // The limiter works in place, so the loud input is copied back before each block; otherwise
    // the next one would be given samples that are already limited.
    per_block(
        state, [&] { buf = loud; },
        [&] {
            limiter.process(buf.data(), buf.size());
            benchmark::DoNotOptimize(buf.data());
        });
}
BENCHMARK(BM_Limiter)->UseManualTime();

void BM_MixSounds(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    auto samples = std::make_shared<const std::vector<float>>(tone(48000 * 10, 2));
    std::vector<PlayingSound> sounds(count);
    for (std::size_t i = 0; i < count; ++i) {
        PlayingSound& s = sounds[i];
        s.id = "sound" + std::to_string(i);
        s.samples = samples;
        s.range = {1000, 48000 * 9, true, true};  // trimmed: both fades in play
        // The sounds share one sample buffer, and the offset makes them read different parts of
        // it: sound 0 starts at 1000, sound 15 at 1555.
        s.position = 1000.0 + 37.0 * i;
        s.speed = i % 4 == 0 ? 1.25f : 1.0f;
        s.target_volume = i % 2 ? 0.5f : 0.8f;  // ramping towards a new volume
    }
    std::vector<float> bus(2 * kBlock);
    per_block(
        state,
        [&] {
            // The sounds are summed into the bus, so without clearing it the old blocks would pile
            // up.
            std::fill(bus.begin(), bus.end(), 0.0f);
            // A finished sound is rewound outside the timed part, so that the full number of
            // sounds is mixed in every block however long the benchmark runs.
            for (auto& s : sounds)
                if (s.finished) {
                    s.position = 1000.0;
                    s.finished = false;
                }
        },
        [&] {
            for (auto& s : sounds) mix_sound(s, bus);
            benchmark::DoNotOptimize(bus.data());
        });
}
BENCHMARK(BM_MixSounds)->Arg(16)->ArgName("sounds")->UseManualTime();

void BM_VoiceChain(benchmark::State& state) {
    const auto preset = static_cast<std::uint8_t>(state.range(0));
    const bool fading = state.range(1) != 0;
    VoiceChain chain(true, preset);
    const auto voice = tone(kBlock, 1, 220.0, 0.3);
    std::vector<float> out(kBlock);
    // Flipped with each new request, so that a request never repeats the one before it.
    bool toggle = false;
    per_block(
        state,
        [&] {
            // Two states run during a fade; keep one going in every block.
            if (fading && !chain.pending()) chain.change_settings(toggle = !toggle, preset);
        },
        [&] {
            for (std::size_t i = 0; i < kBlock; ++i) out[i] = chain.process_sample(voice[i]);
            benchmark::DoNotOptimize(out.data());
        });
}
// Preset 4 runs both without and with a fade, so the difference between those two is the cost of
// fading.
BENCHMARK(BM_VoiceChain)
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({4, 1})
    ->ArgNames({"preset", "fading"})
    ->UseManualTime();

void BM_Decimator(benchmark::State& state) {
    Decimator decimator;
    const auto voice = tone(kBlock, 1, 220.0, 0.3);
    // The output is a third of the input: 480 samples in, 160 out, which takes 48000 Hz down to
    // 16000 Hz.
    std::vector<float> out(kBlock / 3);
    per_block(
        state, [] {},
        [&] {
            benchmark::DoNotOptimize(decimator.process(voice, out));
            benchmark::DoNotOptimize(out.data());
        });
}
BENCHMARK(BM_Decimator)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
