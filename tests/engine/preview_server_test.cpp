// A preview on the private PulseAudio server's "Speakers" sink, recorded from its monitor.
#include "application/engine/preview_engine.hpp"
#include "preview_support.hpp"
#include "sound_server/server_support.hpp"
#include "sound/fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

namespace engine_test {
namespace {

using namespace tsn::engine;
using namespace std::chrono_literals;
namespace fx = tsn::sound::testing;

TEST(PreviewOnServer, APreviewOnSpeakersReachesItsMonitor) {
    if (!sound_server_test::private_server_running()) GTEST_SKIP() << "no private sound server";
    fx::TempDir dir;
    const auto tone = dir / "tone.wav";
    fx::write_float_wav(tone, 2, 44100, fx::sine(1000, 0.25, 44100, 44100));
    const auto recording = dir / "monitor.raw";

    // A new reader of a null-sink monitor gets nothing for a second or more: wait until it runs.
    sound_server_test::MonitorRecording recorder(recording, "speakers.monitor");
    ASSERT_TRUE(recorder.wait_started()) << "parecord did not start";

    auto emitter = std::make_shared<RecordingEmitter>();
    {
        auto preview = PreviewEngine::spawn(emitter);
        ASSERT_EQ(preview.send(PreviewCommand::PlayFile{tone.string(), "Speakers", "pad", 1.0f, {}, {}}), std::nullopt);
        EXPECT_TRUE(emitter->wait_for({"preview-started", "\"pad\""}));
        EXPECT_TRUE(emitter->wait_for({"preview-stopped", "\"pad\""}, 5s));
    }
    ASSERT_TRUE(recorder.stop()) << "parecord did not end";

    const auto tone_heard = loudest_tone(fx::read_bytes(recording));
    ASSERT_GT(tone_heard.samples, 2u * 48000);
    EXPECT_GT(tone_heard.rms, 0.05);
    EXPECT_NEAR(tone_heard.hz, 1000.0, 30.0);
}

}  // namespace
}  // namespace engine_test
