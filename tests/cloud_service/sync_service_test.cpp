// Two machines, each the real back end in a process of its own, synchronise through the loopback
// cloud service.
#include "cloud_service/machine_driver.hpp"
#include "cloud_service/service.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

namespace {

using cloud_service::MachineDriver;
using cloud_service::Service;
using Json = nlohmann::json;

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
    return out;
}

std::string sound_id(int i) {
    char id[16];
    std::snprintf(id, sizeof id, "s%03d", i);
    return id;
}

// `n` sounds, each with its own bytes.
void give_sounds(MachineDriver& m, int n, const std::string& tag = "x") {
    Json sounds = Json::object();
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < n; ++i) {
        const std::string id = sound_id(i);
        sounds[id] = Json{{"id", id}, {"name", "Sound " + std::to_string(i)}, {"addedAt", 1000 + i}, {"volume", 1.0}};
        files.emplace_back(id, "RIFF-" + tag + "-" + id + std::string(300 + i, static_cast<char>('a' + i % 26)));
    }
    m.write_library(sounds, files);
}

struct Machines : ::testing::Test {
    Service service;
    MachineDriver a{"a", service.api_base(), TSN_SYNC_MACHINE};
    MachineDriver b{"b", service.api_base(), TSN_SYNC_MACHINE};

    void sign_in(MachineDriver& m, std::int64_t user) {
        service.next_sign_in(user);
        ASSERT_EQ(m.value_of("machine_sign_in"), user);
    }
    // Sync on, the cycle that it starts, and one more asked for after it: the state at its end.
    // (The first may be cut short by a cycle request of the sign-in still on its way.)
    Json switch_on(MachineDriver& m) {
        const auto from = m.line_count();
        m.value_of("sync_set_enabled", {{"enabled", true}});
        m.wait_cycle(from);
        return m.sync();
    }
    Json sounds_of(MachineDriver& m) { return m.value_of("load_soundboard")["sounds"]; }
    void save_sounds(MachineDriver& m, const Json& sounds) {
        m.value_of("save_soundboard", {{"pads", {{"sounds", sounds}}}});
    }
};

TEST_F(Machines, PushPullAndAConflictResolvedForTheCloud) {
    give_sounds(a, 3);
    a.start();
    b.start();
    sign_in(a, 1);
    EXPECT_EQ(switch_on(a)["phase"], "idle");
    EXPECT_EQ(service.live_records(1, "sound"), 3u);

    sign_in(b, 1);
    EXPECT_EQ(switch_on(b)["phase"], "idle");
    const Json got = sounds_of(b);
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const std::string id = sound_id(i);
        EXPECT_EQ(got[id]["name"], "Sound " + std::to_string(i));
        EXPECT_EQ(b.file_bytes(b.data() / "sounds" / (id + ".wav")), a.file_bytes(a.data() / "sounds" / (id + ".wav")));
    }

    // Both rename the same sound; the one that syncs second gets a conflict. (A save asks for a
    // cycle of its own soon, so A's rename reaches the cloud before B's is made.)
    Json mine = sounds_of(a);
    mine["s000"]["customName"] = "From A";
    save_sounds(a, mine);
    EXPECT_EQ(a.sync()["phase"], "idle");
    Json theirs = sounds_of(b);
    theirs["s000"]["customName"] = "From B";
    save_sounds(b, theirs);
    const Json state = b.sync();
    EXPECT_EQ(state["conflict_count"], 1);
    const Json conflicts = b.value_of("sync_get_conflicts");
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0]["name"], "From B");

    b.value_of("sync_resolve_conflict", {{"kind", "sound"}, {"key", "s000"}, {"choice", "cloud"}});
    EXPECT_EQ(b.sync()["conflict_count"], 0);
    EXPECT_EQ(sounds_of(b)["s000"]["customName"], "From A");
    EXPECT_EQ(service.account(1)->records.at("sound/s000").data->at("customName"), "From A");
}

TEST_F(Machines, MassDeletionsWaitForTheUserAndOnlyTheShownOnesGo) {
    give_sounds(a, 10);
    a.start();
    sign_in(a, 1);
    switch_on(a);
    ASSERT_EQ(service.live_records(1, "sound"), 10u);

    Json sounds = sounds_of(a);
    for (int i = 0; i < 6; ++i) sounds.erase(sound_id(i));
    save_sounds(a, sounds);
    const auto from = a.line_count();
    EXPECT_EQ(a.sync()["held_deletion_count"], 6);
    EXPECT_EQ(service.live_records(1, "sound"), 10u);
    const Json shown = a.events("sync-deletions-held", from).back();
    ASSERT_EQ(shown.size(), 6u);

    // Two more go before the user answers.
    sounds.erase(sound_id(6));
    sounds.erase(sound_id(7));
    save_sounds(a, sounds);
    EXPECT_EQ(a.sync()["held_deletion_count"], 8);
    a.value_of("sync_confirm_deletions", {{"deletions", shown}});
    const Json state = a.sync();
    EXPECT_EQ(state["held_deletion_count"], 2);
    EXPECT_EQ(service.live_records(1, "sound"), 4u);
    const auto account = *service.account(1);
    EXPECT_FALSE(account.records.at("sound/s006").deleted);
    EXPECT_TRUE(account.records.at("sound/s005").deleted);
}

// An account deleted on a machine is no reason to sync the next account without asking.
TEST_F(Machines, AfterAnAccountDeletionTheNextAccountIsASwitch) {
    give_sounds(a, 4, "b");
    a.start();
    sign_in(a, 2);
    switch_on(a);
    ASSERT_EQ(service.live_records(2, "sound"), 4u);
    a.value_of("auth_logout");

    // Account 1 is new here: the user switches its sync on, then deletes the account.
    sign_in(a, 1);
    Json sounds = sounds_of(a);
    sounds["extra"] = Json{{"id", "extra"}, {"name", "Extra"}, {"addedAt", 5}};
    std::ofstream(a.data() / "sounds" / "extra.wav", std::ios::binary) << "RIFF-extra";
    save_sounds(a, sounds);
    switch_on(a);
    ASSERT_EQ(service.live_records(1, "sound"), 5u);
    a.value_of("sync_delete_account");
    EXPECT_EQ(a.value_of("sync_get_state")["phase"], "signed_out");

    const auto writes = service.account(2)->writes;
    sign_in(a, 2);
    const Json state = a.value_of("sync_get_state");
    EXPECT_FALSE(state["enabled"]);
    EXPECT_TRUE(state["confirmation_required"]);
    const auto from = a.line_count();
    a.value_of("sync_now");
    a.wait_state("disabled", from);
    EXPECT_EQ(service.account(2)->writes, writes);
    EXPECT_EQ(service.live_records(2, "sound"), 4u);
}

TEST_F(Machines, AnEraseElsewhereTurnsSyncOffWithoutPushingBack) {
    give_sounds(a, 2);
    a.start();
    b.start();
    sign_in(a, 1);
    switch_on(a);
    sign_in(b, 1);
    switch_on(b);
    ASSERT_EQ(sounds_of(b).size(), 2u);

    const auto from = b.line_count();
    EXPECT_FALSE(a.value_of("sync_erase_cloud_data")["enabled"]);
    EXPECT_EQ(service.live_records(1, "sound"), 0u);
    // B learns of the erase in the cycle asked for here, or in one still queued from switching on
    // (which leaves nothing for this request to run).
    b.value_of("sync_now");
    const Json state = b.wait_state_with("erased_elsewhere", from);
    EXPECT_FALSE(state["enabled"]);
    EXPECT_TRUE(state["erased_elsewhere"]);
    EXPECT_EQ(service.live_records(1, "sound"), 0u);
    EXPECT_EQ(sounds_of(b).size(), 2u);
    EXPECT_EQ(service.account(1)->epoch, 1u);
}

// A service that hands out a file address or plain http to another host overwrites nothing, and
// the user is told why sync stopped.
TEST_F(Machines, HostileStorageAddressesAreRefusedAndShown) {
    const auto victim = a.data().parent_path().parent_path() / "victim.txt";
    std::ofstream(victim) << "user data";
    give_sounds(a, 1);
    a.start();
    sign_in(a, 1);
    const struct {
        std::string address, error;
    } cases[] = {
        {"file://" + victim.string(), "storage address refused: the scheme file is not allowed"},
        {"http://192.0.2.1:9/storage/{id}", "storage address refused: it is not https"},
    };
    bool first = true;
    for (const auto& c : cases) {
        service.hand_out_storage(c.address);
        const Json state = first ? switch_on(a) : a.sync();
        first = false;
        EXPECT_EQ(state["phase"], "error") << c.address;
        EXPECT_EQ(state["last_error"], c.error) << c.address;
    }
    EXPECT_EQ(a.file_bytes(victim), "user data");
    EXPECT_EQ(service.requests("upload"), 0);
    EXPECT_EQ(service.live_records(1, "sound"), 0u);

    service.hand_out_storage(std::nullopt);
    EXPECT_EQ(a.sync()["phase"], "idle");
    EXPECT_EQ(service.live_records(1, "sound"), 1u);
}

TEST_F(Machines, AFileAboveTheLimitIsNotSyncedAndTheRestIs) {
    service.max_sound_bytes = 312;  // the files have 311, 312 and 313 bytes
    give_sounds(a, 3);
    a.start();
    sign_in(a, 1);
    const Json state = switch_on(a);
    EXPECT_EQ(state["phase"], "idle");
    EXPECT_EQ(state["not_synced_count"], 1);
    EXPECT_EQ(service.live_records(1, "sound"), 2u);
    const Json statuses = a.value_of("sync_get_sound_statuses");
    EXPECT_EQ(statuses["s002"]["status"], "not_synced");
    EXPECT_EQ(statuses["s002"]["reason"], "file_too_large");
}

// Killed in the middle of a first sync, each machine finishes after a restart with every sound in
// place once: nothing lost, nothing written or fetched again.
TEST_F(Machines, AKillInTheMiddleOfAFirstSyncLosesAndRepeatsNothing) {
    constexpr int kSounds = 40;
    give_sounds(a, kSounds);
    a.start();
    sign_in(a, 1);
    service.hold_write(21);
    a.value_of("sync_set_enabled", {{"enabled", true}});
    ASSERT_TRUE(service.wait_held(std::chrono::seconds(60)));
    a.kill_hard();
    service.release_held();
    EXPECT_EQ(service.live_records(1, "sound"), 20u);
    // Twenty pushed sounds are kept by the journal, not by rewriting the state file.
    EXPECT_TRUE(a.stored("sync_state.json", "state")["users"]["1"]["records"].empty());

    a.start();
    EXPECT_EQ(a.sync()["phase"], "idle");
    const auto account = *service.account(1);
    EXPECT_EQ(service.live_records(1, "sound"), static_cast<std::size_t>(kSounds));
    for (const auto& [rk, n] : account.writes) EXPECT_EQ(n, 1) << rk;
    for (int i = 0; i < kSounds; ++i) {
        const std::string id = sound_id(i);
        EXPECT_EQ(account.records.at("sound/" + id).data->at("file_sha256"),
                  sha256_hex(a.file_bytes(a.data() / "sounds" / (id + ".wav"))));
    }
    const Json pushed = a.value_of("sync_get_sound_statuses");
    EXPECT_EQ(pushed.size(), static_cast<std::size_t>(kSounds));
    for (const auto& [id, status] : pushed.items()) EXPECT_EQ(status["status"], "synced") << id;

    b.start();
    sign_in(b, 1);
    service.hold_download(21);
    b.value_of("sync_set_enabled", {{"enabled", true}});
    ASSERT_TRUE(service.wait_held(std::chrono::seconds(60)));
    b.kill_hard();
    service.release_held();
    // Twenty sounds arrived; their entries are in the journal, not yet in "soundboard.json".
    const Json pads = b.stored("soundboard.json", "pads");
    EXPECT_LT(pads.is_object() && pads.contains("sounds") ? pads["sounds"].size() : 0u, 20u);

    b.start();
    EXPECT_EQ(b.sync()["phase"], "idle");
    const Json got = sounds_of(b);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kSounds));
    for (int i = 0; i < kSounds; ++i) {
        const std::string id = sound_id(i);
        EXPECT_EQ(b.file_bytes(b.data() / "sounds" / (id + ".wav")), a.file_bytes(a.data() / "sounds" / (id + ".wav")));
    }
    EXPECT_EQ(service.requests("download"), kSounds + 1);  // the one cut short, again
    const Json pulled = b.value_of("sync_get_sound_statuses");
    EXPECT_EQ(pulled.size(), static_cast<std::size_t>(kSounds));
    for (const auto& [id, status] : pulled.items()) EXPECT_EQ(status["status"], "synced") << id;
    EXPECT_EQ(b.stored("soundboard.json", "pads")["sounds"].size(), static_cast<std::size_t>(kSounds));
}

}  // namespace
