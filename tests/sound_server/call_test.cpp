// A call on the cable: a client keeps its streams open on the cable's output and on the
// microphone the whole time, as a chat program does, while the mixer panel changes the noise
// mode, the voice gate and echo cancellation, each change followed by "start_mixing". Through
// all of it the cable must carry the voice again after every change and the microphone must keep
// running for every client. On PipeWire a second listener records the cable natively.
#include "commands/command_fixture.hpp"

#include "audio_host/host/com.hpp"
#include "sound_server/correlation.hpp"
#include "sound_server/monitor_recorder.hpp"
#include "sound_server/server_support.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace call_test {
namespace {

using namespace std::chrono_literals;
using commands_test::CommandFixture;
using tsn::json::Value;
using tsn::sound::testing::quoted;
using tsn::sound::testing::run;
namespace fs = std::filesystem;

constexpr double kRate = 48000.0;

using sound_server_test::Silence;
using sound_server_test::silence_in;

double ms(std::size_t frames) { return static_cast<double>(frames) * 1000.0 / kRate; }

// A stream that stopped: a silence of two seconds or more (the longest hole at a change, with
// every core loaded, is under one), or one still going on at the end.
bool stopped(const Silence& s) { return ms(s.longest) >= 2000.0 || ms(s.trailing) >= 100.0; }

// The default microphone into the cable, the preview on the speakers, no noise suppression and
// no gate: a call's devices before it changes anything.
void use_the_cable(CommandFixture& f) {
    f.state->settings.write([](tsn::records::AppSettings& s) {
        s.audio.input_device_id = "default";
        s.audio.output_device_id = "CABLE Input";
        s.audio.preview_device_id = "Speakers";
        s.audio.noise_suppression_enabled = false;
        s.audio.voice_gate_enabled = false;
    });
}

// Speech over pink noise at -38 dBFS, about two minutes of it: the microphone is never silent.
fs::path voice_over_noise(const fs::path& dir) {
    run("espeak-ng -g 0 -w " + quoted(dir / "speech.wav") +
        " 'Seven bright foxes hop over lazy brown dogs while the quiet river runs past the old mill'");
    run("sox " + quoted(dir / "speech.wav") + " -r 48000 -c 1 -b 16 " + quoted(dir / "speech48.wav") +
        " norm -6 repeat 24");
    const std::string length = sound_server_test::run("soxi -D " + quoted(dir / "speech48.wav"));
    run("sox -n -r 48000 -c 1 -b 16 " + quoted(dir / "noise.wav") + " synth " + length + " pinknoise vol 0.0126");
    run("sox -m -v 1 " + quoted(dir / "speech48.wav") + " -v 1 " + quoted(dir / "noise.wav") + " " + quoted(dir / "voice.wav"));
    return dir / "voice.wav";
}

TEST(CallOnServer, TheCableAndTheMicrophoneKeepRunningThroughEveryChangeOfACall) {
    if (!sound_server_test::private_server_running()) GTEST_SKIP() << "no private sound server";
    tsn::audio_host::ensure_com();
    CommandFixture f;
    const fs::path dir = f.home.path();
    const sound_server_test::LoopFeeder feeder(voice_over_noise(dir), "mic_feed");
    ASSERT_TRUE(feeder.ok());
    // The cable as chat programs list it, which hide monitors.
    sound_server_test::LoadedModules modules;
    ASSERT_TRUE(modules.load("module-remap-source source_name=cable_output master=cable_input.monitor "
                             "source_properties=device.description=CABLE_Output"));

    use_the_cable(f);
    // The call's client, on the microphone and the cable output, open for the whole run.
    sound_server_test::MonitorRecorder call({"microphone", "cable_output"}, 300);
    ASSERT_TRUE(call.ok());
    ASSERT_TRUE(call.wait_started());
    std::optional<sound_server_test::MonitorRecording> native;
    if (sound_server_test::server_is_pipewire())
        native.emplace(dir / "native.raw", "cable_input", sound_server_test::MonitorRecording::Client::PipeWire);
    ASSERT_TRUE(!native || native->wait_started());
    const Value first = f.value_of("start_mixing");
    ASSERT_EQ(first["input"]["state"], "active") << first.dump();
    ASSERT_EQ(first["output"]["state"], "active") << first.dump();
    ASSERT_TRUE(call.wait_heard(1, 0.01f)) << "the cable never carried the microphone";
    std::this_thread::sleep_for(1s);

    struct Change {
        std::string what;
        std::int64_t at_us = 0;  // when "start_mixing" was sent
        double took_ms = 0;
    };
    std::vector<Change> changes;
    auto apply = [&](std::string what, const std::string& command, const std::string& args) {
        const auto set = f.call(command, args);
        // A model mode this build or machine cannot run is refused; the session keeps its mode.
        if (set.json != "null") {
            EXPECT_TRUE(set.json.find("too_heavy") != std::string::npos ||
                        set.json.find("not_available") != std::string::npos)
                << what << ": " << set.json;
            what += " (refused)";
        }
        Change c{std::move(what), static_cast<std::int64_t>(pa_rtclock_now())};
        const auto started = std::chrono::steady_clock::now();
        const Value status = f.value_of("start_mixing");
        c.took_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(status["input"]["state"], "active") << c.what << ": " << status.dump();
        changes.push_back(std::move(c));
        std::this_thread::sleep_for(700ms);
    };
    const std::array<const char*, 5> modes = {"standard", "strong", "advanced", "maximum", "off"};
    for (int round = 0; round < 10; ++round) {
        for (const char* mode : modes) {
            apply(mode, "set_noise_suppression", R"({"mode":")" + std::string(mode) + R"("})");
            if (std::string(mode) == "strong") {
                const bool on = round % 2 == 0;
                apply(on ? "gate on" : "gate off", "set_voice_gate", on ? R"({"enabled":true})" : R"({"enabled":false})");
            } else if (std::string(mode) == "advanced") {
                const std::string on = round % 2 == 0 ? "true" : "false";
                apply("echo " + on, "set_voice_processing",
                      R"({"processing":{"echo_cancellation":)" + on +
                          R"(,"low_cut":false,"voice_enhancement":"off","ducking_db":0}})");
            }
        }
    }
    const auto end_us = static_cast<std::int64_t>(pa_rtclock_now());
    const auto tracks = call.finish();
    const Value last = f.value_of("get_audio_engine_status");
    if (native) {
        EXPECT_TRUE(native->stop());
    }
    EXPECT_EQ(f.call("stop_mixing").json, "null");
    EXPECT_EQ(last["input"]["state"], "active") << last.dump();

    const auto& mic = tracks[0];
    const auto& cable = tracks[1];
    // From the first change to the end, neither the cable nor the microphone stops; each change's
    // hole is the longest silence on the cable from its "start_mixing" to the next change.
    const auto first_us = static_cast<double>(changes.front().at_us);
    const Silence cable_all = silence_in(cable.samples, cable.frame_at(first_us), cable.frame_at(static_cast<double>(end_us)));
    const Silence mic_all = silence_in(mic.samples, mic.frame_at(first_us), mic.frame_at(static_cast<double>(end_us)));
    EXPECT_FALSE(stopped(cable_all)) << "the cable went silent for " << ms(cable_all.longest) << " ms ("
                                     << ms(cable_all.trailing) << " ms at the end)";
    EXPECT_FALSE(stopped(mic_all)) << "the microphone went silent for the call's client for " << ms(mic_all.longest)
                                   << " ms (" << ms(mic_all.trailing) << " ms at the end)";
    std::vector<double> holes;
    double slowest = 0;
    for (std::size_t k = 0; k < changes.size(); ++k) {
        const auto from = static_cast<double>(changes[k].at_us);
        const auto until = static_cast<double>(k + 1 < changes.size() ? changes[k + 1].at_us : end_us);
        holes.push_back(ms(silence_in(cable.samples, cable.frame_at(from), cable.frame_at(until)).longest));
        slowest = std::max(slowest, changes[k].took_ms);
    }
    std::vector<double> sorted = holes;
    std::sort(sorted.begin(), sorted.end());
    const auto worst = std::max_element(holes.begin(), holes.end()) - holes.begin();
    std::printf("%zu changes: hole on the cable median %.1f ms, longest %.1f ms (at %s); slowest start_mixing %.0f ms\n",
                changes.size(), sorted[sorted.size() / 2], sorted.back(), changes[static_cast<std::size_t>(worst)].what.c_str(),
                slowest);
    std::printf("longest silence of the microphone for the call's client: %.1f ms\n", ms(mic_all.longest));

    if (native) {
        // The native listener, from its first sound on.
        const auto x = sound_server_test::read_raw(dir / "native.raw");
        const auto first_sound = std::find_if(x.begin(), x.end(), [](float v) { return v != 0.0f; }) - x.begin();
        const Silence s = silence_in(x, static_cast<std::size_t>(first_sound), x.size());
        std::printf("native listener on the cable: %.1f s, longest silence %.1f ms\n", static_cast<double>(x.size()) / kRate,
                    ms(s.longest));
        EXPECT_GT(x.size(), static_cast<std::size_t>(kRate * 30));
        EXPECT_FALSE(stopped(s)) << "the native listener heard the cable go silent for " << ms(s.longest) << " ms";
    }
}

// Runs of 0.5 ms or more that a 16-bit listener hears as zeros in x[from, to), with sound on both
// sides (above -60 dBFS over 10 ms; a denoiser may hold a quiet stretch at zero): [start, length]
// in frames.
std::vector<std::pair<std::size_t, std::size_t>> cuts_in(const std::vector<float>& x, std::size_t from, std::size_t to) {
    constexpr float kZero = 1.0f / 32768.0f;
    constexpr std::size_t kLeast = 24, kEdge = 480;
    to = std::min(to, x.size());
    auto audible = [&](std::size_t a, std::size_t b) {
        double e = 0;
        for (std::size_t i = a; i < b; ++i) e += static_cast<double>(x[i]) * x[i];
        return b > a && e / static_cast<double>(b - a) > 1e-6;
    };
    std::vector<std::pair<std::size_t, std::size_t>> cuts;
    std::size_t run = 0;
    for (std::size_t i = from; i < to; ++i) {
        if (std::abs(x[i]) < kZero) {
            ++run;
            continue;
        }
        const std::size_t start = i - run;
        if (run >= kLeast && start > from && start >= kEdge && i + kEdge <= x.size() && audible(start - kEdge, start) &&
            audible(i, i + kEdge))
            cuts.emplace_back(start, run);
        run = 0;
    }
    return cuts;
}

// Leaving Advanced for Off with echo cancellation on hands the running capture a filter of a
// shorter delay and a smaller ring margin: the cable carries the microphone's noise through every
// such change without a run of zeros. The microphone plays pink noise, which never holds at zero.
TEST(CallOnServer, LeavingAdvancedWithEchoCancellationCutsNothing) {
    if (!sound_server_test::private_server_running()) GTEST_SKIP() << "no private sound server";
    tsn::audio_host::ensure_com();
    CommandFixture f;
    const fs::path dir = f.home.path();
    run("sox -n -r 48000 -c 1 -b 16 " + quoted(dir / "noise.wav") + " synth 60 pinknoise vol 0.05");
    const sound_server_test::LoopFeeder feeder(dir / "noise.wav", "mic_feed");
    ASSERT_TRUE(feeder.ok());
    use_the_cable(f);
    sound_server_test::MonitorRecorder recorder({"microphone", "cable_input.monitor"}, 120);
    ASSERT_TRUE(recorder.ok());
    ASSERT_TRUE(recorder.wait_started());
    ASSERT_EQ(f.call("set_voice_processing", R"({"processing":{"echo_cancellation":true,"low_cut":false,)"
                                             R"("voice_enhancement":"off","ducking_db":0}})").json,
              "null");
    // The gate on, as a call through Strong leaves it: Advanced runs it, Off has none.
    ASSERT_EQ(f.call("set_voice_gate", R"({"enabled":true})").json, "null");
    ASSERT_EQ(f.value_of("start_mixing")["input"]["state"], "active");
    ASSERT_TRUE(recorder.wait_heard(1, 0.01f)) << "the cable never carried the microphone";
    std::this_thread::sleep_for(1s);

    auto set_mode = [&](const std::string& mode) {
        const auto at = static_cast<double>(pa_rtclock_now());
        const auto set = f.call("set_noise_suppression", R"({"mode":")" + mode + R"("})");
        if (set.json != "null") return std::optional<double>();
        EXPECT_EQ(f.value_of("start_mixing")["input"]["state"], "active") << mode;
        return std::optional<double>(at);
    };
    constexpr int kChanges = 8;
    std::vector<double> offs;
    for (int k = 0; k < kChanges; ++k) {
        if (!set_mode("advanced")) {
            EXPECT_EQ(f.call("stop_mixing").json, "null");
            GTEST_SKIP() << "Advanced is refused on this machine";
        }
        std::this_thread::sleep_for(1500ms);
        const auto off = set_mode("off");
        ASSERT_TRUE(off);
        offs.push_back(*off);
        std::this_thread::sleep_for(1200ms);
    }
    const auto tracks = recorder.finish();
    EXPECT_EQ(f.call("stop_mixing").json, "null");

    const auto& mic = tracks[0];
    const auto& cable = tracks[1];
    // A cut the microphone had too, within 150 ms (the feeder's, or the server's own), is the rig's.
    const auto mic_cuts = cuts_in(mic.samples, 0, mic.samples.size());
    auto fed = [&](std::size_t at) {
        const double us = cable.time_us(at);
        return std::any_of(mic_cuts.begin(), mic_cuts.end(),
                           [&](const auto& c) { return std::abs(mic.time_us(c.first) - us) < 150'000.0; });
    };
    int cuts = 0, rig = 0;
    double longest = 0;
    for (double at : offs) {
        for (const auto& [start, length] : cuts_in(cable.samples, cable.frame_at(at), cable.frame_at(at + 1'000'000.0))) {
            if (fed(start)) {
                ++rig;
                continue;
            }
            ++cuts;
            longest = std::max(longest, ms(length));
            std::printf("cut of %.1f ms, %.0f ms after the change to Off\n", ms(length), (cable.time_us(start) - at) / 1000.0);
        }
    }
    std::printf("%d changes from Advanced to Off: %d cuts on the cable (longest %.1f ms), %d the microphone had too\n",
                kChanges, cuts, longest, rig);
    EXPECT_EQ(cuts, 0) << "the longest " << longest << " ms";
}

// The chosen microphone goes away during a call and comes back: the input is reported lost while
// it is gone and reopens by itself once it is there again, with no "start_mixing", and the cable
// carries the voice again.
TEST(CallOnServer, AMicrophoneThatComesBackIsReopenedByItself) {
    if (!sound_server_test::private_server_running()) GTEST_SKIP() << "no private sound server";
    tsn::audio_host::ensure_com();
    CommandFixture f;
    const sound_server_test::LoopFeeder feeder(voice_over_noise(f.home.path()), "mic_feed");
    ASSERT_TRUE(feeder.ok());
    const std::string headset = "module-remap-source source_name=headset_mic master=mic_feed.monitor channels=1 "
                                "source_properties=device.description=Headset_Mic";
    sound_server_test::LoadedModules kept;  // unloads what is loaded last, whatever happens
    auto unplugged = std::make_unique<sound_server_test::LoadedModules>();
    ASSERT_TRUE(unplugged->load(headset));
    f.state->settings.write([](tsn::records::AppSettings& s) {
        s.audio.input_device_id = "Headset_Mic";
        s.audio.output_device_id = "CABLE Input";
        s.audio.preview_device_id = "Speakers";
        s.audio.noise_suppression_enabled = false;
    });
    auto input_state = [&] { return f.value_of("get_audio_engine_status")["input"]["state"].get<std::string>(); };
    auto wait_input = [&](const std::string& state) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (input_state() != state && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
        return input_state() == state;
    };
    ASSERT_EQ(f.value_of("start_mixing")["input"]["state"], "active");

    unplugged.reset();
    ASSERT_TRUE(wait_input("lost")) << f.value_of("get_audio_engine_status").dump();
    std::this_thread::sleep_for(3s);  // a few reopening tries while it is gone
    ASSERT_TRUE(kept.load(headset));
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_input("active")) << f.value_of("get_audio_engine_status").dump();
    std::printf("the microphone reopened %.0f ms after it came back\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - back).count());
    sound_server_test::MonitorRecorder cable({"cable_input.monitor"}, 30);
    ASSERT_TRUE(cable.ok());
    EXPECT_TRUE(cable.wait_heard(0, 0.01f)) << "the cable does not carry the microphone again";
    EXPECT_EQ(f.value_of("get_audio_engine_status")["output"]["state"], "active");
    EXPECT_EQ(f.call("stop_mixing").json, "null");
}

// The output chosen is the sink whose monitor the microphone is ("Microphone Feed"): what the
// session sends would come straight back into its input. Neither that "start_mixing" nor the
// next, back to the speakers, may hold the engine up; through PipeWire, where the mixing node
// would wait on itself, the output is refused with a message that says why.
TEST(CallOnServer, AnOutputIntoTheMicrophonesOwnFeedIsNamedAndHoldsNothingUp) {
    if (!sound_server_test::private_server_running()) GTEST_SKIP() << "no private sound server";
    tsn::audio_host::ensure_com();
    CommandFixture f;
    f.state->settings.write([&](tsn::records::AppSettings& s) {
        s.audio.input_device_id = "default";
        s.audio.preview_device_id = "Speakers";
        s.audio.noise_suppression_enabled = false;
    });
    auto timed_start = [&](const std::string& output) {
        f.state->settings.write([&](tsn::records::AppSettings& s) { s.audio.output_device_id = output; });
        const auto started = std::chrono::steady_clock::now();
        const Value status = f.value_of("start_mixing");
        const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        std::printf("start_mixing with the output on %s: %.0f ms, %s\n", output.c_str(), took, status.dump().c_str());
        EXPECT_LT(took, 1000.0) << output;
        EXPECT_EQ(status["input"]["state"], "active") << output << ": " << status.dump();
        return status;
    };
    const Value looped = timed_start("Microphone Feed");
    if (sound_server_test::server_is_pipewire()) {
        EXPECT_NE(looped["output"]["state"], "active") << looped.dump();
        EXPECT_NE(looped["output"]["error"].dump().find("feedback loop"), std::string::npos) << looped.dump();
    }
    const Value back = timed_start("Speakers");
    EXPECT_EQ(back["output"]["state"], "active") << back.dump();
    EXPECT_EQ(f.call("set_noise_suppression", R"({"mode":"standard"})").json, "null");
    const Value switched = timed_start("Speakers");
    EXPECT_EQ(switched["output"]["state"], "active") << switched.dump();
    EXPECT_EQ(f.call("stop_mixing").json, "null");
}

}  // namespace
}  // namespace call_test
