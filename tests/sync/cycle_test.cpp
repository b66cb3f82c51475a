/*
 * Runs whole sync cycles of one or two simulated machines against a shared fake cloud and checks
 * what is left behind on both sides. A test fills a machine's library and folders or seeds the
 * cloud, runs a cycle, then compares the outcome, the runtime phase, the stored account state, the
 * emitted events and the files on disk. Account state, library and hash cache live in the machine
 * between cycles, so running another cycle on it shows what was remembered from the one before.
 * The last test repairs sound durations from the audio files and needs no cloud.
 */
#include "application/sync/cycle.hpp"
#include "sync/fake_cloud.hpp"
#include "sync/fakes.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace sync_test {
namespace {

namespace fs = std::filesystem;
using rec::SyncPhase;
using sync::CycleOutcome;

// One machine of the account: its library, state and folders; all machines share one cloud.
struct Machine : RuntimeFixture {
    fs::path dir;
    // Kept for the machine's lifetime and passed to each of its cycles, so a hash cached in one
    // cycle is still there in the next, even if a test has rewritten the file in between.
    sync::FileHashCache hashes;

    // Leaves the machine ready to sync: folders on disk, library maps that hold a value because
    // the tests dereference them unchecked, a started runtime and account 1 switched on. Without
    // that last edit a cycle would end as SyncOff.
    explicit Machine(std::string install) {
        // mkdtemp overwrites the six X characters with the name it picked, so the template must be
        // a writable array and not a string literal.
        char tmpl[] = "/tmp/tsn-cycle-XXXXXX";
        dir = ::mkdtemp(tmpl);
        fs::create_directories(dir / "sounds");
        fs::create_directories(dir / "images");
        library->install = std::move(install);
        library->sounds = sync::EntryMap{};
        library->folders = sync::EntryMap{};
        start(sync::build_sync_local_context(dir));
        edit(1, [](rec::UserSyncState& a) { a.enabled = true; });
    }
    ~Machine() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Runs one cycle for account 1. Tests that need another SyncApi or a session generation read
    // earlier call run_sync_cycle themselves.
    sync::CycleResult cycle(FakeCloud& cloud) { return sync::run_sync_cycle(*runtime, cloud, 1, hashes); }
    // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
    // bytes are in the file before a following cycle reads it.
    void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
    std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// Hashes the file directly and not through a FileHashCache, which makes it the reference value for
// the cache tests. The result is dereferenced unchecked, so the file must exist.
std::string sha_of(const fs::path& path) { return *sync::hash_local_file(path); }

// A 1 x 1 grey PNG.
const std::string kPicture("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\0\0\0\0\x3a\x7e\x9b\x55"
                           "\0\0\0\x0aIDAT\x78\x9c\x63\x68\0\0\0\x82\0\x81\x77\xcd\x72\xb6\0\0\0\0IEND\xae\x42\x60\x82",
                           67);

// The machine puts the sound s1 with its file into the cloud.
void put_sound_s1(FakeCloud& cloud, Machine& m) {
    // The file must be there before the cycle: a sound without its file is marked file_missing and
    // not pushed.
    m.write(m.dir / "sounds" / "s1.wav", "audio");
    (*m.library->sounds)["s1"] = parse(R"({"id":"s1","name":"S"})");
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on with
    // its own checks.
    ASSERT_EQ(m.cycle(cloud).outcome, CycleOutcome::Completed);
}

// Three reasons not to start: sync is off, another cycle holds the lock, or the session has
// changed. The request list stays empty throughout, which shows that the cloud was not even asked
// for changes.
TEST(Cycle, SyncOffAndBusyTouchNothing) {
    Machine m("m1");
    FakeCloud cloud;
    m.edit(1, [](rec::UserSyncState& a) { a.enabled = false; });
    EXPECT_EQ(m.cycle(cloud).outcome, CycleOutcome::SyncOff);
    EXPECT_EQ(m.runtime->phase(), SyncPhase::Disabled);
    EXPECT_TRUE(cloud.change_requests.empty());

    m.edit(1, [](rec::UserSyncState& a) { a.enabled = true; });
    {
        // The cycle reports Busy instead of waiting for the lock. The inner block releases it
        // again before the sign-out part below.
        std::unique_lock held(m.runtime->cycle_lock());
        EXPECT_EQ(m.cycle(cloud).outcome, CycleOutcome::Busy);
        EXPECT_TRUE(cloud.change_requests.empty());
    }

    // The session was read, then the user signed out (or deleted the account) before the cycle ran.
    const auto read_at = m.runtime->session_generation();
    // Signing out makes the generation in read_at outdated, so the cycle that is handed it must
    // stop.
    m.runtime->sign_out();
    EXPECT_EQ(sync::run_sync_cycle(*m.runtime, cloud, 1, m.hashes, read_at).outcome, CycleOutcome::Stopped);
    EXPECT_EQ(m.runtime->phase(), SyncPhase::SignedOut);
    EXPECT_TRUE(cloud.change_requests.empty());
}

// Four records at two per page make two pages. The cycle must follow the feed to its end and store
// the position it reached.
TEST(Cycle, PullsEveryPageAndStoresTheCursor) {
    Machine m("m1");
    FakeCloud cloud;
    cloud.page_size = 2;
    for (const char* id : {"a", "b", "c"}) cloud.seed("folder", id, parse(R"({"name":"F","createdAt":1})"));
    // The folder with the id "all" moves the cursor like the others but is kept neither in the
    // account's records nor in the library.
    cloud.seed("folder", "all", parse(R"({"name":"All"})"));
    const auto result = m.cycle(cloud);
    ASSERT_EQ(result.outcome, CycleOutcome::Completed) << (result.error ? result.error->message() : "");
    // The first request starts at cursor 0 and asks for up to 500 records; the fake's page_size of
    // 2 is what makes the pages small here.
    EXPECT_EQ(cloud.change_requests.front(), (std::pair<std::int64_t, std::uint32_t>{0, 500}));
    // The second page is full as well, yet no third request follows to find out that the feed has
    // ended.
    EXPECT_EQ(cloud.change_requests.size(), 2u);
    auto a = m.account(1);
    EXPECT_EQ(a.cursor, 4);
    EXPECT_TRUE(a.pulled);
    EXPECT_EQ(a.records.count("folder/all"), 0u);
    // The three folders were taken onto this machine.
    EXPECT_EQ(m.library->folders->size(), 3u);
    // The cloud data has no id field; the library entry gets it from the record's key.
    EXPECT_EQ((*m.library->folders)["a"], parse(R"({"id":"a","name":"F","createdAt":1})"));
    // Once a cloud version has been taken, base equals server, so a later cycle can tell a local
    // change from a cloud change.
    EXPECT_EQ(a.records["folder/a"].base, a.records["folder/a"].server);
    EXPECT_TRUE(a.last_synced_at);
    EXPECT_EQ(m.runtime->phase(), SyncPhase::Idle);
    // Only folders arrived, and only the second flag is set. In the duration repair test, where
    // only sounds change, it is the first one.
    EXPECT_EQ(m.events->data.back(), (std::array<bool, 3>{false, true, false}));
}

// The account remembers epoch 7 and the cloud answers with 8, so cursor 3 belongs to data that no
// longer exists. The cycle switches sync off, takes over the new epoch and sets the cursor back to
// 0. This is told through erased_elsewhere and not as an error.
TEST(Cycle, ANewEpochMeansTheCloudWasErasedElsewhere) {
    Machine m("m1");
    FakeCloud cloud;
    m.edit(1, [](rec::UserSyncState& a) { a.epoch = 7; a.cursor = 3; });
    cloud.epoch = 8;
    EXPECT_EQ(m.cycle(cloud).outcome, CycleOutcome::Stopped);
    auto a = m.account(1);
    EXPECT_FALSE(a.enabled);
    EXPECT_TRUE(a.erased_elsewhere);
    EXPECT_EQ(a.epoch, 8u);
    EXPECT_EQ(a.cursor, 0);
    EXPECT_EQ(m.runtime->state_view(1).phase, SyncPhase::Disabled);
    EXPECT_FALSE(m.runtime->state_view(1).last_error);
}

// Asking again from a cursor that does not move would never end, so the cycle gives up with
// InvalidResponse.
TEST(Cycle, AFeedThatDoesNotAdvanceStopsWithAnError) {
    Machine m("m1");
    FakeCloud cloud;
    cloud.stuck_feed = true;
    auto result = m.cycle(cloud);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->kind, cloud::ApiError::Kind::InvalidResponse);
    EXPECT_EQ(m.runtime->phase(), SyncPhase::Error);
    EXPECT_TRUE(m.account(1).pulled);  // the page stays stored
    EXPECT_EQ(m.events->states.back().phase, SyncPhase::Error);
}

// Refuses the feed with one error after another and checks both the phase and the message.
// Connection failures, a 503 and unavailable storage count as Offline, while a plain 400 is an
// Error. Another account's session returns to Idle but still shows its message; a toggled switch
// returns to Idle and shows nothing.
TEST(Cycle, AStoppedCycleShowsWhyInThePhase) {
    using cloud::ApiError;
    struct Case {
        ApiError error;
        SyncPhase phase;
        bool error_shown;
    };
    const Case cases[] = {
        {ApiError::network("refused"), SyncPhase::Offline, true},
        {ApiError::server(503), SyncPhase::Offline, true},
        {ApiError::storage_unavailable(), SyncPhase::Offline, true},
        {ApiError::session_expired(), SyncPhase::SessionExpired, true},
        {ApiError::api(400, "bad_cursor"), SyncPhase::Error, true},
        {ApiError::other_account(), SyncPhase::Idle, true},
        {ApiError::sync_toggled(), SyncPhase::Idle, false},
    };
    // A new cloud and machine for each case, so the last event and the missing sync time can come
    // only from this refusal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message());
        FakeCloud cloud;
        Machine m("m1");
        cloud.feed_refusal = c.error;
        const auto result = m.cycle(cloud);
        EXPECT_EQ(result.outcome, CycleOutcome::Stopped);
        EXPECT_EQ(m.runtime->phase(), c.phase);
        const auto shown = m.events->states.back();
        EXPECT_EQ(shown.phase, c.phase);
        EXPECT_EQ(shown.last_error, c.error_shown ? std::optional(c.error.message()) : std::nullopt);
        // The sync time is a mark of completed cycles; a stopped one must leave it unset.
        EXPECT_FALSE(m.account(1).last_synced_at);
    }
}

// In the second case the same user 1 is signed in again, and the cycle must stop all the same.
// Comparing user ids would miss that, so the change of session itself has to count.
TEST(Cycle, ASessionChangeDuringTheCycleEndsItWithoutAFailure) {
    struct Case {
        const char* name;
        std::optional<sync::UserId> session;
        SyncPhase phase;
    };
    const Case cases[] = {
        {"signed out", std::nullopt, SyncPhase::SignedOut},
        {"signed in again", 1, SyncPhase::Idle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCloud cloud;
        Machine m("m1");
        // Changes the session while the cycle is inside its request for changes, so a check made
        // only at the start of the cycle would not notice it.
        cloud.during_feed = [&] {
            m.runtime->session_changed();
            m.runtime->set_session_user(c.session);
        };
        EXPECT_EQ(m.cycle(cloud).outcome, CycleOutcome::Stopped);
        EXPECT_EQ(m.runtime->phase(), c.phase);
        const auto shown = m.events->states.back();
        EXPECT_EQ(shown.user_id, c.session);
        EXPECT_FALSE(shown.last_error);
        EXPECT_FALSE(m.account(1).last_synced_at);
    }
}

// Follows one sound from machine to cloud to second machine. The cloud record names the files by
// hash and size, while path and hotkey stay on the machine they belong to.
TEST(Cycle, ASoundTravelsWithItsFilesToAnotherMachine) {
    FakeCloud cloud;
    Machine one("m1"), two("m2");
    one.write(one.dir / "sounds" / "s1.wav", "RIFF-audio-bytes");
    one.write(one.dir / "images" / "pic.png", kPicture);
    (*one.library->sounds)["s1"] = parse(R"({"id":"s1","name":"Horn","volume":0.8,"addedAt":100,
        "image":{"localPath":"pic.png"},"path":"/elsewhere/s1.wav","hotkey":"Ctrl+H"})");
    ASSERT_EQ(one.cycle(cloud).outcome, CycleOutcome::Completed);
    auto pushed = cloud.record("sound", "s1");
    ASSERT_TRUE(pushed && pushed->data);
    EXPECT_EQ((*pushed->data)["file_sha256"], sha_of(one.dir / "sounds" / "s1.wav"));
    // "RIFF-audio-bytes" is 16 bytes long.
    EXPECT_EQ((*pushed->data)["file_size"], 16);
    EXPECT_EQ((*pushed->data)["image_sha256"], sha_of(one.dir / "images" / "pic.png"));
    EXPECT_FALSE(pushed->data->contains("hotkey") || pushed->data->contains("path"));
    // One upload for the audio and one for the picture.
    EXPECT_EQ(cloud.uploads, 2);
    // After a push the base is exactly the data the cloud now holds, which is why the later cycle
    // finds nothing to send.
    EXPECT_EQ(one.account(1).records["sound/s1"].base, pushed->data);

    ASSERT_EQ(two.cycle(cloud).outcome, CycleOutcome::Completed);
    EXPECT_EQ(two.read(two.dir / "sounds" / "s1.wav"), "RIFF-audio-bytes");
    EXPECT_EQ(two.read(two.dir / "images" / "pic.png"), kPicture);
    const Value pad = (*two.library->sounds)["s1"];
    EXPECT_EQ(pad["name"], "Horn");
    // The path is made anew for the receiving machine; the first machine's "/elsewhere/s1.wav" was
    // never sent.
    EXPECT_EQ(pad["path"], (two.dir / "sounds" / "s1.wav").string());
    EXPECT_FALSE(pad.contains("hotkey") || pad.contains("file_sha256"));
    // sync_tmp may be missing or empty, but no partly fetched file may stay in it.
    EXPECT_FALSE(fs::exists(two.dir / "sync_tmp") && !fs::is_empty(two.dir / "sync_tmp"));

    // Nothing changed since: the next cycles push and take nothing.
    const auto puts = cloud.puts.size();
    ASSERT_EQ(one.cycle(cloud).outcome, CycleOutcome::Completed);
    ASSERT_EQ(two.cycle(cloud).outcome, CycleOutcome::Completed);
    EXPECT_EQ(cloud.puts.size(), puts);
}

// The downloaded bytes do not match the record's hash, so neither file nor library entry may
// appear. The cycle still completes: one bad file does not end it. The missing base keeps the
// record open for another try.
TEST(Cycle, ACorruptedDownloadIsDiscarded) {
    FakeCloud cloud;
    Machine m("m1");
    const std::string sha = cloud.store_file("sound", "bytes");
    cloud.seed("sound", "s1", Value{{"name", "S"}, {"file_sha256", sha}, {"file_size", 5}});
    cloud.corrupt_downloads = true;
    ASSERT_EQ(m.cycle(cloud).outcome, CycleOutcome::Completed);
    EXPECT_FALSE(fs::exists(m.dir / "sounds" / "s1.wav"));
    EXPECT_EQ(m.library->sounds->count("s1"), 0u);
    EXPECT_FALSE(m.account(1).records["sound/s1"].base);  // tried again next cycle
}

// A pulled picture passes the check a saved one does: one that is not a picture, or one too large,
// never reaches the images folder, and the sound waits for the next cycle as after a bad download.
TEST(Cycle, APulledPictureIsCheckedBeforeItIsPlaced) {
    // Three bad pictures: plain text, the real one cut after 40 of its 67 bytes, where the image
    // data has not yet begun, and the real one followed by 10485760 zero bytes, 67 bytes more than
    // 10 MiB. Each is stored under its own hash, so the hash check passes and the picture check
    // has to refuse it.
    for (const std::string& bytes : {std::string("PNGDATA"), kPicture.substr(0, 40), kPicture + std::string(10485760, '\0')}) {
        FakeCloud cloud;
        Machine m("m1");
        const std::string sound = cloud.store_file("sound", "audio"), image = cloud.store_file("image", bytes);
        cloud.seed("sound", "s1", Value{{"name", "S"}, {"file_sha256", sound}, {"file_size", 5},
                                        {"image", {{"localPath", "p1.png"}}}, {"image_sha256", image}});
        ASSERT_EQ(m.cycle(cloud).outcome, CycleOutcome::Completed);
        EXPECT_FALSE(fs::exists(m.dir / "images" / "p1.png")) << bytes.size();
        EXPECT_TRUE(fs::is_empty(m.dir / "sync_tmp")) << bytes.size();
        EXPECT_EQ(m.library->sounds->count("s1"), 0u) << bytes.size();
        EXPECT_FALSE(m.account(1).records["sound/s1"].base);  // tried again next cycle
    }
    // The same record with an intact picture goes through, which shows that the refusals above
    // come from the picture's bytes and not from the way the record is built.
    FakeCloud cloud;
    Machine m("m1");
    const std::string sound = cloud.store_file("sound", "audio"), image = cloud.store_file("image", kPicture);
    cloud.seed("sound", "s1", Value{{"name", "S"}, {"file_sha256", sound}, {"file_size", 5},
                                    {"image", {{"localPath", "p1.png"}}}, {"image_sha256", image}});
    ASSERT_EQ(m.cycle(cloud).outcome, CycleOutcome::Completed);
    EXPECT_EQ(m.read(m.dir / "images" / "p1.png"), kPicture);
    EXPECT_EQ(m.library->sounds->count("s1"), 1u);
}

// A file already here with the cloud file's size but other content is not taken for it: it is
// fetched again when the sound is taken and when a synced sound's file is repaired.
TEST(Cycle, ALocalFileIsKeptOnlyWhenItsHashIsTheRecords) {
    FakeCloud cloud;
    Machine m("m1");
    const std::string bytes = "RIFF and the cloud's audio";
    const std::string sha = cloud.store_file("sound", bytes);
    cloud.seed("sound", "s00002", Value{{"name", "S"}, {"file_sha256", sha}, {"file_size", bytes.size()}});
    const fs::path wav = m.dir / "sounds" / "s00002.wav";
    // Same length as the cloud's audio, so comparing sizes cannot tell the two apart.
    const std::string zeros(bytes.size(), '\0');
    m.write(wav, zeros);
    ASSERT_EQ(m.cycle(cloud).outcome, CycleOutcome::Completed);
    EXPECT_EQ(sha_of(wav), sha);
    EXPECT_EQ(cloud.downloads, 1);
    EXPECT_EQ(m.library->sounds->count("s00002"), 1u);
    EXPECT_TRUE(m.account(1).records["sound/s00002"].base);

    // The right file stays without a download; a same-size wrong one is replaced.
    ASSERT_EQ(m.cycle(cloud).outcome, CycleOutcome::Completed);
    EXPECT_EQ(cloud.downloads, 1);
    // The cache has seen the right file by now. The cycle must notice the rewrite although path
    // and size are unchanged.
    m.write(wav, zeros);
    ASSERT_EQ(m.cycle(cloud).outcome, CycleOutcome::Completed);
    EXPECT_EQ(cloud.downloads, 2);
    EXPECT_EQ(m.read(wav), bytes);
}

// File times are coarse: a same-size rewrite in the same tick, or a file renamed over another
// with the old one's times, must not be taken for the file hashed before.
TEST(FileHashCache, ARewriteThatKeepsSizeAndTimeIsHashedAgain) {
    // The process id keeps test runs going on at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("tsn-hash-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "a.wav", other = dir / "b.wav";
    const auto write = [](const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; };
    sync::FileHashCache cache;
    write(file, "first bytes");
    // Taken before the rewrites so that both can be given this time again. All three contents are
    // 11 bytes long, so a cache that compares only path, size and modification time would return
    // the first hash each time.
    const auto when = fs::last_write_time(file);
    ASSERT_EQ(cache.hash(file)->sha256, sha_of(file));

    write(file, "other bytes");
    fs::last_write_time(file, when);
    EXPECT_EQ(cache.hash(file)->sha256, sha_of(file));

    // This time another file takes over the name, so what is at the path is not the file that was
    // hashed before.
    write(other, "third bytes");
    fs::last_write_time(other, when);
    fs::rename(other, file);
    EXPECT_EQ(cache.hash(file)->sha256, sha_of(file));
    // A directory has no content to hash and gives an empty result.
    EXPECT_FALSE(cache.hash(dir));
    fs::remove_all(dir);
}

// The sound "gone" has no audio file and is marked file_missing; it does not keep "out" from being
// pushed in the same cycle.
TEST(Cycle, SoundsWhoseFilesAreNotHereStayNotSynced) {
    FakeCloud cloud;
    Machine m("m1");
    (*m.library->sounds)["gone"] = parse(R"({"id":"gone","name":"G"})");
    // An image name that leads out of the images folder is never read: the sound goes without it.
    m.write(m.dir / "sounds" / "out.wav", "audio");
    // From the images folder, "../secret.png" leads to exactly this file. It really exists, so a
    // missing file cannot be the reason that the picture is left out.
    m.write(m.dir / "secret.png", "private");
    (*m.library->sounds)["out"] = parse(R"({"id":"out","name":"O","image":{"localPath":"../secret.png"}})");
    ASSERT_EQ(m.cycle(cloud).outcome, CycleOutcome::Completed);
    auto a = m.account(1);
    EXPECT_EQ(a.not_synced["gone"], "file_missing");
    EXPECT_EQ(cloud.puts, (std::vector<std::string>{"sound/out"}));
    EXPECT_FALSE(cloud.record("sound", "out")->data->contains("image"));
    // The one upload is out.wav.
    EXPECT_EQ(cloud.uploads, 1);
    EXPECT_EQ(cloud.stored_bytes(sha_of(m.dir / "secret.png")), "");
}

// A refusal for size marks the sound with the limit that was exceeded, whether the file or the
// record was refused. Other refusals leave no mark. In each case the cycle completes, and a later
// one tries the sound again.
TEST(Cycle, RefusedSoundsStayNotSyncedWithTheServicesCode) {
    using cloud::ApiError;
    const ApiError too_large = ApiError::too_large("file_size", 10, 9, 5);
    struct Case {
        const char* name;
        std::optional<ApiError> blob, put;
        std::optional<std::string> reason;  // none: tried again next cycle, not marked
    };
    const Case cases[] = {
        {"file too large", too_large, std::nullopt, "file_size"},
        {"record too large", std::nullopt, ApiError::too_large("record_size", {}, {}, {}), "record_size"},
        {"upload refused otherwise", ApiError::api(400, "bad_hash"), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCloud cloud;
        Machine m("m1");
        m.write(m.dir / "sounds" / "s.wav", "audio");
        (*m.library->sounds)["s"] = parse(R"({"id":"s","name":"S"})");
        // The first kind of refusal hits the request to store the file, the second the record that
        // is put afterwards.
        cloud.blob_refusal = c.blob;
        if (c.put) cloud.put_refusals.emplace("sound/s", *c.put);
        ASSERT_EQ(m.cycle(cloud).outcome, CycleOutcome::Completed);
        EXPECT_FALSE(cloud.record("sound", "s"));
        auto a = m.account(1);
        if (c.reason) {
            EXPECT_EQ(a.not_synced["s"], *c.reason);
        } else {
            EXPECT_EQ(a.not_synced.count("s"), 0u);
        }

        // Once the service takes it, the mark goes.
        cloud.blob_refusal.reset();
        cloud.put_refusals.clear();
        // The sound is tried again although nothing about it has changed here, so a mark in
        // not_synced does not keep it from later pushes.
        ASSERT_EQ(m.cycle(cloud).outcome, CycleOutcome::Completed);
        EXPECT_TRUE(cloud.record("sound", "s"));
        EXPECT_EQ(m.account(1).not_synced.count("s"), 0u);
    }
}

// After the first push the cloud is taken to have the file, and a changed volume is sent with the
// hash alone. When the cloud answers that the file is not stored, the sound is noted in
// reupload_files, and the next cycle sends the file before the record.
TEST(Cycle, AFileGoneFromTheCloudIsSentAgainWithTheNextPush) {
    FakeCloud cloud;
    Machine m("m1");
    m.write(m.dir / "sounds" / "s.wav", "audio");
    (*m.library->sounds)["s"] = parse(R"({"id":"s","name":"S","volume":0.5})");
    ASSERT_EQ(m.cycle(cloud).outcome, CycleOutcome::Completed);
    ASSERT_EQ(cloud.blob_requests, 1);

    (*m.library->sounds)["s"]["volume"] = 0.7;
    cloud.put_refusals.emplace("sound/s", cloud::ApiError::file_not_stored());
    ASSERT_EQ(m.cycle(cloud).outcome, CycleOutcome::Completed);
    EXPECT_EQ(cloud.blob_requests, 1);  // the cloud's file was named, not sent
    EXPECT_EQ(m.account(1).reupload_files.count("s"), 1u);

    cloud.put_refusals.clear();
    ASSERT_EQ(m.cycle(cloud).outcome, CycleOutcome::Completed);
    EXPECT_EQ(cloud.blob_requests, 2);
    EXPECT_EQ((*cloud.record("sound", "s")->data)["volume"], 0.7);
    EXPECT_TRUE(m.account(1).reupload_files.empty());

    // The marks of a sound that is no longer here go.
    m.edit(1, [](rec::UserSyncState& a) {
        a.reupload_files.insert("gone");
        a.not_synced["gone"] = "file_missing";
    });
    ASSERT_EQ(m.cycle(cloud).outcome, CycleOutcome::Completed);
    EXPECT_TRUE(m.account(1).reupload_files.empty());
    EXPECT_TRUE(m.account(1).not_synced.empty());
}

// The refusal carries the cloud's current record, and the cycle decides from that copy without
// waiting for another pull. Equal data is simply taken as the common base. Different data becomes
// a conflict with no base, since the two sides never agreed on a version.
TEST(Cycle, ARevisionConflictIsDecidedAgainAtOnce) {
    struct Case {
        const char* name;
        const char* cloud_data;
        bool conflict;
    };
    const Case cases[] = {
        {"the cloud holds the same", R"({"name":"A","createdAt":1})", false},
        {"the cloud holds another", R"({"name":"B","createdAt":1})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCloud cloud;
        Machine m("m1");
        (*m.library->folders)["f"] = parse(R"({"id":"f","name":"A","createdAt":1})");
        tsn::records::SyncRecord current{"folder", "f", parse(c.cloud_data), 4, false, 9, "2026-12-15T00:00:00Z"};
        cloud.put_refusals.emplace("folder/f", cloud::ApiError::record_changed(current));
        ASSERT_EQ(m.cycle(cloud).outcome, CycleOutcome::Completed);
        // The refused put is not in this list, and no second one followed it.
        EXPECT_TRUE(cloud.puts.empty());
        auto a = m.account(1);
        // Revision 4 is stored in both cases, so a later put can name the version it replaces.
        EXPECT_EQ(a.records["folder/f"].rev, 4);
        EXPECT_EQ(a.conflicts.count("folder/f"), c.conflict ? 1u : 0u);
        EXPECT_EQ(a.records["folder/f"].base, c.conflict ? std::nullopt : std::optional<Value>(parse(c.cloud_data)));
    }
}

// The two dates, 200 and 100, are not treated as a conflict: the smaller one wins wherever it
// comes from. The machine that has it pushes it, and the other takes it over.
TEST(Cycle, TheEarlierAddedAtWinsOnBothMachines) {
    FakeCloud cloud;
    Machine one("m1"), two("m2");
    one.write(one.dir / "sounds" / "s.wav", "audio");
    (*one.library->sounds)["s"] = parse(R"({"id":"s","name":"S","addedAt":200})");
    ASSERT_EQ(one.cycle(cloud).outcome, CycleOutcome::Completed);

    // The same sound, added earlier on the other machine: it pushes its date.
    (*two.library->sounds)["s"] = parse(R"({"id":"s","name":"S","addedAt":100})");
    // The second machine has the entry but no s.wav in its folder, and its date must still reach
    // the cloud.
    ASSERT_EQ(two.cycle(cloud).outcome, CycleOutcome::Completed);
    EXPECT_EQ((*cloud.record("sound", "s")->data)["addedAt"], 100);

    // The first machine takes the earlier date without pushing.
    const auto puts = cloud.puts.size();
    ASSERT_EQ(one.cycle(cloud).outcome, CycleOutcome::Completed);
    EXPECT_EQ((*one.library->sounds)["s"]["addedAt"], 100);
    EXPECT_EQ(cloud.puts.size(), puts);
}

// The first cycle makes "Mine" the common base. After that the library says "Mine again" and the
// cloud "Theirs"; both differ from the base, so neither may overwrite the other.
TEST(Cycle, BothSidesChangedRaisesAConflict) {
    FakeCloud cloud;
    Machine m("m1");
    (*m.library->folders)["f"] = parse(R"({"id":"f","name":"Mine","createdAt":1})");
    ASSERT_EQ(m.cycle(cloud).outcome, CycleOutcome::Completed);
    (*m.library->folders)["f"]["name"] = "Mine again";
    cloud.seed("folder", "f", parse(R"({"name":"Theirs","createdAt":1})"));
    ASSERT_EQ(m.cycle(cloud).outcome, CycleOutcome::Completed);
    auto a = m.account(1);
    ASSERT_EQ(a.conflicts.count("folder/f"), 1u);
    // The conflict is listed under this machine's name for the folder, not the cloud's.
    EXPECT_EQ(a.conflicts["folder/f"].name, "Mine again");
    EXPECT_EQ(m.events->conflicts.back().size(), 1u);

    // Resolving for this machine pushes it at the next cycle.
    ASSERT_FALSE(m.runtime->resolve_conflict(1, "folder", "f", rec::ConflictChoice::ThisMachine));
    ASSERT_EQ(m.cycle(cloud).outcome, CycleOutcome::Completed);
    EXPECT_EQ((*cloud.record("folder", "f")->data)["name"], "Mine again");
    EXPECT_TRUE(m.account(1).conflicts.empty());
}

// Six of ten folders vanish at once, which is more than half, so all six are held and the cloud
// keeps its records. Confirming releases exactly the deletions that are named and no later ones.
TEST(Cycle, MassDeletionsAreHeldUntilConfirmed) {
    FakeCloud cloud;
    Machine m("m1");
    for (int i = 0; i < 10; ++i) {
        const std::string id = "f" + std::to_string(i);
        (*m.library->folders)[id] = parse(R"({"name":"F","createdAt":1})");
    }
    ASSERT_EQ(m.cycle(cloud).outcome, CycleOutcome::Completed);
    for (int i = 0; i < 6; ++i) m.library->folders->erase("f" + std::to_string(i));
    ASSERT_EQ(m.cycle(cloud).outcome, CycleOutcome::Completed);
    EXPECT_EQ(m.account(1).held_deletions.size(), 6u);
    EXPECT_FALSE(cloud.record("folder", "f0")->deleted);
    ASSERT_FALSE(m.events->held.empty());
    EXPECT_EQ(m.events->held.back().size(), 6u);

    // Two more go before the user answers; the confirmation names the six that were shown.
    const auto shown = m.events->held.back();
    for (int i = 6; i < 8; ++i) m.library->folders->erase("f" + std::to_string(i));
    ASSERT_EQ(m.cycle(cloud).outcome, CycleOutcome::Completed);
    EXPECT_EQ(m.account(1).held_deletions.size(), 8u);
    m.runtime->confirm_deletions(1, shown);
    // Eight were held and six confirmed, which leaves f6 and f7.
    EXPECT_EQ(m.account(1).held_deletions.size(), 2u);
    ASSERT_EQ(m.cycle(cloud).outcome, CycleOutcome::Completed);
    // f0 to f5 are now deleted in the cloud; f6 and f7 wait for their own confirmation.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(cloud.record("folder", "f" + std::to_string(i))->deleted, i < 6) << i;
    auto a = m.account(1);
    EXPECT_EQ(a.held_deletions.size(), 2u);
    EXPECT_EQ(a.held_deletions.count("folder/f6"), 1u);
    // Confirmations are used up once their deletions have been sent, so they cannot let a later
    // deletion of the same folder through.
    EXPECT_TRUE(a.confirmed_deletions.empty());
}

// Tries both limits. All 4 of 4 go through because they are too few, 5 of 10 go through because
// that is exactly half, and 5 of 9 are held because twice 5 is more than 9.
TEST(Cycle, MassDeletionsAreHeldOnlyWhenManyAndMoreThanHalf) {
    struct Case {
        int folders, removed;
        std::size_t held;
    };
    for (const Case c : {Case{4, 4, 0}, Case{10, 5, 0}, Case{9, 5, 5}}) {
        SCOPED_TRACE(testing::Message() << c.removed << " of " << c.folders);
        FakeCloud cloud;
        Machine m("m1");
        for (int i = 0; i < c.folders; ++i)
            (*m.library->folders)["f" + std::to_string(i)] = parse(R"({"name":"F","createdAt":1})");
        ASSERT_EQ(m.cycle(cloud).outcome, CycleOutcome::Completed);
        for (int i = 0; i < c.removed; ++i) m.library->folders->erase("f" + std::to_string(i));
        ASSERT_EQ(m.cycle(cloud).outcome, CycleOutcome::Completed);
        EXPECT_EQ(m.account(1).held_deletions.size(), c.held);
        EXPECT_EQ(cloud.record("folder", "f0")->deleted, c.held == 0);
    }
}

// The user switches sync off while the cycle waits for the feed. The cycle ends with SyncToggled,
// which is not shown as a failure.
TEST(Cycle, SwitchingSyncOffStopsTheCycleQuietly) {
    FakeCloud cloud;
    Machine m("m1");
    // Passes the sync calls on to the FakeCloud and adds one thing: the feed request first
    // switches sync off. It holds references, so the cloud and the runtime must outlive it.
    struct Switching : sync::SyncApi {
        FakeCloud& inner;
        sync::SyncRuntime& rt;
        Switching(FakeCloud& c, sync::SyncRuntime& r) : inner(c), rt(r) {}
        cloud::ApiResult<rec::ChangesPage> changes(std::int64_t s, std::uint32_t l) override {
            // The switch comes before the page is returned, so the cycle gets a valid answer and
            // has to notice the change by itself.
            rt.set_enabled(1, false);
            return inner.changes(s, l);
        }
        cloud::ApiResult<rec::SyncRecord> put_record(const std::string& k, const std::string& key, std::int64_t r,
                                                     const std::optional<Value>& d, std::uint64_t e) override {
            return inner.put_record(k, key, r, d, e);
        }
        cloud::ApiResult<rec::BlobRequest> request_blob(const std::string& k, const std::string& s, std::uint64_t z,
                                                        std::uint64_t e) override {
            return inner.request_blob(k, s, z, e);
        }
        cloud::ApiResult<rec::SyncBlob> complete_blob(std::int64_t id) override { return inner.complete_blob(id); }
        cloud::ApiResult<rec::BlobDownload> blob_download(std::int64_t id) override { return inner.blob_download(id); }
        cloud::ApiResult<rec::Erased> erase_account_data() override { return inner.erase_account_data(); }
        cloud::ApiResult<void> delete_account() override { return {}; }
        cloud::ApiResult<void> upload_file(const rec::BlobUpload& u, const fs::path& p) override {
            return inner.upload_file(u, p);
        }
        cloud::ApiResult<void> download_file(const std::string& u, const fs::path& p) override {
            return inner.download_file(u, p);
        }
    } api(cloud, *m.runtime);
    auto result = sync::run_sync_cycle(*m.runtime, api, 1, m.hashes);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->kind, cloud::ApiError::Kind::SyncToggled);
    EXPECT_EQ(m.runtime->phase(), SyncPhase::Idle);
    EXPECT_FALSE(m.account(1).last_synced_at);
    // The runtime's own phase is Idle, but the state sent out also takes the account's switch into
    // account and reads Disabled.
    EXPECT_EQ(m.events->states.back().phase, SyncPhase::Disabled);
}

// Shortcuts that wait for sounds not yet here are given out when the sound arrives. "dead" is
// seeded without data and never becomes a sound, so its shortcut is given up instead of waiting
// on.
TEST(Cycle, AnArrivingSoundTakesItsWaitingShortcut) {
    FakeCloud cloud;
    Machine one("m1"), two("m2");
    put_sound_s1(cloud, one);
    cloud.seed("sound", "dead", std::nullopt);
    two.edit(1, [](rec::UserSyncState& a) {
        a.profiles["p2"] = parse(R"({"name":"Two","install_id":"m2","shortcuts":{}})");
        a.current_profile_id = "p2";
        a.pending_shortcuts = rec::PendingShortcuts{"p2", {{"s1", "Ctrl+1"}, {"dead", "Ctrl+2"}}};
    });
    // One cycle has to do it all: take the sound, give it the hotkey and push the profile that
    // contains it.
    ASSERT_EQ(two.cycle(cloud).outcome, CycleOutcome::Completed);
    EXPECT_EQ((*two.library->sounds)["s1"]["hotkey"], "Ctrl+1");
    EXPECT_FALSE(two.account(1).pending_shortcuts);
    // The profile now carries the shortcut for the cloud.
    EXPECT_EQ((*cloud.record("device_profile", "p2")->data)["shortcuts"], parse(R"({"s1":"Ctrl+1"})"));
}

// "1+ctrl" and the "Ctrl+1" already in use are the same shortcut, whatever the order and case of
// the keys. The pad that has it keeps it, and the arriving sound goes without.
TEST(Cycle, AWaitingShortcutAnotherPadUsesIsDropped) {
    FakeCloud cloud;
    Machine one("m1"), two("m2");
    put_sound_s1(cloud, one);
    two.write(two.dir / "sounds" / "mine.wav", "audio");
    (*two.library->sounds)["mine"] = parse(R"({"id":"mine","name":"M","hotkey":"Ctrl+1"})");
    two.edit(1, [](rec::UserSyncState& a) {
        a.profiles["p2"] = parse(R"({"name":"Two","install_id":"m2","shortcuts":{}})");
        a.current_profile_id = "p2";
        a.pending_shortcuts = rec::PendingShortcuts{"p2", {{"s1", "1+ctrl"}}};
    });
    ASSERT_EQ(two.cycle(cloud).outcome, CycleOutcome::Completed);
    EXPECT_FALSE((*two.library->sounds)["s1"].contains("hotkey"));
    // The removed shortcut is reported in the spelling it was waiting with.
    const rec::RemovedShortcut dropped{"p2", "s1", "1+ctrl", rec::RemovalReason::AlreadyUsed};
    EXPECT_EQ(two.account(1).removed_shortcuts, std::vector<rec::RemovedShortcut>{dropped});
    EXPECT_FALSE(two.account(1).pending_shortcuts);
    ASSERT_FALSE(two.events->removed.empty());
    EXPECT_EQ(two.events->removed.back(), std::vector<rec::RemovedShortcut>{dropped});
}

// The stored profile starts with empty shortcuts and no settings, so what the cloud receives must
// have been filled in from the library during the cycle.
TEST(Cycle, TheCurrentProfileCarriesThisMachinesHotkeysAndSettings) {
    FakeCloud cloud;
    Machine m("m1");
    m.write(m.dir / "sounds" / "s1.wav", "audio");
    (*m.library->sounds)["s1"] = parse(R"({"id":"s1","name":"S","hotkey":"Ctrl+S"})");
    m.edit(1, [](rec::UserSyncState& a) {
        a.profiles["p1"] = parse(R"({"name":"Desk","install_id":"m1","shortcuts":{}})");
        a.current_profile_id = "p1";
    });
    ASSERT_EQ(m.cycle(cloud).outcome, CycleOutcome::Completed);
    auto record = cloud.record("device_profile", "p1");
    ASSERT_TRUE(record && record->data);
    EXPECT_EQ((*record->data)["shortcuts"], parse(R"({"s1":"Ctrl+S"})"));
    EXPECT_EQ((*record->data)["settings"], m.library->settings);
}

}  // namespace
}  // namespace sync_test

#include "application/sound/wav.hpp"

namespace sync_test {
namespace {

TEST(DurationRepair, RewritesOnlyDurationsThatAreOffOrMissing) {
    Machine m("m1");
    // Writes a silent file with 1000 frames a second and 4 bytes a frame, so the number of frames
    // is the length in milliseconds.
    const auto wav = [&](const std::string& id, std::uint32_t frames) {
        auto header = tsn::sound::float_wav_header(1, 1000, frames * 4);
        std::string bytes(header.begin(), header.end());
        bytes.append(frames * 4, '\0');
        m.write(m.dir / "sounds" / (id + ".wav"), bytes);
    };
    // Both files belong to entries that say 2.0 seconds. 2040 frames are 0.04 seconds off and are
    // left alone; 2060 frames are 0.06 seconds off and are corrected.
    wav("close", 2040);
    wav("off", 2060);
    wav("zero", 1500);
    wav("none", 1500);
    (*m.library->sounds)["close"] = parse(R"({"duration":2.0})");
    (*m.library->sounds)["off"] = parse(R"({"duration":2.0})");
    (*m.library->sounds)["zero"] = parse(R"({"duration":0})");
    (*m.library->sounds)["none"] = parse(R"({"name":"n"})");
    (*m.library->sounds)["nofile"] = parse(R"({"duration":1})");
    sync::repair_sound_durations(*m.runtime);
    const auto d = [&](const char* id) { return (*m.library->sounds)[id]["duration"]; };
    EXPECT_EQ(d("close"), 2.0);
    EXPECT_DOUBLE_EQ(d("off").get<double>(), 2.06);
    EXPECT_DOUBLE_EQ(d("zero").get<double>(), 1.5);
    EXPECT_DOUBLE_EQ(d("none").get<double>(), 1.5);
    // Without a file there is nothing to measure, so the stored duration stays.
    EXPECT_EQ(d("nofile"), 1);
    // Three durations were corrected, but the sounds are written once and one event is sent for
    // all of them.
    EXPECT_EQ(m.library->sound_writes, 1);
    ASSERT_EQ(m.events->data.size(), 1u);
    EXPECT_EQ(m.events->data[0], (std::array<bool, 3>{true, false, false}));
}

}  // namespace
}  // namespace sync_test
