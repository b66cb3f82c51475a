/*
 * Runs the settings commands through the dispatch harness and compares three places that may
 * differ: the reply, the settings held in memory and settings.json on disk. A fixture gives each
 * test a fresh engine state and a folder of its own. Tests that need an existing record write the
 * file before the first command. They cover the one-time master volume reset, changes made before
 * the first load, saving when the engine or the stores are missing, and two setters running at
 * once.
 */
#include "application/settings/commands.hpp"

#include "application/stores/durable_store.hpp"
#include "application/engine/state.hpp"
#include "dispatch/harness.hpp"
#include "records/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using tsn::json::Value;

namespace {

// Owns the folder, the harness and the engine state for one test. The state is shared with the
// harness, so a test can look at the mixer directly after a command. With stores set to false no
// store registry is managed, and commands that need one must fail.
struct Fixture {
    fs::path dir;
    tsn::test::DispatchHarness h;
    std::shared_ptr<tsn::engine::AppState> state = tsn::engine::AppState::create();

    explicit Fixture(const std::string& name, bool stores = true) {
        dir = fs::temp_directory_path() / ("tsn-settings-" + name + "-" + std::to_string(getpid()));
        // Clears what an aborted run with the same process id may have left, so that a test of a
        // fresh install really starts without a file.
        fs::remove_all(dir);
        fs::create_directories(dir);
        h.states.manage(state);
        if (stores) h.states.manage(std::make_shared<tsn::stores::StoreRegistry>(dir));
        tsn::settings::register_settings_commands(h.registry());
    }
    ~Fixture() { fs::remove_all(dir); }

    // Reads from disk and not through the store, so it shows what was really saved. A missing file
    // gives an empty string.
    std::string file() const {
        std::ifstream f(dir / "settings.json");
        return std::string((std::istreambuf_iterator<char>(f)), {});
    }
    Value stored() const { return Value::parse(file()); }
    // Tests call this before their first command, so the store finds the text when it is first
    // read. The temporary stream has closed by the time the function returns.
    void write(const std::string& text) const { std::ofstream(dir / "settings.json") << text; }
};

TEST(LoadSettings, FreshInstallAnswersDefaultsAndMarksTheReset) {
    Fixture f("fresh");
    const auto reply = f.h.call("load_settings");
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(reply.json, tsn::records::to_text(tsn::records::AppSettingsDto{}));
    // Only the marker is written. The defaults are answered but not stored as a record.
    EXPECT_EQ(f.file(), "{\n  \"unapplied_master_forgotten\": true\n}");
    const std::string before = f.file();
    EXPECT_TRUE(f.h.call("load_settings").ok);
    // The marker now exists, so a second load has nothing to change.
    EXPECT_EQ(f.file(), before);
}

// Without the marker a load turns the stored 0.4 into 1.0 in the reply, the file and the mixer,
// and then sets the marker. With the marker present the stored volume is kept.
TEST(LoadSettings, MasterVolumeIsResetOnce) {
    Fixture f("reset");
    tsn::records::AppSettingsDto saved;
    saved.audio.master_volume = 0.4f;
    saved.audio.input_device_id = "Mic";
    Value doc = Value::object();
    doc["app_settings"] = tsn::records::to_value(saved);
    f.write(doc.dump());
    auto first = Value::parse(f.h.call("load_settings").json);
    EXPECT_EQ(first["audio"]["master_volume"], 1.0);
    EXPECT_EQ(f.stored()["app_settings"]["audio"]["master_volume"], 1.0);
    EXPECT_EQ(f.stored()["unapplied_master_forgotten"], true);
    EXPECT_EQ(f.state->mixer_config.get().master_volume, 1.0f);

    // From now on the stored value stands, and an explicit false also counts as done.
    auto store = tsn::stores::get_store(*f.h.states.get<tsn::stores::StoreRegistry>(), "settings.json");
    Value audio_settings = f.stored()["app_settings"];
    // 0.25 has an exact binary form, so it passes through the float field unchanged and can be
    // compared with plain equality.
    audio_settings["audio"]["master_volume"] = 0.25;
    ASSERT_FALSE(tsn::stores::save_store(*store, "app_settings", audio_settings));
    // It is the presence of the key that counts, not its value: were false read as "not done", the
    // volume would go back to 1.0.
    ASSERT_FALSE(tsn::stores::save_store(*store, "unapplied_master_forgotten", false));
    auto second = Value::parse(f.h.call("load_settings").json);
    EXPECT_EQ(second["audio"]["master_volume"], 0.25);
}

// The record says "strong" while its switch is off. Loading answers "strong", but the settings in
// memory hold "off", the mode in force.
TEST(LoadSettings, StoredModeIsAnsweredAsStoredButSavedAsInForce) {
    Fixture f("modes");
    f.write(R"({"unapplied_master_forgotten":true,"app_settings":{"audio":{"master_volume":1,"sample_rate":48000,
        "buffer_size":1024,"noise_suppression_enabled":false,"noise_suppression":"strong"},
        "start_minimized":false,"auto_start_mixing":false}})");
    EXPECT_EQ(Value::parse(f.h.call("load_settings").json)["audio"]["noise_suppression"], "strong");
    EXPECT_EQ(Value::parse(f.h.call("get_settings").json)["audio"]["noise_suppression"], "off");
    // Any setter saves the whole record from memory, so changing the device also replaces the
    // stored "strong" with "off".
    ASSERT_TRUE(f.h.call("set_input_device", R"({"deviceId":null})").ok);
    EXPECT_EQ(f.stored()["app_settings"]["audio"]["noise_suppression"], "off");
    EXPECT_TRUE(f.stored()["app_settings"]["audio"]["input_device_id"].is_null());
}

TEST(LoadSettings, UnreadableRecordAnswersTheReaderText) {
    Fixture f("text");
    f.write(R"({"app_settings":"not a record"})");
    EXPECT_EQ(f.h.error_of("load_settings"), "invalid type: string \"not a record\", expected struct AppSettingsDto");
    // The marker is missing here too, yet the volume reset must not replace a record that could
    // not be read.
    EXPECT_EQ(f.stored()["app_settings"], "not a record");
}

// The record is stored as given; the mixer keeps its master volume until the mixing commands set it.
TEST(SaveSettings, ReplacesTheRecordButNotTheMixer) {
    Fixture f("save");
    tsn::records::AppSettingsDto next;
    next.audio.master_volume = 0.5f;
    next.audio.noise_suppression_enabled = false;
    // A mode with its switch off makes the two copies differ: the file keeps "strong", memory
    // holds "off".
    next.audio.noise_suppression = tsn::records::NoiseSuppression::Strong;
    next.auto_start_mixing = true;
    ASSERT_TRUE(f.h.call("save_settings", R"({"settings":)" + tsn::records::to_text(next) + "}").ok);
    const Value stored = f.stored()["app_settings"];
    EXPECT_EQ(stored["audio"]["master_volume"], 0.5);
    EXPECT_EQ(stored["audio"]["noise_suppression"], "strong");
    EXPECT_EQ(stored["auto_start_mixing"], true);
    const Value memory = Value::parse(f.h.call("get_settings").json);
    EXPECT_EQ(memory["audio"]["master_volume"], 0.5);
    EXPECT_EQ(memory["audio"]["noise_suppression"], "off");
    // The settings now say 0.5 while the mixer still has the 1.0 it started with.
    EXPECT_EQ(f.state->mixer_config.get().master_volume, 1.0f);
}

TEST(SettingsSetters, StoreFollowsEveryChange) {
    Fixture f("setters");
    ASSERT_TRUE(f.h.call("set_output_device", R"({"deviceId":"CABLE Input"})").ok);
    // An empty device id is a value of its own and must be stored as "", not turned into null.
    ASSERT_TRUE(f.h.call("set_preview_device", R"({"deviceId":""})").ok);
    ASSERT_TRUE(f.h.call("set_mic_monitoring", R"({"enabled":true})").ok);
    const Value audio = f.stored()["app_settings"]["audio"];
    EXPECT_EQ(audio["output_device_id"], "CABLE Input");
    EXPECT_EQ(audio["preview_device_id"], "");
    EXPECT_EQ(audio["mic_monitoring"], true);
    // Numbers are not converted to booleans; the error names both the argument and the command.
    EXPECT_EQ(f.h.error_of("set_mic_monitoring", R"({"enabled":1})"),
              "invalid args `enabled` for command `set_mic_monitoring`: invalid type: integer `1`, expected a boolean");
}

// A change before anything has loaded the settings goes over the stored record, not over defaults.
TEST(SettingsSetters, AChangeBeforeTheFirstLoadKeepsTheStoredRecord) {
    Fixture f("unloaded");
    f.write(R"({"unapplied_master_forgotten":true,"app_settings":{"audio":{"master_volume":0.5,"sample_rate":48000,
        "buffer_size":1024,"input_device_id":"Mic","mic_volume":0.75},"start_minimized":true,"auto_start_mixing":false}})");
    // Puts a change into memory without a command, so nothing is saved yet. The setter below has
    // to combine three sources: the stored record, this change and its own device id.
    f.state->settings.write([](tsn::records::AppSettings& s) { s.audio.mic_monitoring = true; });
    ASSERT_TRUE(f.h.call("set_output_device", R"({"deviceId":"CABLE Input"})").ok);
    // File and memory must agree after the merge, so both go through the same checks.
    for (const Value& settings : {f.stored()["app_settings"], Value::parse(f.h.call("get_settings").json)}) {
        const Value& audio = settings["audio"];
        EXPECT_EQ(audio["input_device_id"], "Mic");
        EXPECT_EQ(audio["output_device_id"], "CABLE Input");
        EXPECT_EQ(audio["master_volume"], 0.5);
        EXPECT_EQ(audio["mic_volume"], 0.75);
        EXPECT_EQ(audio["mic_monitoring"], true);
        EXPECT_EQ(settings["start_minimized"], true);
    }
    // Taken from the store once: later changes save what is in memory.
    ASSERT_TRUE(f.h.call("set_input_device", R"({"deviceId":null})").ok);
    // Null is also the default for this field. Merging with the store again could mistake it for
    // "not changed" and bring "Mic" back.
    EXPECT_TRUE(f.stored()["app_settings"]["audio"]["input_device_id"].is_null());
}

// A setter back to a default value before the first load saves that value over the stored one.
TEST(SettingsSetters, BackToADefaultBeforeTheFirstLoadIsSaved) {
    // Each command sets a field to its default while the file holds something else. Comparing
    // memory with the defaults would show no change, so the setter's own field has to win over the
    // stored one explicitly.
    struct Case {
        const char* command;
        const char* args;
        const char* field;
        Value saved;
    };
    const Case cases[] = {
        {"set_input_device", R"({"deviceId":null})", "input_device_id", Value()},
        {"set_output_device", R"({"deviceId":null})", "output_device_id", Value()},
        {"set_preview_device", R"({"deviceId":null})", "preview_device_id", Value()},
        {"set_mic_monitoring", R"({"enabled":false})", "mic_monitoring", Value(false)},
    };
    for (const auto& c : cases) {
        // The stored record is taken over once per engine state, so each case needs a new fixture;
        // the field name gives it a separate folder.
        Fixture f(std::string("default-") + c.field);
        f.write(R"({"unapplied_master_forgotten":true,"app_settings":{"audio":{"input_device_id":"Mic",
            "output_device_id":"CABLE Input","preview_device_id":"Speakers","mic_monitoring":true,"master_volume":0.5,
            "sample_rate":48000,"buffer_size":1024},"start_minimized":true,"auto_start_mixing":false}})");
        ASSERT_TRUE(f.h.call(c.command, c.args).ok) << c.command;
        Value audio = f.stored()["app_settings"]["audio"];
        EXPECT_EQ(audio[c.field], c.saved) << c.command;
        EXPECT_EQ(audio["master_volume"], 0.5) << c.command;  // the rest stays as stored
        EXPECT_EQ(f.stored()["app_settings"]["start_minimized"], true) << c.command;
        EXPECT_EQ(Value::parse(f.h.call("get_settings").json)["audio"][c.field], c.saved) << c.command;
    }
}

// The change stays in memory and nothing is written when the engine or the stores are missing.
TEST(SettingsSetters, EngineGoneOrNoStores) {
    const std::string closed = "Failed to send command: sending on a disconnected channel";
    {
        Fixture f("closed");
        // The state stays managed but its engine no longer takes commands, so the setters reach
        // the engine and fail there.
        f.state->audio_engine.with([](std::optional<tsn::engine::AudioEngineHandle>& e) { e->shutdown(); });
        EXPECT_EQ(f.h.error_of("set_mic_monitoring", R"({"enabled":true})"), "Failed to set mic monitoring: " + closed);
        EXPECT_EQ(f.h.error_of("set_preview_device", R"({"deviceId":"Speakers"})"),
                  "Failed to set the monitoring device: " + closed);
        const Value memory = Value::parse(f.h.call("get_settings").json)["audio"];
        EXPECT_EQ(memory["mic_monitoring"], true);
        EXPECT_EQ(memory["preview_device_id"], "Speakers");
        // The engine's refusal comes before the save, so not even an empty file may appear.
        EXPECT_FALSE(fs::exists(f.dir / "settings.json"));
    }
    Fixture f("nostores", false);
    tsn::records::AppSettingsDto replacement;
    replacement.start_minimized = true;
    // The order matters: the setter leaves "Mic" in memory, then save_settings replaces it with a
    // record that has no input device. The null found afterwards proves that the failed save still
    // reached memory.
    for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
             {"load_settings", "{}"},
             {"set_input_device", R"({"deviceId":"Mic"})"},
             {"save_settings", R"({"settings":)" + tsn::records::to_text(replacement) + "}"}})
        EXPECT_EQ(f.h.error_of(command, args), "The stores are not ready") << command;
    const Value memory = Value::parse(f.h.call("get_settings").json);
    EXPECT_EQ(memory["audio"]["input_device_id"], Value());  // replaced by the saved record
    EXPECT_EQ(memory["start_minimized"], true);
}

// Two setters of different fields start together, round after round: after each round the store
// holds both changes. An older copy saved last would lose one of them.
TEST(SettingsSetters, ConcurrentSavesNeverWriteAnOlderCopyLast) {
    Fixture f("race");
    for (int round = 0; round < 150; ++round) {
        // A new counter for each round; both threads must arrive before either sends its command,
        // which makes the two saves overlap as much as possible.
        std::atomic<int> ready{0};
        auto run = [&](const char* command, const std::string& id) {
            ++ready;
            while (ready.load() < 2) {
            }
            f.h.call(command, R"({"deviceId":")" + id + R"("})");
        };
        const std::string n = std::to_string(round);
        std::thread a(run, "set_input_device", "in-" + n);
        std::thread b(run, "set_output_device", "out-" + n);
        // Both threads must be joined before the assertions: a failing ASSERT returns from the
        // test, and destroying a running thread would end the process.
        a.join();
        b.join();
        const Value audio = f.stored()["app_settings"]["audio"];
        // The ids carry the round number, so a lost change shows up as the previous round's value,
        // such as "in-6" in round 7.
        ASSERT_EQ(audio["input_device_id"], "in-" + n) << "round " << round;
        ASSERT_EQ(audio["output_device_id"], "out-" + n) << "round " << round;
    }
}

}  // namespace
