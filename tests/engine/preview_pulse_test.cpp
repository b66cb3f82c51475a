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

    const auto tone_heard = loudest_tone(fx::read_bytes(recording));
    ASSERT_GT(tone_heard.samples, 2u * 48000);
    EXPECT_GT(tone_heard.rms, 0.05);
    EXPECT_NEAR(tone_heard.hz, 1000.0, 30.0);
}

}  // namespace
}  // namespace engine_test
