// The mixer configuration commands, the saved-levels mapping and the mixing commands' plan.
#include "command_fixture.hpp"

#include "application/engine/audio_engine.hpp"

#include <cmath>
#include <variant>

namespace commands_test {
namespace {

using tsn::engine::EngineCommand;
using tsn::records::NoiseSuppression;

// Ids need not be unique here: adding a second "a" succeeds, and both channels stay in the list.
// Removal takes the first match from the front, so a, m, M, a becomes a, M, a, then M, a, and then
// M. Ids are compared by exact case, which is why "M" survives the removal of "m".
TEST(MixerConfig, ChannelsKeepTheirOrderAndDuplicatesGoFirstToLast) {
    CommandFixture f;
    EXPECT_EQ(f.call("get_mixer_config").json,
              R"({"master_volume":1.0,"channels":[],"sample_rate":44100,"buffer_size":1024})");
    EXPECT_EQ(f.call("add_audio_file_channel", R"({"id":"a","name":"Clip"})").json,
              R"({"id":"a","name":"Clip","channel_type":"AudioFile","volume":1.0,"muted":false,"solo":false})");
    f.call("add_microphone_channel", R"({"id":"m","name":"Mic"})");
    f.call("add_microphone_channel", R"({"id":"M","name":"Other case"})");
    f.call("add_microphone_channel", R"({"id":"a","name":"Second a"})");

    // Asks the command again on each call, so the checks see the list the program holds now and
    // not a copy taken before a removal.
    auto names = [&] {
        std::vector<std::string> out;
        const Value config = f.value_of("get_mixer_config");
        for (const auto& c : config["channels"]) out.push_back(c["name"]);
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"Clip", "Mic", "Other case", "Second a"}));
    ASSERT_TRUE(f.call("remove_channel", R"({"channelId":"m"})").ok);  // from the middle
    EXPECT_EQ(names(), (std::vector<std::string>{"Clip", "Other case", "Second a"}));
    ASSERT_TRUE(f.call("remove_channel", R"({"channelId":"a"})").ok);
    EXPECT_EQ(names(), (std::vector<std::string>{"Other case", "Second a"}));
    ASSERT_TRUE(f.call("remove_channel", R"({"channelId":"a"})").ok);
    // Both channels with this id are gone by now, so a third removal is an error that quotes the
    // id and leaves the list as it was.
    EXPECT_EQ(f.error_of("remove_channel", R"({"channelId":"a"})"), "Channel 'a' not found");
    EXPECT_EQ(names(), (std::vector<std::string>{"Other case"}));
}

TEST(MixerConfig, VolumeAndMuteOfAChannel) {
    CommandFixture f;
    f.call("add_microphone_channel", R"({"id":"m","name":"Mic"})");
    // Reads index 0, which is valid because this test adds exactly one channel before the first
    // call.
    auto volume = [&] { return f.value_of("get_mixer_config")["channels"][0]["volume"].get<double>(); };
    // Out-of-range volumes are accepted and clamped to 0 to 2 rather than refused: 3.0 is kept as
    // 2.0 and -1 as 0.0.
    ASSERT_TRUE(f.call("set_channel_volume", R"({"channelId":"m","volume":3.0})").ok);
    EXPECT_EQ(volume(), 2.0);
    ASSERT_TRUE(f.call("set_channel_volume", R"({"channelId":"m","volume":-1})").ok);
    EXPECT_EQ(volume(), 0.0);
    // The answer is the state after the toggle. The channel starts unmuted, so three calls give
    // true, false, true.
    EXPECT_EQ(f.call("toggle_channel_mute", R"({"channelId":"m"})").json, "true");
    EXPECT_EQ(f.call("toggle_channel_mute", R"({"channelId":"m"})").json, "false");
    EXPECT_EQ(f.call("toggle_channel_mute", R"({"channelId":"m"})").json, "true");
    // The lookup is case-sensitive, so "M" does not reach the channel "m", and the error repeats
    // the id as it was given.
    EXPECT_EQ(f.error_of("toggle_channel_mute", R"({"channelId":"M"})"), "Channel 'M' not found");
    EXPECT_EQ(f.error_of("set_channel_volume", R"({"channelId":"x","volume":1})"), "Channel 'x' not found");
}

TEST(MixerConfig, MasterVolumeIsClampedMirroredAndSavedWhole) {
    CommandFixture f;
    // Puts a value in memory that the volume command does not set itself, so finding it in the
    // store later shows that more than the volume was saved.
    f.state->settings.write([](tsn::records::AppSettings& s) { s.audio.input_device_id = "Mic"; });
    // The given volume is text because it is spliced into the JSON arguments. The master range
    // ends at 1.0, unlike a channel's 2.0, so 1.5 becomes 1.0 and -0.2 becomes 0.0.
    for (const auto& [given, kept] :
         std::vector<std::pair<std::string, double>>{{"1.5", 1.0}, {"-0.2", 0.0}, {"0.4", 0.4}}) {
        ASSERT_TRUE(f.call("set_master_volume", R"({"volume":)" + given + "}").ok) << given;
        // Compared with a tolerance because the volume is held as a float and 0.4 has no exact
        // float value; an exact comparison with the double 0.4 could fail.
        EXPECT_NEAR(f.value_of("get_mixer_config")["master_volume"].get<double>(), kept, 1e-6) << given;
        EXPECT_NEAR(f.stored_audio()["master_volume"].get<double>(), kept, 1e-6) << given;
    }
    EXPECT_EQ(f.stored_audio()["input_device_id"], "Mic");  // the whole record is written
}

// Levels set back to their default before the first load are saved over the stored ones.
TEST(SavedLevels, BackToTheDefaultBeforeTheFirstLoadIsSaved) {
    for (const char* command : {"set_master_volume", "set_mic_volume", "set_soundboard_volume", "set_monitoring_volume"}) {
        CommandFixture f;
        // The file must exist before the first command, which is what loads it. Memory still has
        // the default 1.0 while the file has 0.5, so a save that skipped levels equal to the value
        // in memory would leave 0.5 behind.
        f.write_file("settings.json", R"({"unapplied_master_forgotten":true,"app_settings":{"audio":{"input_device_id":"Mic",
            "master_volume":0.5,"mic_volume":0.5,"soundboard_volume":0.5,"monitoring_volume":0.5,"sample_rate":48000,
            "buffer_size":1024},"start_minimized":false,"auto_start_mixing":false}})");
        ASSERT_TRUE(f.call(command, R"({"volume":1.0})").ok) << command;
        auto audio = f.stored_audio();
        const std::string field = std::string(command).substr(4);  // "master_volume", ...
        EXPECT_EQ(audio[field], 1.0) << command;
        // The device id comes from the file alone. It survives because the new level is merged
        // into the loaded record; saving the defaults from memory would have wiped it.
        EXPECT_EQ(audio["input_device_id"], "Mic") << command;
        for (const char* other : {"master_volume", "mic_volume", "soundboard_volume", "monitoring_volume"})
            if (field != other) {
                // The other three levels must keep the file's 0.5 and not fall back to the default
                // 1.0. Since 0.5 is exact in binary, no tolerance is needed.
                EXPECT_EQ(audio[other], 0.5) << command << " " << other;
            }
    }
}

TEST(MixerConfig, MasterVolumeWithoutEngineOrStores) {
    {
        // With false as the second argument the fixture leaves the stores unready. The command
        // then fails, yet the new volume stays in the settings in memory.
        CommandFixture f({}, false);
        EXPECT_EQ(f.error_of("set_master_volume", R"({"volume":0.5})"), "The stores are not ready");
        EXPECT_EQ(f.state->settings.get().audio.master_volume, 0.5f);
    }
    CommandFixture f;
    // With the engine gone the send fails. The mixer configuration already holds 0.5 by then and
    // is not rolled back, whereas the save would come after the send and so does not happen.
    f.end_engine();
    EXPECT_EQ(f.error_of("set_master_volume", R"({"volume":0.5})"),
              std::string("Failed to set master volume: ") + kClosed);
    EXPECT_EQ(f.state->mixer_config.get().master_volume, 0.5f);
    EXPECT_TRUE(f.stored_audio().is_null());  // nothing saved
}

// ---- saved levels ----

TEST(SavedLevels, FiveCommandsInOrderWithTheMasterCapped) {
    // The levels all differ, so a value that ended up in the wrong command would show.
    tsn::records::AudioSettings s;
    s.mic_volume = 0.7f;
    s.master_volume = 1.4f;
    s.soundboard_volume = 0.2f;
    s.monitoring_volume = 2.5f;
    s.ducking_db = 12.0f;
    s.low_cut = true;
    s.voice_enhancement = tsn::records::VoiceEnhancement::Warm;
    auto commands = tsn::mixing::saved_level_commands(s);
    ASSERT_EQ(commands.size(), 5u);
    // std::get throws when the variant holds another type, so each of these lines checks the
    // position of a command as well as its value.
    EXPECT_EQ(std::get<EngineCommand::SetMicVolume>(commands[0].value).volume, 0.7f);
    EXPECT_EQ(std::get<EngineCommand::SetMasterVolume>(commands[1].value).volume, 1.0f);
    EXPECT_EQ(std::get<EngineCommand::SetSoundboardVolume>(commands[2].value).volume, 0.2f);  // the engine curves it
    EXPECT_EQ(std::get<EngineCommand::SetMonitoringVolume>(commands[3].value).volume, 2.5f);  // the engine clamps it
    const auto& fx = std::get<EngineCommand::SetVoiceEffects>(commands[4].value);
    EXPECT_EQ(fx.ducking_db, 12.0f);
    EXPECT_TRUE(fx.low_cut);
    // The engine command carries the enhancement as a number, and Warm is 2 there.
    EXPECT_EQ(fx.voice_enhancement, 2);
    // A master below the cap passes through unchanged, which shows that 1.4 became 1.0 through a
    // limit and not through a fixed value.
    s.master_volume = 0.3f;
    EXPECT_EQ(std::get<EngineCommand::SetMasterVolume>(tsn::mixing::saved_level_commands(s)[1].value).volume, 0.3f);
}

TEST(SavedLevels, PreviewGainsFollowTheCurveAndTheClamp) {
    struct Case {
        float soundboard, gain;
    };
    CommandFixture f;
    f.add_preview_engine();
    for (const Case c : {Case{0.2f, 0.4f}, Case{0.25f, 0.5f}, Case{0.5f, 0.70710677f}, Case{1.0f, 1.0f},
                         Case{1.5f, 1.5f}, Case{3.0f, 2.0f}}) {
        // Writes the settings directly instead of through the volume commands, so
        // "apply_saved_levels" is what carries the values to the preview. Both levels are set in
        // each round, so nothing depends on the round before.
        f.state->settings.write([&](tsn::records::AppSettings& s) {
            s.audio.soundboard_volume = c.soundboard;
            s.audio.monitoring_volume = 2.5f;
        });
        ASSERT_EQ(f.call("apply_saved_levels").json, "null");
        EXPECT_NEAR(f.preview_volumes().soundboard_gain.load(), c.gain, 1e-6) << c.soundboard;
        EXPECT_EQ(f.preview_volumes().monitoring_volume.load(), 2.0f);
    }
    EXPECT_FALSE(std::filesystem::exists(f.data / "settings.json"));  // nothing is saved
}

TEST(SavedLevels, ClosedEngineLeavesThePreviewAlone) {
    CommandFixture f;
    EXPECT_EQ(f.call("apply_saved_levels").json, "null");  // no preview engine yet
    f.add_preview_engine();
    // Applied, this level would give a gain of 0.4. A gain still at 1.0 after the error shows that
    // the preview is updated after the engine accepts the levels, not before.
    f.state->settings.write([](tsn::records::AppSettings& s) { s.audio.soundboard_volume = 0.2f; });
    f.end_engine();
    EXPECT_EQ(f.error_of("apply_saved_levels"), kClosed);
    EXPECT_EQ(f.preview_volumes().soundboard_gain.load(), 1.0f);
}

// ---- mixing ----

TEST(Mixing, SessionModeAfterTheCheck) {
    using N = NoiseSuppression;
    // The mode the check looked at, the mode it settled on, the mode in the settings when the
    // session begins, and the mode that must run.
    struct Case {
        N checked, decided, now, runs;
    };
    // The decision counts while the setting is still the one that was checked. If it changed
    // meanwhile, Strong runs as chosen, but Advanced, which has no verdict, gives way to Standard.
    for (const Case c : {Case{N::Maximum, N::Standard, N::Maximum, N::Standard},  // too heavy: fallback
                         Case{N::Maximum, N::Maximum, N::Maximum, N::Maximum},
                         Case{N::Maximum, N::Maximum, N::Advanced, N::Standard},  // changed to an unchecked model
                         Case{N::Maximum, N::Standard, N::Strong, N::Strong}, Case{N::Off, N::Off, N::Off, N::Off}})
        EXPECT_EQ(tsn::mixing::session_mode(c.checked, c.decided, c.now), c.runs);
}

TEST(Mixing, MonitoringDeviceDefaultsWhenUnsetOrEmpty) {
    tsn::records::AudioSettings s;
    EXPECT_EQ(tsn::mixing::monitoring_device_of(s), "default");
    // An empty string is a value to the optional, so it needs its own test besides the unset case.
    s.preview_device_id = "";
    EXPECT_EQ(tsn::mixing::monitoring_device_of(s), "default");
    s.preview_device_id = "Speakers";
    EXPECT_EQ(tsn::mixing::monitoring_device_of(s), "Speakers");
}

TEST(Mixing, StartNeedsBothDevicesAndStopAnswersNull) {
    CommandFixture f;
    // The input device is looked at before the output device, so with neither set the error names
    // the input.
    EXPECT_EQ(f.error_of("start_mixing"), "No input device selected");
    f.state->settings.write([](tsn::records::AppSettings& s) { s.audio.input_device_id = "Mic"; });
    EXPECT_EQ(f.error_of("start_mixing"), "No output device selected");
    // Stopping is not an error when nothing was started.
    EXPECT_EQ(f.call("stop_mixing").json, "null");
    EXPECT_FALSE(f.state->mixing.get());
    EXPECT_EQ(f.call("is_mixing").json, "false");
    EXPECT_EQ(f.call("set_spectrum_enabled", R"({"enabled":true})").json, "null");
    const Value status = f.value_of("get_audio_engine_status");
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["output"]["state"], "inactive");
}

// Every engine command of these areas once the engine thread has ended, each behind its own prefix.
TEST(Mixing, ClosedEngineTexts) {
    CommandFixture f;
    // Both devices are set so that "start_mixing" gets past its device checks and reaches the
    // closed engine; otherwise the device error would come first.
    f.state->settings.write([](tsn::records::AppSettings& s) {
        s.audio.input_device_id = "Mic";
        s.audio.output_device_id = "Cable";
    });
    f.end_engine();
    const std::string closed = kClosed;
    // Command, arguments and the whole error text. "set_spectrum_enabled" passes the engine's text
    // on without a prefix of its own.
    const std::vector<std::tuple<const char*, const char*, std::string>> cases{
        {"start_mixing", "{}", "Failed to start audio engine: " + closed},
        {"stop_mixing", "{}", "Failed to stop audio engine: " + closed},
        {"set_spectrum_enabled", R"({"enabled":false})", closed},
        {"stop_sound", R"({"id":"s1"})", "Failed to stop sound: " + closed},
        {"stop_all_sounds", "{}", "Failed to stop all sounds: " + closed},
        {"set_mic_volume", R"({"volume":1})", "Failed to set mic volume: " + closed},
        {"set_mic_muted", R"({"muted":true})", "Failed to set mic muted: " + closed},
        {"set_soundboard_volume", R"({"volume":1})", "Failed to set soundboard volume: " + closed},
        {"set_monitoring_volume", R"({"volume":1})", "Failed to set monitoring volume: " + closed},
        {"set_playing_sound_volume", R"({"id":"s1","volume":1})",
         "Failed to change the volume of the sound: " + closed},
    };
    for (const auto& [command, args, text] : cases) EXPECT_EQ(f.error_of(command, args), text) << command;
    EXPECT_EQ(
        f.call("set_voice_processing",
               R"({"processing":{"echo_cancellation":false,"low_cut":true,"voice_enhancement":null,"ducking_db":3}})")
            .json,
        "null");                                         // the engine is not needed for the stored part
    EXPECT_EQ(f.state->playback_generation.load(), 1u);  // moved even though the send failed
    // The store now holds an audio record that has the levels in it too, not just the four
    // voice-processing fields that were sent.
    EXPECT_TRUE(f.stored_audio().is_object());
    EXPECT_EQ(f.stored_audio()["mic_volume"], 1.0);
}

}  // namespace
}  // namespace commands_test
