// A preview on the private PulseAudio server's "Speakers" sink, recorded from its monitor.
#include "application/preview_engine.hpp"
#include "preview_support.hpp"
#include "pulse/pulse_support.hpp"
#include "sound/fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

namespace engine_test {
namespace {

using namespace tsn::app;
using namespace std::chrono_literals;
namespace fx = tsn::sound::testing;

TEST(PreviewPulse, APreviewOnSpeakersReachesItsMonitor) {
    if (!pulse_test::private_server_running()) GTEST_SKIP() << "no private sound server";
    fx::TempDir dir;
    const auto tone = dir / "tone.wav";
    fx::write_float_wav(tone, 2, 44100, fx::sine(1000, 0.25, 44100, 44100));
    const auto recording = dir / "monitor.raw";

    // A new reader of a null-sink monitor gets nothing for about a second: start it well before.
    std::thread recorder([&] {
        fx::run("timeout 5 parecord -d speakers.monitor --raw --format=float32le --rate=48000 --channels=2 "
                "--latency-msec=20 " +
                fx::quoted(recording) + " || true");
    });
    std::this_thread::sleep_for(1500ms);

    auto emitter = std::make_shared<RecordingEmitter>();
    {
        auto preview = PreviewEngine::spawn(emitter);
        ASSERT_EQ(preview.send(PreviewCommand::PlayFile{tone.string(), "Speakers", "pad", 1.0f, {}, {}}), std::nullopt);
        EXPECT_TRUE(emitter->wait_for({"preview-started", "\"pad\""}));
        EXPECT_TRUE(emitter->wait_for({"preview-stopped", "\"pad\""}, 5s));
    }
    recorder.join();

    const auto bytes = fx::read_bytes(recording);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    ASSERT_GT(samples.size(), 2u * 48000);
    // The loudest 100 ms and the tone's frequency there, from its zero crossings.
    double best = 0;
    std::size_t best_at = 0;
    for (std::size_t at = 0; at + 9600 <= samples.size(); at += 9600) {
        double sum = 0;
        for (std::size_t i = at; i < at + 9600; i += 2) sum += samples[i] * samples[i];
        if (sum > best) {
            best = sum;
            best_at = at;
        }
    }
    EXPECT_GT(std::sqrt(best / 4800), 0.05);
    int crossings = 0;
    for (std::size_t i = best_at + 2; i < best_at + 9600; i += 2)
        crossings += (samples[i - 2] < 0) != (samples[i] < 0);
    EXPECT_NEAR(crossings / 2.0 / 0.1, 1000.0, 30.0);
}

}  // namespace
}  // namespace engine_test
