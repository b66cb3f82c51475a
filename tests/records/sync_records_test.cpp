// Sync records the front end receives, and the decisions behind the per-sound status and the
// profile list.
#include "records/sync_records.hpp"

#include <gtest/gtest.h>

namespace tr = tsn::records;
namespace json = tsn::json;

namespace {
// Pins the JSON written for sync state, progress, profiles and conflicts, and the decisions that
// fill it. Several tests build a UserSyncState by hand, call a function that derives a status or
// list from it, and compare the full text, so key order and nulls are checked too. Conflicts,
// records and held deletions are keyed by kind and id, such as sound/b, while not_synced uses the
// bare sound id. Arguments go the other way, from JSON to records, and must fail with an exact
// message.
json::Value J(const char* text) { return json::Value::parse(text); }
}  // namespace

TEST(SyncRecords, SnapshotProgressAndDataChange) {
    // A default snapshot already describes the signed-out state. Absent values are written as
    // null, so the set of keys stays the same.
    EXPECT_EQ(tr::to_text(tr::SyncStateDto{}),
              R"({"phase":"signed_out","user_id":null,"enabled":false,"confirmation_required":false,)"
              R"("erased_elsewhere":false,"profile_required":false,"current_profile_id":null,"conflict_count":0,)"
              R"("held_deletion_count":0,"not_synced_count":0,"last_synced_at":null,"last_error":null})");
    EXPECT_EQ(tr::to_text(tr::pulling_progress()),
              R"({"stage":"pulling","direction":null,"current":0,"total":0,"name":null})");
    // current is 3 while the total passed in is 2, so total is raised to 3 and the text does not
    // show 3 of 2.
    EXPECT_EQ(tr::to_text(tr::transfer_progress(tr::TransferDirection::Upload, 3, 2, J(R"({"name":"N"})"))),
              R"({"stage":"transferring","direction":"upload","current":3,"total":3,"name":"N"})");
    // The name follows the display rule for sounds: customName when it is a text, else name, else
    // none.
    EXPECT_EQ(tr::transfer_progress(tr::TransferDirection::Download, 1, 4, J(R"({"customName":null,"name":"N"})")).name,
              "N");
    EXPECT_EQ(tr::transfer_progress(tr::TransferDirection::Download, 1, 4, J(R"({"customName":null})")).name,
              std::nullopt);
    EXPECT_EQ(tr::transfer_progress(tr::TransferDirection::Download, 1, 4, J(R"({"customName":"C","name":"N"})")).name,
              "C");
    // The counts are written as given; finishing does not lift 5 to 7.
    EXPECT_EQ(tr::to_text(tr::done_progress(5, 7)),
              R"({"stage":"done","direction":null,"current":5,"total":7,"name":null})");
    EXPECT_EQ(tr::to_text(tr::SyncDataChange{true, false, true, 9}),
              R"({"sounds":true,"folders":false,"settings":true,"generation":9})");
}

TEST(SyncRecords, SoundStatusDecisionOrder) {
    tr::UserSyncState account;
    // This sound is listed both as a conflict and as not synced. The conflict is decided first,
    // and its answer has a null reason even though file_missing is on record.
    account.conflicts["sound/both"] = {"sound", "both", "B", std::nullopt, J("{}")};
    account.not_synced["both"] = "file_missing";
    account.not_synced["big"] = "too_large";
    // The first member is the state the local sound is compared with. Without it there is nothing
    // to compare against, so the answer is pending.
    account.records["sound/nobase"] = {std::nullopt, J("{}"), 1, 1};
    // Counts as unchanged against the local data below: 0.8 and 0.800000011920929 are close
    // enough, and addedAt and duration are left out of the comparison.
    account.records["sound/same"] = {J(R"({"name":"a","volume":0.800000011920929,"addedAt":1,"duration":2})"), std::nullopt, 1, 1};
    // The name matches, but the local volume is missing here, and one such difference is enough
    // for pending.
    account.records["sound/changed"] = {J(R"({"name":"a"})"), std::nullopt, 1, 1};

    const json::Value local = J(R"({"id":"x","path":"/p","hotkey":"K","name":"a","volume":0.8,"addedAt":5})");
    struct Case {
        const char* id;
        const char* text;
    };
    const Case cases[] = {
        {"both", R"({"status":"conflict","reason":null})"},
        {"big", R"({"status":"not_synced","reason":"too_large"})"},
        {"unknown", R"({"status":"pending","reason":null})"},
        {"nobase", R"({"status":"pending","reason":null})"},
        {"same", R"({"status":"synced","reason":null})"},
        {"changed", R"({"status":"pending","reason":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(tr::to_text(tr::sound_sync_status(account, c.id, local)), c.text) << c.id;
    std::map<std::string, tr::SoundSyncStatus> answer{{"b", {tr::SoundSyncState::Synced, std::nullopt}},
                                                      {"a", {tr::SoundSyncState::Pending, std::nullopt}}};
    EXPECT_EQ(tr::to_text(answer), R"({"a":{"status":"pending","reason":null},"b":{"status":"synced","reason":null}})");
}

TEST(SyncRecords, ProfileListIsSortedByNameThenId) {
    tr::UserSyncState account;
    account.current_profile_id = "p2";
    // Counts as one shortcut, because the 3 under b is not a text. The array in p2 counts as 0.
    account.profiles["p3"] = J(R"({"name":"desk","install_id":"me","shortcuts":{"a":"Ctrl+A","b":3}})");
    account.profiles["p1"] = J(R"({"name":"desk"})");
    account.profiles["p2"] = J(R"({"name":"Laptop","install_id":"other","shortcuts":[1]})");
    // A name that is not a text becomes empty and so sorts first. Names compare by character code,
    // which puts Laptop before desk, and the two profiles called desk are ordered by id.
    account.profiles["p0"] = J(R"({"name":7})");
    // Pending shortcuts belong to a single profile, here p1, so the others report 0.
    account.pending_shortcuts = tr::PendingShortcuts{"p1", {{"s", "K"}, {"t", "L"}}};
    const auto list = tr::list_profile_infos(account, "me");
    // Ends the test on a wrong size, because list[0] is read further down.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(tr::to_text(list),
              R"([{"id":"p0","name":"","is_current":false,"is_this_machine":false,"shortcut_count":0,"pending_shortcut_count":0},)"
              R"({"id":"p2","name":"Laptop","is_current":true,"is_this_machine":false,"shortcut_count":0,"pending_shortcut_count":0},)"
              R"({"id":"p1","name":"desk","is_current":false,"is_this_machine":false,"shortcut_count":0,"pending_shortcut_count":2},)"
              R"({"id":"p3","name":"desk","is_current":false,"is_this_machine":true,"shortcut_count":1,"pending_shortcut_count":0}])");

    const tr::ShortcutCopyAnswer copy{list[0], 2, 1, {{"p0", "s", "Ctrl+X", tr::RemovalReason::RegistrationRefused}}};
    // Cuts the text at applied because the profile in front of it was already compared above.
    EXPECT_EQ(tr::to_text(copy).substr(tr::to_text(copy).find("\"applied\"")),
              R"("applied":2,"pending":1,"removed_shortcuts":[{"profile_id":"p0","sound_id":"s","shortcut":"Ctrl+X",)"
              R"("reason":"registration_refused"}]})");
    EXPECT_EQ(tr::to_text(tr::ProfileAnswer{list[0], {}}).substr(0, 11), R"({"profile":)");
}

TEST(SyncRecords, ConflictsHeldDeletionsAndArguments) {
    tr::UserSyncState account;
    account.conflicts["sound/b"] = {"sound", "b", "B", std::nullopt, J(R"({"name":"B"})")};
    account.conflicts["folder/z"] = {"folder", "z", "Z", J("3"), std::nullopt};
    account.held_deletions["sound/q"] = {"sound", "q", "Q"};
    // The order comes from the map keys, and folder/z sorts before sound/b. Either side of a
    // conflict can be absent and is then written as null.
    EXPECT_EQ(tr::to_text(tr::conflict_list(account)),
              R"([{"kind":"folder","key":"z","name":"Z","local":3,"cloud":null},)"
              R"({"kind":"sound","key":"b","name":"B","local":null,"cloud":{"name":"B"}}])");
    // to_text keeps the order kind, key, name, local, cloud, whereas the json::Value form comes
    // out with sorted keys.
    EXPECT_EQ(json::write_compact(tr::to_value(account.conflicts.at("sound/b"))),
              R"({"cloud":{"name":"B"},"key":"b","kind":"sound","local":null,"name":"B"})");
    EXPECT_EQ(tr::to_text(tr::held_deletion_list(account)), R"([{"kind":"sound","key":"q","name":"Q"}])");

    EXPECT_EQ(*tr::conflict_choice_arg(J(R"("cloud")")), tr::ConflictChoice::Cloud);
    // Variant names are matched exactly, capitals included.
    auto bad = tr::conflict_choice_arg(J(R"("This_machine")"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "unknown variant `This_machine`, expected `this_machine` or `cloud`");

    struct Case {
        const char* copy;
        std::string outcome;
    };
    // A flag that is left out reads as false, but an explicit null is an error. The array form may
    // stop early: ["p",true] leaves settings false.
    const Case cases[] = {
        {"null", "none"},
        {R"({"from_profile_id":"p"})", "p/0/0"},
        {R"({"from_profile_id":"p","shortcuts":true,"x":1})", "p/1/0"},
        {R"(["p",true])", "p/1/0"},
        {R"({"shortcuts":true})", "missing field `from_profile_id`"},
        {R"({"from_profile_id":"p","settings":null})", "invalid type: null, expected a boolean"},
        {R"({"from_profile_id":"p","shortcuts":"yes"})", "invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& c : cases) {
        auto r = tr::profile_copy_arg(J(c.copy));
        // Folds three outcomes into one text: an error, a null argument as none, or the id with
        // both flags, where std::to_string writes a bool as 0 or 1. The error test must come
        // first, since *r needs a successful result.
        std::string got = !r ? r.error()
                          : !*r ? "none"
                                : (*r)->from_profile_id + "/" + std::to_string((*r)->shortcuts) + "/" +
                                      std::to_string((*r)->settings);
        EXPECT_EQ(got, c.outcome) << c.copy;
    }
}
