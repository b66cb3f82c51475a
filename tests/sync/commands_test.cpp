/*
 * Exercises the sync commands and the runtime behind them over real files in a temporary data
 * folder, with a scripted session in place of a login and a cloud client that is refused or faked.
 * A fixture builds the stores, starts the runtime and registers the commands; tests then go in
 * through the dispatcher or straight to the runtime, and check replies, emitted events and the
 * files left behind. Files that a start must find are written by a callback that runs before the
 * stores exist. The client factory, the logout hook and XDG_DATA_HOME belong to the whole process,
 * so the fixture or test that set them last decides what the code sees.
 */
#include "application/stores/durable_store.hpp"
#include "application/sync/commands.hpp"
#include "application/sync/local.hpp"
#include "commands/call_helpers.hpp"
#include "dispatch/harness.hpp"
#include "sync/fake_cloud.hpp"
#include "sync/fakes.hpp"

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace sync_test {
namespace {

namespace fs = std::filesystem;

// The sync commands over real stores in a private data folder, with the session and the cycle
// played by the test.
struct SyncApp : commands_test::CallHelpers<SyncApp> {
    // Temporary root of this fixture, deleted by the destructor together with the data folder
    // under it.
    fs::path home;
    fs::path data;
    // Before the runtime, whose end joins the scheduler that reads them.
    std::mutex mu;
    // Guarded by mu, because the session callback reads it from the scheduler; empty means signed
    // out.
    std::optional<sync::UserId> user;
    // Counts requests for a client, not finished syncs: the fixture's factory adds one and then
    // refuses.
    std::atomic<int> cycles{0};
    // Lets the constructor see that the first attempt has reached the session callback.
    std::atomic<int> session_reads{0};
    // Members are destroyed in reverse order, so the dispatcher and the runtime go first, while
    // the states and the emitter they work with are still there.
    tsn::lib::ManagedStates states;
    tsn::test::RecordingEmitter emitter;
    tsn::lib::Runtime runtime{tsn::lib::Runtime::Options{4, 8}};
    tsn::lib::Dispatcher dispatcher{tsn::lib::AppHandle(states, emitter, runtime)};

    // The callback gets the data folder after it is created and before the store registry is, so
    // what it writes is what the stores find at their first read.
    explicit SyncApp(const std::function<void(const fs::path&)>& before_setup = {}) {
        char tmpl[] = "/tmp/tsn-sync-XXXXXX";
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array and not a string literal.
        home = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        data = home / "com.tessarindo.app";
        fs::create_directories(data);
        if (before_setup) before_setup(data);
        states.manage(std::make_shared<tsn::stores::StoreRegistry>(data));
        // Runs on threads other than the test's, hence the atomic counter and the lock around the
        // copy of the user.
        auto session = [this]() -> tsn::records::Result<std::optional<sync::UserId>> {
            ++session_reads;
            std::lock_guard lock(mu);
            return user;
        };
        // Every attempt with a session asks for a client; this one refuses, which ends the attempt.
        sync::set_sync_api_factory([this](tsn::lib::AppHandle, sync::UserId) -> tsn::cloud::ApiResult<std::shared_ptr<tsn::cloud::SyncApi>> {
            ++cycles;
            return tsn::cloud::ApiError::network("offline in tests");
        });
        // Setup returns an error text or nothing, so false means success. The hour is far longer
        // than a test runs; the test of soon requests waits 150 ms, three times the 50 ms given
        // here, so change those two together.
        EXPECT_FALSE(sync::setup_sync_runtime(app(), session, {std::chrono::hours(1), std::chrono::milliseconds(50)}));
        sync::register_sync_commands(dispatcher.registry());
        // The setup's first attempt runs signed out; wait for it so that it does not race the test.
        for (int i = 0; i < 2000 && session_reads == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~SyncApp() {
        // The handle is missing if setup failed, hence the check.
        if (auto h = handle()) h->requests->close();
        // The factory captures this and outlives the fixture unless it is taken out here.
        sync::set_sync_api_factory(nullptr);
        std::error_code ec;
        // The error_code overload does not throw on a failed removal; an exception leaving a
        // destructor would end the whole test program.
        fs::remove_all(home, ec);
    }
    tsn::lib::AppHandle app() { return tsn::lib::AppHandle(states, emitter, runtime); }
    std::shared_ptr<sync::SyncHandle> handle() { return states.get<sync::SyncHandle>(); }
    // Dereferences the handle unchecked, so it is for use only after a successful setup.
    sync::SyncRuntime& rt() { return *handle()->runtime; }
    // Changes only what the session callback answers next. Nothing is notified, so a test that
    // needs the sign-in step itself also calls sync_on_sign_in.
    void sign_in(sync::UserId id) {
        std::lock_guard lock(mu);
        user = id;
    }

    tsn::lib::Reply call(const std::string& name, const std::string& args = "{}") {
        return tsn::test::call_and_wait(dispatcher, name, args);
    }
    // The payloads of one event, parsed.
    std::vector<Value> events(const std::string& event) const {
        std::vector<Value> out;
        for (const auto& payload : emitter.payloads(event)) out.push_back(Value::parse(payload));
        return out;
    }
    // Polls up to 2000 times at 5 ms, so it gives up after about 10 seconds, and reports whether
    // the count was reached. Pass a count taken before the action plus the cycles expected from
    // it.
    bool wait_for_cycles(int n) {
        for (int i = 0; i < 2000 && cycles < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return cycles >= n;
    }
};

// Without a user, the six commands that need an account fail with one and the same message, while
// the state, the data generation, the default profile name and sync_now still answer. One argument
// object serves all six calls.
TEST(SyncCommands, SignedOut) {
    SyncApp app;
    EXPECT_EQ(app.value_of("sync_get_state")["phase"], "signed_out");
    for (const char* name : {"sync_get_conflicts", "sync_get_usage", "sync_set_enabled", "sync_list_profiles",
                             "sync_confirm_deletions", "sync_get_sound_statuses"})
        EXPECT_EQ(app.error_of(name, R"({"enabled":true,"deletions":[]})"), "Not signed in") << name;
    EXPECT_EQ(app.value_of("sync_get_data_generation"), 0);
    EXPECT_TRUE(app.value_of("sync_default_profile_name").is_string());
    EXPECT_TRUE(app.value_of("sync_now").is_null());
}

TEST(SyncCommands, SwitchingOnSavesEmitsAndAsksForACycle) {
    SyncApp app;
    app.sign_in(42);
    // Taken before the command, so that a cycle starting before the reply arrives still counts.
    const int before = app.cycles;
    const Value dto = app.value_of("sync_set_enabled", R"({"enabled":true})");
    EXPECT_EQ(dto["phase"], "idle");
    EXPECT_EQ(dto["enabled"], true);
    EXPECT_EQ(dto["user_id"], 42);
    EXPECT_TRUE(app.wait_for_cycles(before + 1));
    const auto states = app.events("sync-state-changed");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), dto);
    // User ids are object keys here and therefore text, while last_user_id keeps the number.
    EXPECT_EQ(app.stored("sync_state.json", "state")["users"]["42"]["enabled"], true);
    EXPECT_EQ(app.stored("sync_state.json", "state")["last_user_id"], 42);
    // The refused client means nothing came from the cloud: usage is null and there are no
    // conflicts to resolve.
    EXPECT_TRUE(app.value_of("sync_get_usage").is_null());
    EXPECT_EQ(app.value_of("sync_get_conflicts"), Value::array());
    EXPECT_EQ(app.error_of("sync_resolve_conflict", R"({"kind":"sound","key":"x","choice":"cloud"})"),
              "No conflict on sound/x");
    EXPECT_EQ(app.value_of("sync_get_sound_statuses"), Value::object());
}

TEST(SyncCommands, SoonRequestsFromTheBackEndReachTheScheduler) {
    SyncApp app;
    app.sign_in(1);
    const int before = app.cycles;
    // Three requests in quick succession have to end in a single cycle.
    for (int i = 0; i < 3; ++i) tsn::sync::request_sync_soon();
    ASSERT_TRUE(app.wait_for_cycles(before + 1));
    // Leaves time for a second cycle to show itself; without this wait the exact count below would
    // pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(app.cycles, before + 1);
}

TEST(SyncLibrary, SoundWritesRecordGenerationsThatAcknowledgementsDrop) {
    SyncApp app;
    auto& library = app.rt().library();
    // The star unwraps the result and leaves an optional: having no sounds stored is an empty
    // value, not an error.
    EXPECT_FALSE(*library.read_sounds());
    // An entry without a value is a deletion. It leaves nothing in the file, yet takes a
    // generation like the write of "a", so these two use 1 and 2 and the folder write below brings
    // the count to 3.
    ASSERT_FALSE(library.write_sounds({{"a", parse(R"({"name":"A"})")}, {"gone", std::nullopt}}));
    EXPECT_EQ(app.stored("soundboard.json", "pads"), parse(R"({"sounds":{"a":{"name":"A"}}})"));
    ASSERT_FALSE(library.write_folders("f", parse(R"({"id":"f","name":"F"})")));
    EXPECT_EQ(app.value_of("sync_get_data_generation"), 3);

    auto log = app.handle()->reload_log;
    // Both sizes are read under one lock, so the pair belongs to a single moment.
    const auto pending = [&] {
        std::lock_guard lock(log->mutex);
        return std::pair{log->sounds.size(), log->folders.size()};
    };
    EXPECT_EQ(pending(), (std::pair<std::size_t, std::size_t>{2, 1}));
    // Acknowledging generation 1 drops the one sound change recorded at 1; the other sound, at 2,
    // and the folder, at 3, stay pending.
    app.value_of("sync_ack_data_reload", R"({"generation":1,"sounds":true,"folders":true})");
    EXPECT_EQ(pending(), (std::pair<std::size_t, std::size_t>{1, 1}));
    // A generation beyond the latest drops every pending sound, but the folder stays because its
    // flag is false.
    app.value_of("sync_ack_data_reload", R"({"generation":9,"sounds":true,"folders":false})");
    EXPECT_EQ(pending(), (std::pair<std::size_t, std::size_t>{0, 1}));
    EXPECT_NE(app.error_of("sync_ack_data_reload", R"({"generation":-1,"sounds":true,"folders":true})"), "");

    // The next write gets generation 4: acknowledging 9 neither raised the counter nor reset it.
    ASSERT_FALSE(library.write_sounds({{"b", parse(R"({"name":"B"})")}}));
    app.rt().events().data_changed(true, false, false);
    EXPECT_EQ(app.events("sync-data-changed").back(),
              parse(R"({"sounds":true,"folders":false,"settings":false,"generation":4})"));
}

// Reading and writing refuse the same stored forms with the same message, so a write does not
// replace data that could not be understood.
TEST(SyncLibrary, StoredFormsItRefuses) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"pads":[1,2]})", "The sound data is not migrated yet"},
        {R"({"pads":{"sounds":"x"}})", "Unexpected sound data"},
    };
    for (const auto& [file_text, error] : cases) {
        // A structured binding cannot be captured by a lambda before C++20, so the callback
        // captures this plain pointer instead.
        const char* file = file_text;
        SyncApp app([&](const fs::path& data) { std::ofstream(data / "soundboard.json") << file; });
        auto& library = app.rt().library();
        EXPECT_EQ(library.read_sounds().error(), error);
        EXPECT_EQ(library.write_sounds({{"a", parse("{}")}}), error);
    }
    // Of the three folders only "f" is returned: the one with the id "all" and the one whose id is
    // a number are left out.
    SyncApp app([](const fs::path& data) {
        std::ofstream(data / "soundboard.json") << R"({"folders":[{"id":"all"},{"id":"f","name":"F"},{"id":3}]})";
    });
    auto folders = app.rt().library().read_folders();
    // The first test is for a failed read, the second for a list that is not there.
    ASSERT_TRUE(folders && *folders);
    EXPECT_EQ((*folders)->size(), 1u);
    EXPECT_EQ((*folders)->count("f"), 1u);
}

TEST(SyncLibrary, SettingsForAProfile) {
    SyncApp app([](const fs::path& data) {
        std::ofstream(data / "settings.json") << R"({"app_settings":{"audio":{"mic_volume":0.5}}})";
    });
    // A stored file comes back as it stands: one audio key stays one key, and no device ids are
    // filled in.
    auto settings = app.rt().library().read_settings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->first, parse(R"({"mic_volume":0.5})"));
    EXPECT_EQ(settings->second, Value::object());

    // With no settings file the defaults are returned: 12 audio fields, and the three device ids
    // apart from them as nulls.
    SyncApp fresh;
    auto defaults = fresh.rt().library().read_settings();
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->first.size(), 12u);
    EXPECT_EQ(defaults->second, parse(R"({"input_device_id":null,"output_device_id":null,"preview_device_id":null})"));
    // The known volume is applied, while sample_rate is passed over without an error and keeps its
    // 48000.
    EXPECT_FALSE(fresh.rt().library().apply_settings(parse(R"({"mic_volume":0.25,"sample_rate":1})"), std::nullopt));
    const Value audio = fresh.stored("settings.json", "app_settings")["audio"];
    EXPECT_EQ(audio["mic_volume"], 0.25);
    EXPECT_EQ(audio["sample_rate"], 48000);
    // A value of the wrong type makes the call fail, and the 0.25 saved before stays in the file.
    EXPECT_NE(fresh.rt().library().apply_settings(parse(R"({"mic_volume":"loud"})"), std::nullopt),
              std::nullopt);
    EXPECT_EQ(fresh.stored("settings.json", "app_settings")["audio"]["mic_volume"], 0.25);
}

TEST(SyncSetup, ARestoredSoundboardForgetsTheAgreedSoundsAndFolders) {
    // The soundboard does not parse, so its backup is used, and that holds no sounds. The state
    // still lists an agreed base for sound/a; if it were kept, the sound's absence could pass for
    // a deletion made here.
    SyncApp app([](const fs::path& data) {
        std::ofstream(data / "soundboard.json") << "{not json";
        std::ofstream(data / "soundboard.json.bak") << R"({"pads":{"sounds":{}}})";
        std::ofstream(data / "sync_state.json") << R"({"state":{"users":{"1":{"enabled":true,"records":{
            "sound/a":{"base":{"name":"a"},"rev":1},"device_profile/p":{"base":{},"rev":1}}}}}})";
    });
    // Returns a copy of the account, so the checks below work on a snapshot and not on the
    // runtime's own state.
    auto a = app.rt().with_account(1, [](rec::UserSyncState& a) { return a; });
    EXPECT_TRUE(a.enabled);
    EXPECT_FALSE(a.records["sound/a"].base);
    // Profiles are not part of the soundboard file, so restoring that file leaves their base
    // alone.
    EXPECT_TRUE(a.records["device_profile/p"].base);
}

TEST(SyncSetup, ADamagedStateIsSetAsideAndSyncStartsOver) {
    SyncApp app([](const fs::path& data) { std::ofstream(data / "sync_state.json") << "{broken"; });
    EXPECT_FALSE(app.rt().is_enabled(1));
    bool set_aside = false;
    // The name has a varying ending, so only its beginning is compared; rfind with position 0 is a
    // starts-with test.
    for (const auto& e : fs::directory_iterator(app.data))
        set_aside |= e.path().filename().string().rfind("sync_state.json.corrupt-", 0) == 0;
    EXPECT_TRUE(set_aside);
    // Switching on again proves that a new state file can be written where the damaged one was.
    app.rt().set_enabled(1, true);
    EXPECT_EQ(app.stored("sync_state.json", "state")["users"]["1"]["enabled"], true);
}

TEST(SyncSetup, AStoreResetMarksItsKindsAndAsksForACycle) {
    SyncApp app;
    app.sign_in(1);
    app.rt().with_account(1, [](rec::UserSyncState& a) {
        a.records["device_profile/p"].base = parse("{}");
        a.records["sound/s"].base = parse("{}");
    });
    const int before = app.cycles;
    // Resetting the settings file clears the bases of device profiles only, since sounds are kept
    // in another file, and it also asks for a cycle.
    sync::note_store_reset(app.app(), "settings.json");
    auto a = app.rt().with_account(1, [](rec::UserSyncState& a) { return a; });
    EXPECT_FALSE(a.records["device_profile/p"].base);
    EXPECT_TRUE(a.records["sound/s"].base);
    EXPECT_TRUE(app.wait_for_cycles(before + 1));
}

// What the journal kept goes back at the next start: the record states, and each sound entry over
// what it replaced only; a sound saved since (the user's edit) keeps that save.
TEST(SyncSetup, TheJournalIsLaidOverTheFilesAtTheNextStart) {
    const Value s = parse(R"({"id":"s","name":"S"})");
    const Value t = parse(R"({"id":"t","name":"T"})");
    const Value edited = parse(R"({"id":"t","name":"T","customName":"Mine"})");
    fs::path crashed;
    // Held by pointer so that the first app can be ended in the middle of the test, before the
    // second one starts.
    std::unique_ptr<SyncApp> one = std::make_unique<SyncApp>();
    {
        sync::SyncRuntime& rt = one->rt();
        const auto take = [&](const std::string& id, const Value& entry, std::int64_t rev) {
            // Staging changes the sounds in memory and returns what the entry replaced; the
            // soundboard file is untouched, as the check for "s" below shows.
            auto before = rt.library().stage_sound(id, entry);
            ASSERT_TRUE(before);
            rt.with_account(1, [&](rec::UserSyncState& a) {
                a.records["sound/" + id] = rec::RecordState{entry, entry, rev, rev};
            });
            // The journal entry carries the value before and after. The next start can then tell
            // whether the file still holds what was replaced.
            rt.journal_item(1, "sound", id, sync::SyncRuntime::StagedSound{id, *before, entry});
        };
        // Traced: "t" is staged over nothing, then the edit is saved, so the file no longer
        // matches the "before" and the edit wins. "s" is staged over nothing and the file still
        // lacks it, so the journal's entry is put in.
        take("t", t, 2);
        ASSERT_FALSE(rt.library().write_sounds({{"t", edited}}));  // a save of the sounds, with the user's edit
        take("s", s, 3);
        EXPECT_TRUE(one->stored("soundboard.json", "pads")["sounds"].count("s") == 0);
        // Up to here the record states exist only in memory and in the journal.
        EXPECT_TRUE(one->stored("sync_state.json", "state").is_null());
        crashed = one->data;
    }
    // The folder is copied while the first app still runs, which is how a crash would leave it. An
    // orderly end comes afterwards and deletes the original.
    const fs::path kept = fs::path(::testing::TempDir()) / ("journal-" + std::to_string(::getpid()));
    fs::remove_all(kept);
    fs::copy(crashed, kept, fs::copy_options::recursive);
    one.reset();

    SyncApp two([&](const fs::path& data) { fs::copy(kept, data, fs::copy_options::recursive | fs::copy_options::overwrite_existing); });
    fs::remove_all(kept);
    const Value sounds = two.stored("soundboard.json", "pads")["sounds"];
    EXPECT_EQ(sounds["s"], s);
    EXPECT_EQ(sounds["t"], edited);
    const Value account = two.stored("sync_state.json", "state")["users"]["1"];
    EXPECT_EQ(account["records"]["sound/s"]["rev"], 3);
    // The agreed base is the journal's "t" while the file holds the edit, so the edit still
    // differs from what was agreed.
    EXPECT_EQ(account["records"]["sound/t"]["base"], t);
    // Once its entries are in the state file the journal is emptied, so they are not laid over the
    // files a second time.
    EXPECT_EQ(fs::file_size(two.data / "sync_state.journal"), 0u);
}

// User plus system time of the whole process, all threads together. Only the difference of two
// readings means anything, and time spent waiting does not count.
std::chrono::microseconds cpu_time() {
    struct rusage use {};
    ::getrusage(RUSAGE_SELF, &use);
    const auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return us(use.ru_utime) + us(use.ru_stime);
}

// The journal is read like every store: a FIFO or a link to an endless device in its place, an
// oversized file, a line that does not parse between good ones, or an entry naming a sound id or
// file that cannot be is set aside at once, and sync goes on from the state file, which keeps
// what it held; a new journal starts with the next entry.
TEST(SyncSetup, ADamagedJournalIsSetAsideAndSyncGoesOnFromTheStateFile) {
    const std::string state = R"({"state":{"users":{"1":{"enabled":true,"records":{"sound/s":{"base":{"name":"S"},"rev":1}}}}}})";
    const Value pads = parse(R"({"sounds":{"s":{"id":"s","name":"S"}}})");
    const std::string good = R"({"user":"1","kind":"folder","key":"f","record":{"base":{"name":"F"},"rev":2}})";
    // The id is pasted in unescaped and "after" must already be JSON text, so both have to be
    // valid where they land.
    const auto sound_entry = [](const std::string& id, const std::string& after) {
        return R"({"user":"1","kind":"sound","key":")" + id + R"(","record":{"base":{"name":"E"},"rev":1},"sound":{"id":")" +
               id + R"(","before":null,"after":)" + after + "}}";
    };
    // The process id keeps parallel runs apart. The file is later moved by rename, which works
    // only within one file system, so this folder and the one under /tmp must share it.
    const fs::path prepared = fs::path(::testing::TempDir()) / ("journal-" + std::to_string(::getpid()));
    struct Case {
        const char* name;
        std::string lines;  // the journal's content, unless `special`
        int special;        // 1: a FIFO, 2: a link to /dev/zero, 3: 256 MiB of good entries
    };
    const std::vector<Case> cases = {
        {"fifo", "", 1},
        {"link to /dev/zero", "", 2},
        {"256 MiB", "", 3},
        {"a broken line between good ones", good + "\n{\"user\":\n" + good + "\n", 0},
        {"an escaping sound id", good + "\n" + sound_entry("../../../../escape", R"({"id":"../../../../escape","path":"/etc/passwd"})") + "\n", 0},
        {"a file outside the data folder", sound_entry("e", R"({"id":"e","name":"E","path":"/etc/passwd"})") + "\n", 0},
        {"an image that is not a plain name", sound_entry("e", R"({"id":"e","image":{"localPath":"../../x.png"}})") + "\n", 0},
        {"another user", R"({"user":"../1","kind":"folder","key":"f"})" "\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(prepared);
        // Every line is a good entry, so only the size can cause the refusal. A block of just over
        // 1 MiB is repeated until 256 MiB are reached, outside the timed part.
        if (c.special == 3) {
            std::string block;
            while (block.size() < (1u << 20)) block += good + "\n";
            std::ofstream out(prepared, std::ios::binary);
            for (std::uint64_t written = 0; written < (256u << 20); written += block.size()) out << block;
        } else if (c.special == 0) {
            std::ofstream(prepared, std::ios::binary) << c.lines;
        }
        // The work of the start, as the process's processor time: a wait on the FIFO would never
        // end, the endless device and the 256 MiB file took tens of seconds and gigabytes.
        const auto started = cpu_time();
        SyncApp app([&](const fs::path& data) {
            std::ofstream(data / "sync_state.json") << state;
            std::ofstream(data / "soundboard.json") << Value{{"pads", pads}}.dump();
            const fs::path journal = data / "sync_state.journal";
            // ASSERT_EQ returns from the function around it, here the lambda, so a failure ends
            // the callback and not the test.
            if (c.special == 1) ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
            else if (c.special == 2) fs::create_symlink("/dev/zero", journal);
            else fs::rename(prepared, journal);
        });
        EXPECT_LT(cpu_time() - started, std::chrono::seconds(1));

        EXPECT_EQ(app.stored("soundboard.json", "pads"), pads);
        auto a = app.rt().with_account(1, [](rec::UserSyncState& a) { return a; });
        EXPECT_TRUE(a.enabled);
        EXPECT_EQ(a.records["sound/s"].rev, 1);
        // The good entries around a broken line are not applied either: the journal is taken whole
        // or not at all.
        EXPECT_EQ(a.records.count("folder/f"), 0u);
        EXPECT_EQ(a.records.size(), 1u);
        int aside = 0;
        for (const auto& e : fs::directory_iterator(app.data))
            aside += e.path().filename().string().rfind("sync_state.journal.corrupt-", 0) == 0;
        EXPECT_EQ(aside, 1);
        app.rt().journal_item(1, "folder", "g");
        // symlink_status looks at the entry itself, so a link to a regular file would not pass.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(app.data / "sync_state.journal")));
    }
    fs::remove(prepared);
}

// Our own journal stays what is read back: an entry that would take it past its cap is kept by a
// save of the whole state instead, and a link put in its place is removed, never followed.
TEST(SyncSetup, TheJournalStaysARegularFileWithinItsCap) {
    SyncApp app;
    const fs::path journal = app.data / "sync_state.journal";
    const fs::path victim = app.home / "victim";
    std::ofstream(victim) << "keep";
    // The link is made after setup, so it meets the code that writes the journal and not the one
    // that reads it at the start.
    fs::create_symlink(victim, journal);
    app.rt().with_account(1, [](rec::UserSyncState& a) { a.records["folder/f"].rev = 3; });
    app.rt().journal_item(1, "folder", "f");
    std::ifstream kept(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
    // Neither link nor journal is left: this entry was kept by saving the whole state, which the
    // next check finds in the file.
    EXPECT_FALSE(fs::exists(fs::symlink_status(journal)));
    EXPECT_EQ(app.stored("sync_state.json", "state")["users"]["1"]["records"]["folder/f"]["rev"], 3);

    const std::string big(1 << 20, 'x');
    app.rt().with_account(1, [&](rec::UserSyncState& a) { a.records["folder/big"].base = Value{{"name", big}}; });
    // Each entry carries a name of 1 MiB, so the 20 come to more than 20 MiB. An entry alone does
    // not write the state file, so finding the big name there shows that the cap led to a full
    // save.
    for (int i = 0; i < 20; ++i) app.rt().journal_item(1, "folder", "big");
    EXPECT_LE(fs::file_size(journal), sync::kMaxJournalBytes);
    EXPECT_GT(fs::file_size(journal), 0u);
    EXPECT_EQ(app.stored("sync_state.json", "state")["users"]["1"]["records"]["folder/big"]["base"]["name"], big);
}

TEST(SyncSetup, WithoutStoresSyncDoesNotStart) {
    char tmpl[] = "/tmp/tsn-sync-XXXXXX";
    const fs::path home = ::mkdtemp(tmpl);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    tsn::lib::ManagedStates states;
    tsn::test::RecordingEmitter emitter;
    tsn::lib::Runtime runtime{tsn::lib::Runtime::Options{2, 2}};
    // No store registry has been handed to the states, so setup returns its error and leaves no
    // handle behind.
    EXPECT_EQ(sync::setup_sync_runtime(tsn::lib::AppHandle(states, emitter, runtime)), "The stores are not ready");
    EXPECT_FALSE(states.get<sync::SyncHandle>());
    fs::remove_all(home);
}

TEST(SyncSession, StoredSessionReader) {
    SyncApp app;
    EXPECT_FALSE(*sync::read_stored_session_user());
    // The key-value store keeps each file once read: a stored session goes into a fresh folder.
    SyncApp other([](const fs::path& data) {
        std::ofstream(data / "auth.json") << R"({"session":{"user":{"id":17,"email":"a@b","first_name":"",
            "last_name":"","avatar_url":""}}})";
    });
    // The reader takes no handle. The fixture built last has pointed XDG_DATA_HOME at its own
    // folder, so the order of construction decides whose session is read.
    auto user = sync::read_stored_session_user();
    ASSERT_TRUE(user);
    EXPECT_EQ(*user, 17);
    SyncApp broken([](const fs::path& data) { std::ofstream(data / "auth.json") << R"({"session":{"user":3}})"; });
    // Only the start of the message is compared, because the rest depends on how the parsing
    // failed.
    EXPECT_EQ(sync::read_stored_session_user().error().rfind("Failed to deserialize session: ", 0), 0u);
}

}  // namespace
}  // namespace sync_test

namespace sync_test {
namespace {

TEST(AccountActions, EraseResetsTheAccountAndDeleteSignsOut) {
    SyncApp app;
    auto cloud = std::make_shared<FakeCloud>();
    // Takes the place of the fixture's refusing factory, so app.cycles no longer counts here; the
    // fixture's destructor removes this one too.
    sync::set_sync_api_factory([cloud](tsn::lib::AppHandle, sync::UserId)
                                   -> tsn::cloud::ApiResult<std::shared_ptr<tsn::cloud::SyncApi>> {
                                   return std::shared_ptr<tsn::cloud::SyncApi>(cloud);
                               });
    // The account actions report errors as a code with a list of teams, not as the plain text
    // other commands give.
    EXPECT_EQ(app.call("sync_erase_cloud_data").json, R"({"code":"not_signed_in","teams":[]})");
    app.sign_in(3);
    // Makes user 3 the last one known here, which the switch to user 4 at the end relies on.
    sync::sync_on_sign_in(app.app());
    app.rt().with_account(3, [](rec::UserSyncState& a) {
        a.enabled = true;
        a.conflicts["sound/x"] = rec::SyncConflict{"sound", "x", "X", std::nullopt, std::nullopt};
        a.cursor = 12;
    });
    const Value dto = app.value_of("sync_erase_cloud_data");
    EXPECT_EQ(dto["enabled"], false);
    EXPECT_EQ(dto["phase"], "disabled");
    EXPECT_EQ(dto["conflict_count"], 0);
    EXPECT_EQ(app.events("sync-conflicts-changed").back(), Value::array());
    auto a = app.rt().with_account(3, [](rec::UserSyncState& a) { return a; });
    // Erasing moves the account from epoch 0 to 1 and sets the cursor from 12 back to 0.
    EXPECT_EQ(a.epoch, 1u);
    EXPECT_EQ(a.cursor, 0);

    int logouts = 0;
    sync::set_sync_logout([&](tsn::lib::AppHandle) -> std::optional<std::string> {
        ++logouts;
        // The logout fails, yet the deletion still succeeds and the state still ends as signed
        // out.
        return std::string("offline");
    });
    EXPECT_TRUE(app.value_of("sync_delete_account").is_null());
    EXPECT_EQ(logouts, 1);
    EXPECT_EQ(app.stored("sync_state.json", "state")["users"].count("3"), 0u);
    EXPECT_EQ(app.events("sync-state-changed").back()["phase"], "signed_out");
    // The hook holds a reference to the local counter, so it has to go before the test returns.
    sync::set_sync_logout(nullptr);

    // The next account to sign in here is a switch, even though the deleted one left no state.
    app.rt().with_account(4, [](rec::UserSyncState& a) { a.enabled = true; });
    app.sign_in(4);
    sync::sync_on_sign_in(app.app());
    auto b = app.rt().with_account(4, [](rec::UserSyncState& a) { return a; });
    // The account had been switched on just before. The change of user turns it off again and asks
    // for confirmation first.
    EXPECT_FALSE(b.enabled);
    EXPECT_TRUE(b.confirmation_required);
    EXPECT_EQ(app.stored("sync_state.json", "state")["last_user_id"], 4);
}

// A lost network and a server error share the code "offline", an error without a code of its own
// becomes "failed", and in these cases only the team error fills the list.
TEST(AccountActions, CloudRefusalsBecomeCodes) {
    const std::pair<tsn::cloud::ApiError, const char*> cases[] = {
        {tsn::cloud::ApiError::network("down"), R"({"code":"offline","teams":[]})"},
        {tsn::cloud::ApiError::server(503), R"({"code":"offline","teams":[]})"},
        {tsn::cloud::ApiError::other_account(), R"({"code":"session_expired","teams":[]})"},
        {tsn::cloud::ApiError::storage_unavailable(), R"({"code":"storage_unavailable","teams":[]})"},
        {tsn::cloud::ApiError::team_has_members({"Band"}), R"({"code":"team_has_members","teams":["Band"]})"},
        {tsn::cloud::ApiError::sync_toggled(), R"({"code":"failed","teams":[]})"},
    };
    for (const auto& [error, want] : cases)
        EXPECT_EQ(tsn::records::to_text(sync::account_action_error(error)), want) << error.message();
}

}  // namespace
}  // namespace sync_test
