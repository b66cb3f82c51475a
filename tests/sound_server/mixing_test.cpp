// Mixing on the private sound server: speech played into the microphone and a pad's sound both
// reach the cable (found by cross-correlation). The microphone-to-cable delay against the
// engine's own estimate is checked in latency_test.cpp.
#include "commands/command_fixture.hpp"

#include "audio_host/host/com.hpp"
#include "sound_server/correlation.hpp"
#include "sound_server/monitor_recorder.hpp"
#include "sound_server/server_support.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

#include <unistd.h>

namespace mixing_test {
namespace {

using namespace std::chrono_literals;
using commands_test::CommandFixture;
using tsn::json::Value;
using tsn::sound::testing::quoted;
using tsn::sound::testing::run;
using namespace sound_server_test;
namespace fs = std::filesystem;

TEST(MixingOnServer, SpeechAndAPadSoundReachTheCable) {
    if (!sound_server_test::private_server_running()) GTEST_SKIP() << "no private sound server";
    tsn::audio_host::ensure_com();
    CommandFixture f;
    const fs::path dir = f.home.path();
    run("espeak-ng -w " + quoted(dir / "speech.wav") + " 'The quick brown fox jumps over the lazy dog near the river bank'");
    run("sox " + quoted(dir / "speech.wav") + " -r 48000 -c 1 -b 16 " + quoted(dir / "speech48.wav") + " norm -3");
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

    // What the microphone heard and what the cable carried, from one client: the speech is looked
    // for as the microphone heard it, so a feeder that a busy machine starves is not counted.
    MonitorRecorder recorder({"mic_feed.monitor", "cable_input.monitor"});
    ASSERT_TRUE(recorder.ok()) << "the monitors cannot be recorded";
    ASSERT_TRUE(recorder.wait_started()) << "the monitors did not start";
    // The pad plays quietly under the speech, which also keeps the feedback guard from probing the
    // server's steady microphone tone.
    EXPECT_EQ(f.call("set_soundboard_volume", R"({"volume":0.1})").json, "null");
    EXPECT_EQ(f.call("play_sound", R"({"id":"pad","path":)" + Value(pad_path).dump() + "}").json, "true");
    std::this_thread::sleep_for(2500ms);
    run(rig_priority() + "pacat --playback --device=mic_feed --file-format=wav " + quoted(dir / "speech48.wav"));
    std::this_thread::sleep_for(2s);
    const auto tracks = recorder.finish();
    EXPECT_EQ(f.call("stop_mixing").json, "null");

    const auto& mic = tracks[0];
    const auto speech = without_tone(std::vector<double>(mic.samples.begin(), mic.samples.end()));
    const auto cable = without_tone(std::vector<double>(tracks[1].samples.begin(), tracks[1].samples.end()));
    ASSERT_GT(cable.size(), 5u * 48000u) << "the recording is too short";
    const auto whole_pad = without_tone(mono(read_raw(dir / "pad.raw"), 2));
    ASSERT_GT(whole_pad.size(), 5u * 48000u);
    // The pad's seconds 1.5 to 2.5: it plays alone then, the recording is
    // running and the speech has not begun. Pieces of a quarter (pad) and half a second (speech), so
    // a dropout spoils only its own.
    const std::vector<double> pad(whole_pad.begin() + 72000, whole_pad.begin() + 120000);
    // Each half second the microphone heard is looked for in the cable up to 400 ms after it.
    const auto speech_match = piece_match(speech, 24000, [&](std::size_t at) {
        const std::size_t from = tracks[1].frame_at(mic.time_us(at));
        const std::size_t to = std::min(cable.size(), from + 24000 + 19200);
        return std::vector<double>(cable.begin() + static_cast<std::ptrdiff_t>(std::min(from, to)),
                                   cable.begin() + static_cast<std::ptrdiff_t>(to));
    });
    const auto pad_match = piece_match(cable, pad, 12000);
    const auto gaps = silence_in(cable);
    std::printf("cable against the speech: %.2f (backwards %.2f), against the pad: %.2f (backwards %.2f); %zu "
                "silences on the cable, longest %.0f ms\n",
                speech_match.match, speech_match.control, pad_match.match, pad_match.control, gaps.count,
                static_cast<double>(gaps.longest) / 48.0);
    // Reversed speech is speech-like (about 0.3 against speech); reversed noise scores the noise floor.
    EXPECT_GT(speech_match.match, 0.15);
    EXPECT_TRUE(speech_match.above_control()) << speech_match.match << " against " << speech_match.control;
    EXPECT_GT(pad_match.match, 0.08);
    EXPECT_GT(pad_match.match, 2 * pad_match.control);
}


// The mode switch the front end makes: "set_noise_suppression" then "start_mixing" on a running
// session, which rebuilds the capture stream under a playing output. After every switch the cable
// must carry the microphone again, whichever mode it came from or went to.
TEST(MixingOnServer, TheCableCarriesTheMicrophoneAfterEveryNoiseModeSwitch) {
    if (!sound_server_test::private_server_running()) GTEST_SKIP() << "no private sound server";
    tsn::audio_host::ensure_com();
    CommandFixture f;
    const fs::path dir = f.home.path();
    run("espeak-ng -g 0 -w " + quoted(dir / "speech.wav") +
        " 'Seven bright foxes hop over lazy brown dogs while the quiet river runs past the old mill and the "
        "children sing along the winding road'");
    // Two minutes of it in one file, without the silence around the sentence: a feeder restarting
    // between takes leaves the microphone quiet for as long as a busy machine takes to start it,
    // and every window after a switch must hold speech.
    run("sox " + quoted(dir / "speech.wav") + " -r 48000 -c 1 -b 16 " + quoted(dir / "speech48.wav") +
        " silence 1 0.02 0.5% reverse silence 1 0.02 0.5% reverse norm -3 repeat 15");
    // The speech in a loop into the microphone for the whole test.
    const sound_server_test::LoopFeeder feeder(dir / "speech48.wav", "mic_feed");
    ASSERT_TRUE(feeder.ok());

    f.state->settings.write([](tsn::records::AppSettings& s) {
        s.audio.input_device_id = "default";
        s.audio.output_device_id = "CABLE Input";
        s.audio.preview_device_id = "Speakers";
        s.audio.noise_suppression_enabled = false;
    });
    sound_server_test::MonitorRecorder recorder({"mic_feed.monitor", "cable_input.monitor"});
    ASSERT_TRUE(recorder.ok());
    ASSERT_TRUE(recorder.wait_started());
    ASSERT_TRUE(recorder.wait_heard(0, 0.1f)) << "the speech never reached the microphone";
    const Value first = f.value_of("start_mixing");
    ASSERT_EQ(first["output"]["state"], "active") << first.dump();

    // Per switch: the mode asked for, whether the session took it, and when it ran again.
    struct Switch {
        std::string mode;
        bool taken = false;
        std::int64_t at_us = 0;
    };
    constexpr int kSwitches = 50;
    const std::array<const char*, 5> modes = {"standard", "strong", "advanced", "maximum", "off"};
    std::vector<Switch> switches;
    int reopened = 0;
    for (int i = 0; i < kSwitches; ++i) {
        Switch s{modes[static_cast<std::size_t>(i) % modes.size()]};
        const auto set = f.call("set_noise_suppression", R"({"mode":")" + s.mode + R"("})");
        // A model mode this build or machine cannot run is refused; the session keeps its mode.
        s.taken = set.json == "null";
        if (!s.taken) {
            EXPECT_TRUE(set.json.find("too_heavy") != std::string::npos ||
                        set.json.find("not_available") != std::string::npos)
                << s.mode << ": " << set.json;
        }
        const Value status = f.value_of("start_mixing");
        // On a busy PipeWire server a new capture lane can go unfed through its open; the session
        // then opens it again. That may happen once or twice, and the cable is checked from when
        // the input runs again.
        if (status["input"]["state"] != "active") {
            ++reopened;
            std::printf("after switching to %s the input was %s: %s\n", s.mode.c_str(),
                        status["input"]["state"].dump().c_str(), status["input"]["error"].dump().c_str());
            bool active = false;
            for (int k = 0; k < 40 && !active; ++k) {
                std::this_thread::sleep_for(50ms);
                active = f.value_of("get_audio_engine_status")["input"]["state"] == "active";
            }
            EXPECT_TRUE(active) << s.mode << ": the input did not come back within 2 s";
        }
        s.at_us = static_cast<std::int64_t>(pa_rtclock_now());
        switches.push_back(s);
        std::this_thread::sleep_for(800ms);
    }
    EXPECT_LE(reopened, 2) << "capture lanes opened again after a switch";
    std::this_thread::sleep_for(300ms);
    const auto tracks = recorder.finish();
    EXPECT_EQ(f.call("stop_mixing").json, "null");

    auto piece = [](const sound_server_test::MonitorRecorder::Track& t, std::size_t from, std::size_t to) {
        to = std::min(to, t.samples.size());
        from = std::min(from, to);
        return without_tone(std::vector<double>(t.samples.begin() + static_cast<std::ptrdiff_t>(from),
                                                t.samples.begin() + static_cast<std::ptrdiff_t>(to)));
    };
    const auto& mic = tracks[0];
    const auto& cable = tracks[1];
    double mic_energy = 0;
    for (double x : mic.samples) mic_energy += x * x;
    const double mean_tenth_energy = mic_energy / std::max<double>(1.0, static_cast<double>(mic.samples.size()) / 4800);
    int carried = 0, unjudged = 0;
    double least = 1;
    for (const Switch& s : switches) {
        // From 250 ms after the switch (the rings and the slowest mode's frames have filled),
        // the tenths of a second of the microphone up to the next switch, each found in the cable
        // up to 250 ms later; tenths between words are left out. A glitch of the loaded rig spoils
        // a tenth; a silent or unrelated cable matches none, and matches the tenths played
        // backwards (the control) as well as forwards.
        double best = 0, control = 0;
        int loud = 0;
        for (int k = 0; k < 5; ++k) {
            const double from_us = static_cast<double>(s.at_us) + 250'000 + k * 100'000;
            const std::size_t m0 = mic.frame_at(from_us), c0 = cable.frame_at(from_us);
            const auto heard = piece(mic, m0, m0 + 4800);
            if (heard.size() != 4800) continue;
            double energy = 0;
            for (double x : heard) energy += x * x;
            if (energy < 0.25 * mean_tenth_energy) continue;
            ++loud;
            const auto there = piece(cable, c0, c0 + 4800 + 12000);
            best = std::max(best, best_correlation(there, heard));
            control = std::max(control, best_correlation(there, std::vector<double>(heard.rbegin(), heard.rend())));
        }
        // A feed quiet for the whole window is the rig starved (the feeder or the server's
        // delivery to the feed's sink), not the session: the switch cannot be judged.
        if (loud == 0) {
            ++unjudged;
            std::printf("the microphone feed was quiet after switching to %s at %lld ms\n", s.mode.c_str(),
                        static_cast<long long>((s.at_us - switches.front().at_us) / 1000));
            continue;
        }
        const bool heard_it = best > 0.35 || (best > 0.25 && best > 2 * control);
        carried += heard_it;
        least = std::min(least, best);
        EXPECT_TRUE(heard_it) << "after switching to " << s.mode << (s.taken ? "" : " (refused)") << ": match "
                              << best << ", control " << control;
    }
    std::printf("the cable carried the microphone after %d of %d switches judged (least match %.2f)\n", carried,
                kSwitches - unjudged, least);
    EXPECT_LE(unjudged, kSwitches / 10) << "the microphone feed was too often quiet to judge the switches";
}

}  // namespace
}  // namespace mixing_test
