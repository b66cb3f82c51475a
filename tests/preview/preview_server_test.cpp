// "preview_sound" on the private sound server: heard on the "Speakers" sink's monitor, and
// refused on the cable that carries the mix.
#include "application/preview/commands.hpp"
#include "audio_host/host/com.hpp"
#include "commands/command_fixture.hpp"
#include "engine/preview_support.hpp"
#include "sound_server/server_support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace preview_test {
namespace {

using namespace std::chrono_literals;
using commands_test::CommandFixture;
using tsn::json::Value;
namespace fx = tsn::sound::testing;

// Plays a tone through the whole command path on a running sound server and measures what comes
// out of the sink's monitor. This helper polls the recorded events, for up to 10 s by default, and
// is the test's way to follow the preview from start to stop. The recorder has to run before the
// preview starts and until its stop event has arrived; otherwise part of the tone would be
// missing.
bool wait_for(CommandFixture& f, const std::string& event, const std::string& payload, int tenths = 100) {
    for (int i = 0; i < tenths; ++i) {
        for (const auto& p : f.emitter.payloads(event))
            if (p == payload) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

TEST(PreviewOnServer, APreviewOnSpeakersIsHeardOnItsMonitorAndTheCableIsRefused) {
    if (!sound_server_test::private_server_running()) GTEST_SKIP() << "no private sound server";
    tsn::audio_host::ensure_com();
    CommandFixture f;
    tsn::preview::register_preview_commands(f.dispatcher.registry());
    f.add_preview_engine();
    // Saves the cable as the mix output, which is what makes a preview on it clash while
    // "Speakers" stays free.
    f.state->settings.write([](tsn::records::AppSettings& s) { s.audio.output_device_id = "CABLE Input"; });

    const auto tone = f.home.path() / "tone.wav";
    fx::write_float_wav(tone, 2, 44100, fx::sine(1000, 0.25, 44100, 44100));
    auto args = [&](const std::string& device) {
        return Value{{"path", tone.string()}, {"deviceName", device}, {"padId", "pad"}}.dump();
    };
    EXPECT_EQ(f.error_of("preview_sound", args("CABLE Input")), "preview_on_virtual_output");

    // A new reader of a null-sink monitor gets nothing for a second or more: wait until it runs.
    const auto recording = f.home.path() / "monitor.raw";
    sound_server_test::MonitorRecording recorder(recording, "speakers.monitor");
    ASSERT_TRUE(recorder.wait_started()) << "parecord did not start";
    EXPECT_EQ(f.call("preview_sound", args("Speakers")).json, "null");
    EXPECT_TRUE(wait_for(f, "preview-started", "\"pad\""));
    EXPECT_EQ(f.value_of("get_preview_state"), Value("pad"));
    // The one-second tone ends by itself; the recording is closed after that, so that it holds the
    // tone's end.
    EXPECT_TRUE(wait_for(f, "preview-stopped", "\"pad\""));
    ASSERT_TRUE(recorder.stop()) << "parecord did not end";

    const auto heard = engine_test::loudest_tone(fx::read_bytes(recording));
    ASSERT_GT(heard.samples, 2u * 48000);
    // A sine of amplitude 0.25 has an RMS of about 0.25 / √2 ≈ 0.18. The limit of 0.05 tells it
    // from silence and leaves room for loss on the way.
    EXPECT_GT(heard.rms, 0.05);
    EXPECT_NEAR(heard.hz, 1000.0, 30.0);
    EXPECT_EQ(f.call("get_preview_state").json, "null");
}

}  // namespace
}  // namespace preview_test
