// The preview device clash check, and the preview commands' device refusal, gains and
// cancellation of superseded requests, on the simulated backend.
#include "application/preview/commands.hpp"
#include "application/preview/waveform_commands.hpp"
#include "audio_host/host/com.hpp"
#include "commands/command_fixture.hpp"
#include "platform/audio/sim/simulation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace preview_test {
namespace {

using namespace std::chrono_literals;
using commands_test::CommandFixture;
using tsn::json::Value;
using tsn::preview::preview_device_clash;
namespace sim = tsn::platform::audio::sim;
namespace fx = tsn::sound::testing;
namespace fs = std::filesystem;

// Checks when a preview is refused because it would play on the device that carries the mix, and
// what the preview commands do to gains, generations and events. The clash table runs
// preview_device_clash against this fake list, which counts how often it is asked. The command
// tests put the same kind of list into the application state, next to simulated devices of the
// same names. They save audio settings, call commands through the dispatcher, then read the shared
// preview volumes, the generation counter and the recorded events.
class FakeDevices final : public tsn::engine::OutputDeviceNames {
public:
    FakeDevices(std::vector<std::string> names, std::optional<std::string> fallback)
        : names_(std::move(names)), default_(std::move(fallback)) {}
    std::vector<std::string> output_device_names() override {
        ++asked;
        return names_;
    }
    std::optional<std::string> default_output_device_name() override {
        ++asked;
        return default_;
    }
    std::atomic<int> asked{0};

private:
    std::vector<std::string> names_;
    std::optional<std::string> default_;
};

TEST(PreviewDeviceClash, TellsWhetherThePreviewWouldPlayOnTheMix) {
    const std::optional<std::string> none;
    struct Case {
        const char* name;
        std::string preview;
        std::optional<std::string> output;
        std::optional<std::string> default_device;
        bool clash;
    };
    const std::vector<std::string> listed = {"Headphones", "CABLE Input", "Speakers"};
    // A preview name missing from the list stands for the default device: "Gone USB" resolves to
    // "CABLE Input", equals the chosen output and clashes. Without a default it resolves to
    // nothing, so the same choice does not clash. With no output chosen there is no mix device to
    // clash with.
    const Case cases[] = {
        {"no output chosen", "default", none, "Speakers", false},
        {"both default", "default", "default", "Speakers", true},
        {"same name", "CABLE Input", "CABLE Input", "Speakers", true},
        {"listed preview is the default output", "Speakers", "default", "Speakers", true},
        {"empty output means default", "Speakers", "", "Speakers", true},
        {"unlisted preview resolves to the default", "Gone USB", "CABLE Input", "CABLE Input", true},
        {"two listed devices", "Speakers", "CABLE Input", "CABLE Input", false},
        {"no default at all", "Speakers", "default", none, false},
        {"unlisted preview without a default", "Gone USB", "CABLE Input", none, false},
        {"names are case-sensitive", "speakers", "Speakers", "Headphones", false},
    };
    for (const auto& c : cases) {
        // Built anew for each case, because the default device is part of the case.
        FakeDevices devices(listed, c.default_device);
        const auto got = preview_device_clash(c.preview, c.output, devices);
        EXPECT_EQ(got.has_value(), c.clash) << c.name;
        if (got) {
            EXPECT_EQ(*got, "preview_on_virtual_output") << c.name;
        }
    }
    FakeDevices devices(listed, "Speakers");
    ASSERT_TRUE(preview_device_clash("default", std::string("default"), devices));
    EXPECT_EQ(devices.asked, 0);  // decided without asking the device host
}

class PreviewCommands : public ::testing::Test {
protected:
    sim::Simulation& world = sim::Simulation::instance();
    // Shared with the application state through its options, so a test can count the lookups that
    // the commands cause. "Speakers" is the default device here.
    std::shared_ptr<FakeDevices> devices =
        std::make_shared<FakeDevices>(std::vector<std::string>{"Speakers", "CABLE Input"}, "Speakers");
    // Optional so that SetUp can build it after the simulated devices exist and TearDown can
    // destroy it before they are cleared.
    std::optional<CommandFixture> f;
    fs::path clip;

    void SetUp() override {
        world.reset();
        tsn::audio_host::ensure_com();
        world.add_device({.name = "Speakers", .flow = tsn::platform::audio::DataFlow::Render});
        world.add_device({.name = "CABLE Input", .flow = tsn::platform::audio::DataFlow::Render});
        world.run_realtime(true);
        tsn::engine::AppStateOptions options;
        options.output_devices = devices;
        f.emplace(std::move(options));
        tsn::preview::register_preview_commands(f->dispatcher.registry());
        tsn::preview::register_waveform_commands(f->dispatcher.registry());
        // The clip lies in the fixture's own home directory, so the fixture must exist first. It
        // lasts three seconds, so a preview started from its beginning is still playing while a
        // test looks at the state.
        clip = f->home.path() / "clip.wav";
        fx::write_float_wav(clip, 2, 48000, fx::sine(440, 0.3, 48000, 48000 * 3));
    }
    void TearDown() override {
        f.reset();
        world.run_realtime(false);
        world.reset();
    }

    // Writes all three fields each time: a call that names only the output also puts both levels
    // back to 1.0.
    void save_audio(std::optional<std::string> output, float soundboard = 1.0f, float monitoring = 1.0f) {
        f->state->settings.write([&](tsn::records::AppSettings& s) {
            s.audio.output_device_id = output;
            s.audio.soundboard_volume = soundboard;
            s.audio.monitoring_volume = monitoring;
        });
    }
    // Splices the extra text in just before the closing brace of the dumped object, so it must
    // start with a comma: {"path":…,"padId":"a"} with ,"volume":3.0 stays valid JSON.
    std::string preview_args(const std::string& device, const std::string& pad, const std::string& extra = "") {
        Value v = {{"path", clip.string()}, {"deviceName", device}, {"padId", pad}};
        return v.dump().insert(v.dump().size() - 1, extra);
    }
    std::uint64_t generation() const { return f->state->preview_cancel.generation(); }
    // Polls for up to 5 s (500 × 10 ms). It looks through everything recorded so far, so an old
    // event with the same payload would satisfy it at once; tests that start two previews use
    // different pad ids. Payloads are JSON text, hence the quotes inside them.
    bool wait_for(const std::string& event, const std::string& payload) {
        for (int i = 0; i < 500; ++i) {
            for (const auto& p : f->emitter.payloads(event))
                if (p == payload) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    tsn::lib::AppHandle app() { return tsn::lib::AppHandle(f->states, f->emitter, f->runtime); }
};

TEST_F(PreviewCommands, WithoutASavedOutputNothingIsRefusedAndNoDeviceIsListed) {
    // No engine is added in this test. "Preview engine not initialized" therefore shows that a
    // request got past the device check, even for the cable.
    save_audio(std::nullopt);
    for (const char* device : {"default", "CABLE Input", "Speakers"})
        EXPECT_EQ(f->error_of("preview_sound", preview_args(device, "p")), "Preview engine not initialized") << device;
    EXPECT_EQ(devices->asked, 0);
    EXPECT_EQ(generation(), 3u);  // each request superseded the one before
    EXPECT_EQ(f->call("get_preview_state").json, "null");
    EXPECT_EQ(f->error_of("stop_preview"), "Preview engine not initialized");
    // Stopping raises the generation too, although there is no engine to stop.
    EXPECT_EQ(generation(), 4u);
}

TEST_F(PreviewCommands, APreviewOnTheMixDeviceIsRefusedAndChangesNothing) {
    f->add_preview_engine();
    save_audio("CABLE Input");
    ASSERT_EQ(f->call("preview_sound", preview_args("Speakers", "a")).json, "null");
    ASSERT_TRUE(wait_for("preview-started", "\"a\""));
    // Taken after "a" has started, so any later change could come only from the refused requests.
    const auto before = generation();
    EXPECT_EQ(f->error_of("preview_sound", preview_args("CABLE Input", "b")), "preview_on_virtual_output");
    save_audio("default");  // the default device is "Speakers"
    EXPECT_EQ(f->error_of("preview_sound", preview_args("default", "b")), "preview_on_virtual_output");
    // "Unplugged" is not in the fake list and falls back to "Speakers", which is also what the
    // saved "default" stands for.
    EXPECT_EQ(f->error_of("preview_sound", preview_args("Unplugged", "b")), "preview_on_virtual_output");
    EXPECT_EQ(generation(), before);
    EXPECT_EQ(f->value_of("get_preview_state"), Value("a"));
    // No stop event: the refused requests left "a" playing.
    EXPECT_TRUE(f->emitter.payloads("preview-stopped").empty());
}

TEST_F(PreviewCommands, GainsComeFromTheSavedLevelsAndThePadVolumeFromTheCall) {
    f->add_preview_engine();
    // Both values are chosen to show the conversion: the soundboard level 0.2 becomes a gain of
    // 0.4, and the monitoring level 2.5 is held at 2.0.
    save_audio("CABLE Input", 0.2f, 2.5f);
    ASSERT_EQ(f->call("preview_sound", preview_args("Speakers", "a", R"(,"volume":3.0,"trimStart":1.5)")).json, "null");
    EXPECT_FLOAT_EQ(f->preview_volumes().soundboard_gain.load(), 0.4f);
    EXPECT_FLOAT_EQ(f->preview_volumes().monitoring_volume.load(), 2.0f);
    ASSERT_TRUE(wait_for("preview-started", "\"a\""));
    // The requested pad volume of 3.0 is held at 2.0. It is read after the start event, whereas
    // the two saved levels are already in place when the command returns.
    EXPECT_FLOAT_EQ(f->preview_volumes().preview_volume.load(), 2.0f);

    // A null volume counts as 1.0; it does not keep the 2.0 of the pad before.
    ASSERT_EQ(f->call("preview_sound", preview_args("Speakers", "b", R"(,"volume":null)")).json, "null");
    ASSERT_TRUE(wait_for("preview-started", "\"b\""));
    EXPECT_FLOAT_EQ(f->preview_volumes().preview_volume.load(), 1.0f);
    // Starting "b" ends "a", and that is reported exactly once.
    EXPECT_EQ(f->emitter.payloads("preview-stopped"), (std::vector<std::string>{"\"a\""}));
    EXPECT_EQ(f->value_of("get_preview_state"), Value("b"));

    // A playing pad's new volume reaches the preview only when that pad is the one previewed.
    ASSERT_EQ(f->call("set_playing_sound_volume", R"({"id":"b","volume":2.5})").json, "null");
    // The 2.5 is held at 2.0 here as well, up from the 1.0 that "b" started with.
    EXPECT_FLOAT_EQ(f->preview_volumes().preview_volume.load(), 2.0f);
    // "a" is no longer the previewed pad, so its 0.5 must leave the 2.0 untouched.
    ASSERT_EQ(f->call("set_playing_sound_volume", R"({"id":"a","volume":0.5})").json, "null");
    EXPECT_FLOAT_EQ(f->preview_volumes().preview_volume.load(), 2.0f);
}

TEST_F(PreviewCommands, ANewerRequestCancelsAWebPreviewStillBeingPrepared) {
    f->add_preview_engine();
    save_audio("CABLE Input");
    // Stands for a web preview still being prepared: it owns a token and a generation but has sent
    // nothing to the engine yet.
    const auto web = f->state->preview_cancel.begin();
    ASSERT_EQ(f->call("preview_sound", preview_args("Speakers", "a")).json, "null");
    EXPECT_TRUE(web.token.is_cancelled());
    ASSERT_TRUE(wait_for("preview-started", "\"a\""));

    // Levels unlike the ones in force, so that applying them by mistake would show in the gains.
    save_audio("CABLE Input", 0.04f, 0.5f);
    // The generation was superseded by the preview of "a". Stop serves as the command because its
    // effect would be plain to see: it would end "a".
    EXPECT_EQ(tsn::preview::send_preview_command(app(), *f->state, "Speakers", web.generation,
                                                 tsn::engine::PreviewCommand::Stop{}),
              "cancelled");
    EXPECT_FLOAT_EQ(f->preview_volumes().soundboard_gain.load(), 1.0f);  // not updated
    // Gives the engine time to act, so that a command sent by mistake would have ended the preview
    // before the state is read.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(f->value_of("get_preview_state"), Value("a"));  // nothing was sent

    // The device check comes first, and a current generation goes through.
    const auto current = f->state->preview_cancel.begin();
    // Refused for its device although the generation is current: "CABLE Input" is the saved
    // output.
    EXPECT_EQ(tsn::preview::send_preview_command(app(), *f->state, "CABLE Input", current.generation,
                                                 tsn::engine::PreviewCommand::Stop{}),
              "preview_on_virtual_output");
    EXPECT_EQ(tsn::preview::send_preview_command(app(), *f->state, "Speakers", current.generation,
                                                 tsn::engine::PreviewCommand::Stop{}),
              std::nullopt);
    // The saved 0.04 becomes 0.08, so this call applied the levels that the cancelled one had left
    // alone.
    EXPECT_FLOAT_EQ(f->preview_volumes().soundboard_gain.load(), 0.08f);
    EXPECT_FLOAT_EQ(f->preview_volumes().monitoring_volume.load(), 0.5f);
    ASSERT_TRUE(wait_for("preview-stopped", "\"a\""));
}

TEST_F(PreviewCommands, StopWithNothingPlayingStillSupersedesAndReportsALevelOfZero) {
    f->add_preview_engine();
    const auto web = f->state->preview_cancel.begin();
    EXPECT_EQ(f->call("stop_preview").json, "null");
    EXPECT_TRUE(web.token.is_cancelled());
    // One stop moves the generation by exactly one.
    EXPECT_EQ(generation(), web.generation + 1);
    EXPECT_TRUE(wait_for("preview-level", "0.0"));
    EXPECT_TRUE(f->emitter.payloads("preview-stopped").empty());
    EXPECT_EQ(f->call("get_preview_state").json, "null");
}

TEST_F(PreviewCommands, AnEndedPreviewThreadIsReportedAfterTheGainsWereSet) {
    f->add_preview_engine();
    // No output is saved, so the device check cannot refuse the preview below and hide the error
    // of the dead thread.
    save_audio(std::nullopt, 0.2f);
    // Shutdown goes straight to the engine, past the commands. The PreviewEngine object stays in
    // the state while its thread ends.
    f->state->preview_engine.with([](std::optional<tsn::engine::PreviewEngine>& p) {
        ASSERT_EQ(p->send(tsn::engine::PreviewCommand::Shutdown{}), std::nullopt);
    });
    std::string err;
    // Until the thread is gone a stop still succeeds and gives an empty error, so it is repeated
    // for up to 2 s.
    for (int i = 0; i < 200 && err.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        err = f->error_of("stop_preview");
    }
    EXPECT_EQ(err, "Failed to send preview command: sending on a disconnected channel");
    EXPECT_EQ(f->error_of("preview_sound", preview_args("Speakers", "a")),
              "Failed to send preview command: sending on a disconnected channel");
    // The saved 0.2 has become 0.4 even though the send failed: the gains are written first.
    EXPECT_FLOAT_EQ(f->preview_volumes().soundboard_gain.load(), 0.4f);
}

TEST_F(PreviewCommands, GetWaveformClampsTheBucketsAndKeepsTheSummaryOnDisk) {
    struct Case {
        std::uint32_t asked;
        std::size_t got;
    };
    // Keeps the answer for 1024 buckets, which is the summary at full size.
    Value whole;
    // Requests are brought into the range 8 to 1024: 0 gives 8 buckets and 5000 gives 1024.
    for (const Case c : {Case{0, 8}, Case{100, 100}, Case{5000, 1024}, Case{1024, 1024}}) {
        const Value v = f->value_of("get_waveform", Value{{"path", clip.string()}, {"buckets", c.asked}}.dump());
        ASSERT_TRUE(v.is_array());
        EXPECT_EQ(v.size(), c.got) << c.asked;
        if (c.asked == 1024) whole = v;
    }
    // Summaries are scaled so that the loudest place in the sound is 255.
    EXPECT_EQ(*std::max_element(whole.begin(), whole.end()), Value(255));
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(f->data / "waveforms")) files += e.path().extension() == ".bin";
    // Four requests with different bucket counts leave one file, because the full summary is
    // stored and the buckets are derived from it for each answer.
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(f->error_of("get_waveform", Value{{"path", (f->home.path() / "nope.wav").string()}, {"buckets", 8}}.dump()),
              "Failed to open file: No such file or directory");
}

}  // namespace
}  // namespace preview_test
