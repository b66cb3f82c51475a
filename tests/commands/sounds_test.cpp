// The sound commands: playback on the simulated audio backend, the generation that "stop_all_sounds"
// moves, the level setters and what they save, and the sound file commands.
#include "command_fixture.hpp"

#include "application/sound/sound_cache.hpp"
#include "audio_host/host/com.hpp"
#include "platform/audio/sim/simulation.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <regex>
#include <sys/stat.h>
#include <thread>

namespace commands_test {
namespace {

namespace sim = tsn::platform::audio::sim;
using tsn::platform::audio::DataFlow;
using namespace std::chrono_literals;
using tsn::sound::testing::quoted;

// Decoding that waits at a gate while `hold` is set, and counts its decodes.
struct GatedDecoding {
    // Guards `hold` and `inside` once a decode may be running. `decodes` is atomic because the
    // tests read it without the lock.
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false;
    bool inside = false;
    std::atomic<int> decodes{0};

    // Wraps the default decoding: each decode is counted, reports itself inside, waits for the
    // gate and then does the real work. The lambda keeps a pointer to this object, so the gate
    // must outlive the cache that holds the decoding.
    tsn::sound::SoundDecoding decoding() {
        auto base = tsn::sound::default_sound_decoding();
        return {[this, base](const fs::path& p) {
                    ++decodes;
                    std::unique_lock lock(mu);
                    // Set and announced under the lock, before the wait gives the lock up, so a
                    // thread in `wait_inside` wakes exactly while the decode stands at the gate.
                    inside = true;
                    cv.notify_all();
                    cv.wait(lock, [this] { return !hold; });
                    inside = false;
                    // The real decode runs without the lock, so a slow one keeps neither the gate
                    // nor another decode waiting.
                    lock.unlock();
                    return base.decode(p);
                },
                base.estimate};
    }
    // Set `hold` before the play starts. With the gate open, `inside` goes back to false without
    // the lock being given up, and this wait could miss it and not return.
    void wait_inside() {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return inside; });
    }
    void release() {
        std::lock_guard lock(mu);
        hold = false;
        cv.notify_all();
    }
};

// Each test gets a simulated machine with two outputs and one microphone, a command fixture whose
// sound cache decodes through the gate, and a short clip. The tests go through the commands and
// then look at the replies, the live state, the stored settings or the recorded output.
class SoundCommands : public ::testing::Test {
protected:
    // One shared instance for the whole process, so devices left over from one test would show up
    // in the next. SetUp and TearDown both reset it.
    sim::Simulation& world = sim::Simulation::instance();
    GatedDecoding gate;
    std::string cable;
    // Optional so that SetUp can build it after the devices exist and TearDown can destroy it
    // before the simulation is reset.
    std::optional<CommandFixture> f;
    fs::path clip;  // 1 s of a 440 Hz sine, stereo 48000 Hz

    void SetUp() override {
        world.reset();
        tsn::audio_host::ensure_com();
        world.add_device({.name = "Speakers", .flow = DataFlow::Render});
        // The id is kept because recording is switched on and read back by device id.
        cable = world.add_device({.name = "CABLE Input", .flow = DataFlow::Render});
        world.add_device({.name = "Mic", .flow = DataFlow::Capture});
        world.run_realtime(true);
        tsn::engine::AppStateOptions options;
        options.sound_cache =
            std::make_shared<tsn::sound::SoundCache>(tsn::sound::SoundCache::kDefaultCapacitySamples, gate.decoding());
        f.emplace(std::move(options));
        clip = f->home.path() / "clip.wav";
        // 48000 frames at 48000 Hz make the one second that the duration check and the playing
        // list rely on.
        tsn::sound::testing::write_float_wav(clip, 2, 48000, tsn::sound::testing::sine(440, 0.5, 48000, 48000));
    }
    void TearDown() override {
        // The fixture goes first: its state may still hold engines that run on the simulated
        // devices, which must not be reset under them.
        f.reset();
        world.run_realtime(false);
        world.reset();
    }

    // The path goes through `dump` to be escaped for JSON. The id is pasted in as it is, so it
    // must not contain quotes or backslashes.
    std::string play_args(const std::string& id, const fs::path& path) {
        return R"({"id":")" + id + R"(","path":)" + Value(path.string()).dump() + "}";
    }
    // The command takes no arguments here, so the devices have to be in the live settings before
    // the call. A failed ASSERT leaves this helper but not the test that called it.
    void start_mixing() {
        f->state->settings.write([](tsn::records::AppSettings& s) {
            s.audio.input_device_id = "Mic";
            s.audio.output_device_id = "CABLE Input";
            s.audio.preview_device_id = "Speakers";
        });
        const Value status = f->value_of("start_mixing");
        ASSERT_EQ(status["output"]["state"], "active") << status.dump();
        EXPECT_TRUE(f->state->mixing.get());
        EXPECT_EQ(f->call("is_mixing").json, "true");
    }
    // Largest absolute sample recorded so far, 0 when nothing has been recorded.
    double recorded_peak() {
        double peak = 0;
        for (double s : world.recorded_output(cable)) peak = std::max(peak, std::abs(s));
        return peak;
    }
};

TEST_F(SoundCommands, PlayReachesTheCableOnceMixing) {
    // Without an engine the play fails, but only after the decode, which is why the counter below
    // already stands at 1.
    EXPECT_EQ(f->error_of("play_sound", play_args("s1", clip)), "The output device is not available");
    EXPECT_EQ(gate.decodes.load(), 1);  // decoded and kept for the next play
    start_mixing();
    // Recording must be on before the play, or the start of the sound would be missed.
    world.record_output(cable, true);
    EXPECT_EQ(f->call("play_sound", play_args("s1", clip)).json, "true");
    EXPECT_EQ(gate.decodes.load(), 1);
    // Sound reaches the output on other threads, so the test polls for up to 5 s and ends the wait
    // as soon as the peak passes 0.05.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (recorded_peak() < 0.05 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_GT(recorded_peak(), 0.05);
    // Stopping an id that is not playing is no error, so a stop that comes after the sound has
    // ended is harmless.
    EXPECT_EQ(f->call("stop_sound", R"({"id":"not-playing"})").json, "null");
    EXPECT_EQ(f->call("stop_mixing").json, "null");
    EXPECT_FALSE(f->state->mixing.get());
}

// What a page that comes back (its web process ended) asks: the sounds still playing, how far.
TEST_F(SoundCommands, ListsTheSoundsStillPlaying) {
    EXPECT_EQ(f->call("get_playing_sounds").json, "[]");
    start_mixing();
    const fs::path long_clip = f->home.path() / "long.wav";  // long enough to outlast a loaded machine
    // 20 * 48000 frames last 20 s, against 1 s for the other clip. The difference lets the test
    // see b end while a still plays.
    tsn::sound::testing::write_float_wav(long_clip, 2, 48000, tsn::sound::testing::sine(440, 0.5, 48000, 20 * 48000));
    // The generation is chosen by the caller and handed back in the list, so a page can match a
    // playing sound to the play it asked for.
    EXPECT_EQ(f->call("play_sound", R"({"id":"a","generation":7,"path":)" + Value(long_clip.string()).dump() + "}").json, "true");
    EXPECT_EQ(f->call("play_sound", R"({"id":"b","generation":8,"path":)" + Value(clip.string()).dump() + "}").json, "true");
    Value list;
    const auto until = std::chrono::steady_clock::now() + 5s;
    // A sound may be listed before its first block is mixed, with 0 ms elapsed. The loop asks
    // again until a has moved on, and also ends when the list no longer has two entries or the 5 s
    // are over.
    do {
        list = f->value_of("get_playing_sounds");
    } while (list.size() == 2 && list[0]["elapsedMs"].get<double>() <= 0 && std::chrono::steady_clock::now() < until);
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[0]["id"], "a");
    EXPECT_EQ(list[0]["generation"], 7);
    EXPECT_EQ(list[1]["generation"], 8);
    EXPECT_GT(list[0]["elapsedMs"].get<double>(), 0);
    // Milliseconds and not frames: a count of frames at 48000 Hz would pass 1000 after about 21
    // ms.
    EXPECT_LT(list[0]["elapsedMs"].get<double>(), 1000);
    // One that ended is gone; a stopped one fading out is no longer playing.
    while (f->value_of("get_playing_sounds").size() > 1 && std::chrono::steady_clock::now() < until + 10s)
        std::this_thread::sleep_for(20ms);
    // b has played its one second and dropped out by itself, and no stop was sent for it.
    list = f->value_of("get_playing_sounds");
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["id"], "a");
    EXPECT_EQ(f->call("stop_sound", R"({"id":"a"})").json, "null");
    EXPECT_EQ(f->call("get_playing_sounds").json, "[]");
}

// A stop that arrives while a sound is still being decoded must win over the play. The gate holds
// the decode open so that both stops are sure to fall inside it.
TEST_F(SoundCommands, StopAllDuringTheDecodeDropsTheSound) {
    gate.hold = true;
    std::promise<tsn::lib::Reply> answered;
    std::thread play([&] { answered.set_value(f->call("play_sound", play_args("s1", clip))); });
    // Without this wait the stops could run before the play has noted the current generation, and
    // the sound would then count as newer than they are.
    gate.wait_inside();
    EXPECT_EQ(f->call("stop_all_sounds").json, "null");
    EXPECT_EQ(f->call("stop_all_sounds").json, "null");
    // Each stop moves the generation by one, even with nothing playing, so two stops make 2. The
    // play compares the value it started with to this one.
    EXPECT_EQ(f->state->playback_generation.load(), 2u);
    gate.release();
    play.join();
    // No device is mixing here, yet the answer is false and not the missing device error: the
    // changed generation is looked at first.
    EXPECT_EQ(answered.get_future().get().json, "false");
    // The next play finds the sound decoded.
    start_mixing();
    // The dropped play still left its decoded samples in the cache, so the count stays at 1.
    EXPECT_EQ(f->call("play_sound", play_args("s1", clip)).json, "true");
    EXPECT_EQ(gate.decodes.load(), 1);
}

// A stop that comes after the decode but while the play waits for the engine slot still drops it.
TEST_F(SoundCommands, StopAllWhileThePlayWaitsForTheEngine) {
    start_mixing();
    // This play fills the cache, so the later one passes its decode at once and the time it spends
    // waiting is spent on the engine slot.
    ASSERT_EQ(f->call("play_sound", play_args("s0", clip)).json, "true");  // cached from now on
    std::promise<void> held, go;
    // Takes the engine slot and keeps it until `go` is set. `held` tells the test that the slot is
    // really taken before the second play starts.
    std::thread holder([&] {
        f->state->audio_engine.with([&](auto&) {
            held.set_value();
            go.get_future().wait();
        });
    });
    held.get_future().wait();
    std::promise<tsn::lib::Reply> answered;
    std::thread play([&] { answered.set_value(f->call("play_sound", play_args("s1", clip))); });
    std::this_thread::sleep_for(300ms);          // the play is past its decode and waits for the slot
    // The counter is moved by hand because the command itself would go on to wait for the slot
    // that `holder` keeps.
    f->state->playback_generation.fetch_add(1);  // what "stop_all_sounds" does before it takes the slot
    // `go` has to be set before the joins: the holder waits for it, and the play waits for the
    // holder.
    go.set_value();
    holder.join();
    play.join();
    EXPECT_EQ(answered.get_future().get().json, "false");
}

TEST_F(SoundCommands, PlayErrors) {
    const fs::path missing = f->home.path() / "missing.wav";
    // `rfind(prefix, 0) == 0` checks that the text starts with the prefix, which leaves the rest
    // of the message free to vary.
    EXPECT_EQ(f->error_of("play_sound", play_args("s1", missing)).rfind("Failed to open file: ", 0), 0u);
    const fs::path text = f->home.path() / "text.mp3";
    // The file opens and has a sound's extension, so the failure has to come from its content,
    // with the decode message and not the open one.
    tsn::sound::testing::write_text(text, "not audio at all");
    EXPECT_EQ(f->error_of("play_sound", play_args("s1", text)).rfind("Failed to decode audio file: ", 0), 0u);
    // The generation is unsigned, so -1 is refused while the arguments are read, before the path
    // is tried.
    EXPECT_EQ(
        f->error_of("play_sound", R"({"id":"s1","path":"x","generation":-1})").rfind("invalid args `generation`", 0),
        0u);
    EXPECT_EQ(f->call("preload_sounds", R"({"paths":[]})").json, "null");
}

TEST_F(SoundCommands, LevelSettersClampSaveAndReachThePreview) {
    f->add_preview_engine();
    struct Case {
        const char* command;
        const char* arg;
        const char* field;
        double stored;
    };
    // Levels are clamped to the range from 0 to 2 before they are saved: 3.5 becomes 2, -1 becomes
    // 0, and 1.5 lies inside and stays.
    for (const Case c :
         {Case{"set_mic_volume", "3.5", "mic_volume", 2.0}, Case{"set_mic_volume", "-1", "mic_volume", 0.0},
          Case{"set_soundboard_volume", "1.5", "soundboard_volume", 1.5},
          Case{"set_monitoring_volume", "3", "monitoring_volume", 2.0},
          Case{"set_monitoring_volume", "-1", "monitoring_volume", 0.0}}) {
        ASSERT_EQ(f->call(c.command, std::string(R"({"volume":)") + c.arg + "}").json, "null") << c.command;
        EXPECT_EQ(f->stored_audio()[c.field].get<double>(), c.stored) << c.command << " " << c.arg;
    }
    // The last case set monitoring to -1, so the preview engine must hold the clamped 0 and not
    // the raw argument.
    EXPECT_EQ(f->preview_volumes().monitoring_volume.load(), 0.0f);
    // The soundboard gain is not the volume itself: 0.2 is doubled to 0.4, 0.49 gives its square
    // root 0.7, and 1.5 passes through unchanged.
    for (const auto& [volume, gain] : std::vector<std::pair<float, float>>{{0.2f, 0.4f}, {0.49f, 0.7f}, {1.5f, 1.5f}}) {
        ASSERT_EQ(f->call("set_soundboard_volume", R"({"volume":)" + tsn::json::f32_text(volume) + "}").json, "null");
        EXPECT_NEAR(f->preview_volumes().soundboard_gain.load(), gain, 1e-6) << volume;
    }

    // Muting is live state. The whole stored settings object is compared, so any field written by
    // the mute command would show up.
    const std::string before = f->stored("settings.json", "app_settings").dump();
    EXPECT_EQ(f->call("set_mic_muted", R"({"muted":true})").json, "null");
    EXPECT_EQ(f->stored("settings.json", "app_settings").dump(), before);
    // An id that is not playing is accepted without an error, and its 2.5 must not land on the
    // preview.
    EXPECT_EQ(f->call("set_playing_sound_volume", R"({"id":"nobody","volume":2.5})").json, "null");
    EXPECT_EQ(f->preview_volumes().preview_volume.load(), 1.0f);  // another pad's preview is left alone
}

TEST_F(SoundCommands, FailedSaveAnswersTheStoreTextAlone) {
    // With settings.json unreadable the save fails, and the reply must be exactly the store's
    // text, with nothing put in front of it.
    f->write_file("settings.json", "{ not json");
    EXPECT_EQ(f->error_of("set_mic_volume", R"({"volume":0.5})"), "store_damaged: settings.json");
    EXPECT_EQ(f->error_of("set_soundboard_volume", R"({"volume":0.5})"), "store_damaged: settings.json");
    // The level is applied before the save is tried and is not rolled back when the save fails.
    EXPECT_EQ(f->state->settings.get().audio.mic_volume, 0.5f);  // the live value stays
}

// The engine and the preview engine take the level even when it cannot be saved yet.
TEST(LevelSetters, BeforeTheStoresAreReadyTheLiveLevelsStillChange) {
    CommandFixture f({}, false);
    f.add_preview_engine();
    // All three commands report the failed save, and the checks below show that each level was
    // applied all the same.
    for (const char* command : {"set_mic_volume", "set_soundboard_volume", "set_monitoring_volume"})
        EXPECT_EQ(f.error_of(command, R"({"volume":0.25})"), "The stores are not ready") << command;
    const auto audio = f.state->settings.get().audio;
    EXPECT_EQ(audio.mic_volume, 0.25f);
    EXPECT_EQ(audio.soundboard_volume, 0.25f);
    EXPECT_EQ(audio.monitoring_volume, 0.25f);
    // 0.25 becomes a gain of 0.5 by the soundboard curve, while monitoring is passed on as it is.
    EXPECT_FLOAT_EQ(f.preview_volumes().soundboard_gain.load(), 0.5f);
    EXPECT_FLOAT_EQ(f.preview_volumes().monitoring_volume.load(), 0.25f);
}

// ---- sound files ----

TEST_F(SoundCommands, DescribeFilesAndBatches) {
    const std::string args = R"({"path":)" + Value(clip.string()).dump() + "}";
    const Value first = f->value_of("load_sound_file", args);
    EXPECT_EQ(first["name"], "clip");
    EXPECT_EQ(first["path"], clip.string());
    EXPECT_NEAR(first["duration"].get<double>(), 1.0, 1e-9);
    EXPECT_EQ(first["sample_rate"], 48000);
    EXPECT_EQ(first["channels"], 2);
    // The id is made anew for each load and does not depend on the file, so loading the same clip
    // twice must give two different ids.
    EXPECT_TRUE(std::regex_match(first["id"].get<std::string>(), std::regex("sound_[0-9a-f]{8}")));
    EXPECT_NE(f->value_of("load_sound_file", args)["id"], first["id"]);
    const fs::path missing = f->home.path() / "gone.wav";
    EXPECT_EQ(f->error_of("load_sound_file", R"({"path":)" + Value(missing.string()).dump() + "}"),
              "File not found: " + missing.string());

    const fs::path text = f->home.path() / "notes.mp3";
    tsn::sound::testing::write_text(text, "plain text");
    const std::string paths = Value(std::vector<std::string>{clip.string(), text.string()}).dump();
    const Value loaded = f->value_of("load_multiple_sound_files", R"({"paths":)" + paths + "}");
    // A batch answers with one entry per path, in the order of the paths. Each is an `Ok` or an
    // `Err`, so the text file fails alone and the clip before it is still loaded.
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0]["Ok"]["name"], "clip");
    EXPECT_EQ(loaded[1]["Err"].get<std::string>().rfind("Failed to decode audio file: ", 0), 0u);
    const Value hashed = f->value_of("import_multiple_sounds_with_hash", R"({"paths":)" + paths + "}");
    // 64 hex digits are the 32 bytes of a SHA-256 digest.
    EXPECT_EQ(hashed[0]["Ok"]["hash"].get<std::string>().size(), 64u);
    EXPECT_TRUE(hashed[1].contains("Err"));
    EXPECT_EQ(f->value_of("load_multiple_sound_files", R"({"paths":[]})"), Value::array());

    const fs::path empty = f->home.path() / "empty";
    tsn::sound::testing::write_text(empty, "");
    EXPECT_EQ(f->value_of("hash_file", R"({"path":)" + Value(empty.string()).dump() + "}"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(f->error_of("hash_file", R"({"path":)" + Value(missing.string()).dump() + "}")
                  .rfind("Failed to read file: ", 0),
              0u);
}

// A FIFO once left every one of these without an answer, and /dev/zero was read until memory ran out.
TEST_F(SoundCommands, FileCommandsRefuseWhatIsNotARegularFile) {
    const fs::path fifo = f->home.path() / "f.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path zero = f->home.path() / "zero.wav";
    // The link itself is no device, so the check has to follow it to what it points at.
    fs::create_symlink("/dev/zero", zero);
    // A directory with a sound's extension, which shows that the name alone does not let a path
    // through.
    const fs::path folder = f->home.path() / "folder.wav";
    fs::create_directories(folder);
    const struct {
        fs::path path;
        std::string why;
    } files[] = {{fifo, "Not a regular file"}, {zero, "Not a regular file"}, {folder, "Is a directory"}};
    for (const auto& file : files) {
        const std::string path = Value(file.path.string()).dump();
        for (const char* command : {"load_sound_file", "hash_file", "import_sound_with_hash", "import_and_normalize_sound"}) {
            // The commands word their errors differently around the reason, so the test searches
            // for the reason and does not compare the whole text.
            const std::string error = f->error_of(command, R"({"path":)" + path + "}");
            EXPECT_NE(error.find(file.why), std::string::npos) << command << " " << file.path << ": " << error;
        }
        const std::string error = f->error_of("play_sound", play_args("s1", file.path));
        EXPECT_NE(error.find(file.why), std::string::npos) << file.path << ": " << error;
        // The batch command itself succeeds, and the refusal sits in the entry of that path.
        const Value batch = f->value_of("load_multiple_sound_files", R"({"paths":[)" + path + "]}");
        EXPECT_NE(batch[0]["Err"].get<std::string>().find(file.why), std::string::npos) << batch.dump();
    }
}

TEST_F(SoundCommands, ImportNormalisesIntoTheSoundsFolderByHash) {
    const fs::path mp3 = f->home.path() / "beep.mp3";
    // Needs ffmpeg on the machine. It makes a real mp3, so the import has to convert the format
    // and not just copy a wav.
    tsn::sound::testing::run("ffmpeg -loglevel error -f lavfi -i sine=frequency=600:duration=1 -ac 2 -y " +
                             quoted(mp3));
    const std::string args = R"({"path":)" + Value(mp3.string()).dump() + "}";
    const Value a = f->value_of("import_and_normalize_sound", args);
    // A second import of the same file gives the same answer as the first, with the same hash and
    // so the same target path.
    const Value b = f->value_of("import_and_normalize_sound", args);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a["name"], "beep");
    EXPECT_EQ(a["path"], (f->data / "sounds" / (a["hash"].get<std::string>() + ".wav")).string());
    EXPECT_TRUE(fs::exists(a["path"].get<std::string>()));
    EXPECT_EQ(f->value_of("get_sounds_dir"), (f->data / "sounds").string());
}

TEST_F(SoundCommands, MigrationWritesOnceIntoTheSoundsFolder) {
    // Returns the whole reply and not just a value, because the calls below look at successes and
    // at failures.
    auto migrate = [&](const fs::path& original, const std::string& id) {
        return f->call("migrate_sound_to_normalized", R"({"originalPath":)" + Value(original.string()).dump() +
                                                          R"(,"soundId":)" + Value(id).dump() + "}");
    };
    const fs::path target = f->data / "sounds" / "old1.wav";
    EXPECT_EQ(migrate(clip, "old1").json, Value(target.string()).dump());
    EXPECT_TRUE(fs::exists(target));
    // With the original gone, a second migration of old1 can only succeed because its target is
    // already there.
    fs::remove(clip);
    EXPECT_EQ(migrate(clip, "old1").json, Value(target.string()).dump());     // the original is not looked at
    // The id plays no part here: a path inside the sounds folder is answered as it stands, and not
    // as other.wav.
    EXPECT_EQ(migrate(target, "other").json, Value(target.string()).dump());  // already in the folder
    EXPECT_EQ(Value::parse(migrate(clip, "old2").json), "Original file not found: " + clip.string());
    // Ids that carry path characters. An id becomes a file name in the sounds folder, and "../x"
    // joined to it would come out as x.wav one level up, in the data folder.
    for (const char* bad : {"../x", "a\\b", "c:d"}) EXPECT_FALSE(migrate(clip, bad).ok) << bad;
    EXPECT_FALSE(fs::exists(f->data / "x.wav"));
}

}  // namespace
}  // namespace commands_test
