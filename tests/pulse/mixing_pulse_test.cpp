// Mixing on the private sound server: speech played into the microphone and a pad's sound both
// reach the cable (found by cross-correlation). The microphone-to-cable delay against the
// engine's own estimate is checked in latency_pulse_test.cpp.
#include "commands/command_fixture.hpp"

#include "audio_host/host/com.hpp"
#include "pulse/correlation.hpp"
#include "pulse/pulse_support.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace pulse_mixing_test {
namespace {

using namespace std::chrono_literals;
using commands_test::CommandFixture;
using tsn::json::Value;
using tsn::sound::testing::quoted;
using tsn::sound::testing::run;
using namespace pulse_test;
namespace fs = std::filesystem;

TEST(PulseMixing, SpeechAndAPadSoundReachTheCable) {
    if (!pulse_test::private_server_running()) GTEST_SKIP() << "no private sound server";
    tsn::audio_host::ensure_com();
    CommandFixture f;
    const fs::path dir = f.home.path();
    run("espeak-ng -w " + quoted(dir / "speech.wav") + " 'The quick brown fox jumps over the lazy dog near the river bank'");
    run("sox " + quoted(dir / "speech.wav") + " -r 48000 -c 1 -b 16 " + quoted(dir / "speech48.wav") + " norm -3");
    run("sox " + quoted(dir / "speech48.wav") + " -t raw -e floating-point -b 32 " + quoted(dir / "speech.raw"));
    run("sox -n -r 48000 -c 2 -b 16 " + quoted(dir / "pad.wav") + " synth 12 whitenoise vol 0.3");
    const Value imported =
        f.value_of("import_and_normalize_sound", R"({"path":)" + Value((dir / "pad.wav").string()).dump() + "}");
    const std::string pad_path = imported["path"].get<std::string>();
    run("sox " + quoted(fs::path(pad_path)) + " -t raw -e floating-point -b 32 " + quoted(dir / "pad.raw"));

    f.state->settings.write([](tsn::records::AppSettings& s) {
        s.audio.input_device_id = "default";  // the server's microphone
        s.audio.output_device_id = "CABLE Input";
        s.audio.preview_device_id = "Speakers";
        s.audio.noise_suppression_enabled = false;
    });
    const Value status = f.value_of("start_mixing");
    ASSERT_EQ(status["input"]["state"], "active") << status.dump();
    ASSERT_EQ(status["output"]["state"], "active") << status.dump();

    const fs::path raw = dir / "cable.raw";
    run("timeout 10 parecord --device=cable_input.monitor --raw --format=float32le --rate=48000 --channels=2 "
        "--latency-msec=20 " + quoted(raw) + " >/dev/null 2>&1 &");
    // The pad plays quietly under the speech, which also keeps the feedback guard from probing the
    // server's steady microphone tone.
    EXPECT_EQ(f.call("set_soundboard_volume", R"({"volume":0.1})").json, "null");
    EXPECT_EQ(f.call("play_sound", R"({"id":"pad","path":)" + Value(pad_path).dump() + "}").json, "true");
    std::this_thread::sleep_for(2500ms);
    run("pacat --playback --device=mic_feed --file-format=wav " + quoted(dir / "speech48.wav"));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(f.call("stop_mixing").json, "null");
    std::this_thread::sleep_for(3s);  // parecord's time-out

    const auto cable = without_tone(mono(read_raw(raw), 2));
    ASSERT_GT(cable.size(), 5u * 48000u) << "the recording is too short";
    const auto speech = without_tone(mono(read_raw(dir / "speech.raw"), 1));
    const auto whole_pad = without_tone(mono(read_raw(dir / "pad.raw"), 2));
    ASSERT_GT(whole_pad.size(), 5u * 48000u);
    // The pad's seconds 1.5 to 2.5: it plays alone then, the recording is
    // running and the speech has not begun. Pieces of a quarter (pad) and half a second (speech), so
    // a dropout spoils only its own.
    const std::vector<double> pad(whole_pad.begin() + 72000, whole_pad.begin() + 120000);
    const auto speech_match = piece_match(cable, speech, 24000);
    const auto pad_match = piece_match(cable, pad, 12000);
    std::printf("cable against the speech: %.2f (backwards %.2f), against the pad: %.2f (backwards %.2f)\n",
                speech_match.match, speech_match.control, pad_match.match, pad_match.control);
    // Reversed speech is speech-like (about 0.3 against speech); reversed noise scores the noise floor.
    EXPECT_GT(speech_match.match, 0.15);
    EXPECT_GT(speech_match.match, speech_match.control + 0.2);
    EXPECT_GT(pad_match.match, 0.08);
    EXPECT_GT(pad_match.match, 2 * pad_match.control);
}

}  // namespace
}  // namespace pulse_mixing_test
