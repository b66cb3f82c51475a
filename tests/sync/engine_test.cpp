/*
 * Checks the three-way comparison directly and drives the runtime through RuntimeFixture for
 * everything else. A test fills the fakes before start() when the runtime should begin from stored
 * state, and seeds accounts with edit() afterwards, since edit() needs the runtime that start()
 * builds. It then calls the runtime and reads back a copy of the account, the store's save count
 * and the emitted events. edit() itself neither saves nor emits, so those counts measure only the
 * calls under test.
 */
#include "sync/fakes.hpp"

namespace sync_test {
namespace {

using rec::SyncPhase;
using sync::ChangeClass;

// A null pointer gives an absent side: the entry does not exist there at all.
std::optional<Value> opt(const char* text) {
    if (!text) return std::nullopt;
    return parse(text);
}

// Two equal sides that differ from the base count as BothSame, and that includes a deletion on
// both. A deletion is a change like any other: against an untouched side it wins, against an
// edited side it is a conflict.
TEST(ClassifyChange, ThreeWayTable) {
    struct Case {
        const char *base, *local, *server;
        ChangeClass want;
    };
    const char* a = R"({"name":"a"})";
    const char* b = R"({"name":"b"})";
    const char* c = R"({"name":"c"})";
    // Five rows have no base and ten have base a. With base a, {a, a, nullptr} is a cloud deletion
    // of an entry untouched here, so CloudChanged, while {a, b, nullptr} is a local edit against a
    // cloud deletion, so Conflict.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, ChangeClass::Unchanged},  {nullptr, a, nullptr, ChangeClass::LocalChanged},
        {nullptr, nullptr, a, ChangeClass::CloudChanged},     {nullptr, a, a, ChangeClass::BothSame},
        {nullptr, a, b, ChangeClass::Conflict},               {a, nullptr, nullptr, ChangeClass::BothSame},
        {a, a, nullptr, ChangeClass::CloudChanged},           {a, b, nullptr, ChangeClass::Conflict},
        {a, nullptr, a, ChangeClass::LocalChanged},           {a, nullptr, b, ChangeClass::Conflict},
        {a, a, a, ChangeClass::Unchanged},                    {a, a, b, ChangeClass::CloudChanged},
        {a, b, a, ChangeClass::LocalChanged},                 {a, b, b, ChangeClass::BothSame},
        {a, b, c, ChangeClass::Conflict},
    };
    // A failing row prints its three inputs, with "-" for an absent one, because a null char
    // pointer must not be streamed.
    for (const auto& t : cases)
        EXPECT_EQ(sync::classify_change("folder", opt(t.base), opt(t.local), opt(t.server)), t.want)
            << (t.base ? t.base : "-") << " " << (t.local ? t.local : "-") << " " << (t.server ? t.server : "-");
}

// The server side equals the base, so if any of the three local differences counted, the answer
// would be LocalChanged.
TEST(ClassifyChange, SoundsCompareWithoutAddedAtDurationOrFolderOrder) {
    auto base = opt(R"({"name":"x","addedAt":1,"duration":2.0,"folderIds":["a","b"]})");
    auto local = opt(R"({"name":"x","addedAt":9,"duration":3.5,"folderIds":["b","a"]})");
    EXPECT_EQ(sync::classify_change("sound", base, local, base), ChangeClass::Unchanged);
}

// The phase shown is worked out from the stored phase and the account at the time of the call.
// Without a user only SessionExpired survives here; with one, Syncing is shown even if sync is
// off, and otherwise an account that is off or absent shows Disabled.
TEST(StateView, PhaseFollowsStoredPhaseAndAccount) {
    RuntimeFixture f;
    f.start();
    f.edit(1, [](rec::UserSyncState& a) { a.enabled = true; });
    f.edit(2, [](rec::UserSyncState& a) { a.enabled = false; });
    struct Case {
        SyncPhase stored;
        std::optional<sync::UserId> user;
        SyncPhase shown;
    };
    // User 1 has sync on, user 2 has it off and user 3 has no account. For user 1 a stored
    // Disabled or SignedOut is out of date and shows as Idle, while Offline is shown as it is.
    const Case cases[] = {
        {SyncPhase::Idle, std::nullopt, SyncPhase::SignedOut},
        {SyncPhase::SessionExpired, std::nullopt, SyncPhase::SessionExpired},
        {SyncPhase::Idle, 3, SyncPhase::Disabled},  // no account state
        {SyncPhase::Syncing, 3, SyncPhase::Syncing},
        {SyncPhase::Offline, 1, SyncPhase::Offline},
        {SyncPhase::Disabled, 1, SyncPhase::Idle},
        {SyncPhase::SignedOut, 1, SyncPhase::Idle},
        {SyncPhase::Offline, 2, SyncPhase::Disabled},
        {SyncPhase::Syncing, 2, SyncPhase::Syncing},
    };
    for (const auto& t : cases) {
        // The error text has to come through in every row, also where the shown phase replaces the
        // stored one.
        f.runtime->set_phase(t.stored, "boom");
        const auto dto = f.runtime->state_view(t.user);
        EXPECT_EQ(dto.phase, t.shown) << static_cast<int>(t.stored) << " user " << t.user.value_or(-1);
        EXPECT_EQ(dto.last_error, "boom");
        EXPECT_EQ(dto.user_id, t.user);
    }
    // The view never creates an account.
    EXPECT_FALSE(f.runtime->with_state([](rec::SyncStateFile& s) { return s.users.count("3") > 0; }));
}

// Each edit changes one condition: sync on alone is not enough, the finished pull makes the
// profile required, and a chosen profile ends that. Before the pull it is not yet known which
// profiles the cloud holds.
TEST(StateView, ProfileRequiredOnlyAfterThePullWithSyncOn) {
    RuntimeFixture f;
    f.start();
    f.edit(1, [](rec::UserSyncState& a) { a.enabled = true; });
    EXPECT_FALSE(f.runtime->state_view(1).profile_required);
    f.edit(1, [](rec::UserSyncState& a) { a.pulled = true; });
    EXPECT_TRUE(f.runtime->state_view(1).profile_required);
    f.edit(1, [](rec::UserSyncState& a) { a.current_profile_id = "p"; });
    EXPECT_FALSE(f.runtime->state_view(1).profile_required);
}

// Progress means the cursor, the pulled flag, the records and the chosen profile. The removed
// shortcuts and the last sync time are shown to the user and must outlive the reset.
TEST(SetEnabled, SwitchingOnResetsProgressOnceAndKeepsUserFacingLists) {
    RuntimeFixture f;
    f.start();
    f.edit(7, [](rec::UserSyncState& a) {
        a.cursor = 40;
        a.pulled = true;
        a.records["sound/a"] = rec::RecordState{};
        a.current_profile_id = "p";
        a.removed_shortcuts.push_back({"p", "a", "Ctrl+A", rec::RemovalReason::AlreadyUsed});
        a.last_synced_at = 5;
        a.erased_elsewhere = true;
        a.confirmation_required = true;
    });
    f.runtime->set_enabled(7, true);
    auto a = f.account(7);
    EXPECT_TRUE(a.enabled);
    EXPECT_EQ(a.cursor, 0);
    EXPECT_FALSE(a.pulled);
    EXPECT_TRUE(a.records.empty());
    EXPECT_FALSE(a.current_profile_id);
    EXPECT_EQ(a.removed_shortcuts.size(), 1u);
    EXPECT_EQ(a.last_synced_at, 5);
    // Switching on answers both notices, so neither flag may remain set.
    EXPECT_FALSE(a.erased_elsewhere || a.confirmation_required);
    EXPECT_EQ(f.runtime->switch_generation(), 1u);
    EXPECT_EQ(f.store->saved.last_user_id, 7);

    // On again: nothing reset, no generation change, still saved and emitted.
    f.edit(7, [](rec::UserSyncState& a) { a.cursor = 3; });
    // The cursor of 3 would fall back to 0 if a second switch-on ran the reset again.
    f.runtime->set_enabled(7, true);
    EXPECT_EQ(f.account(7).cursor, 3);
    EXPECT_EQ(f.runtime->switch_generation(), 1u);

    f.runtime->set_enabled(7, false);
    f.runtime->set_enabled(7, false);
    EXPECT_EQ(f.runtime->switch_generation(), 2u);
    // Four set_enabled calls give four saves and four state events, but the generation only moves
    // on a real change: on 1, on 1, off 2, off 2.
    EXPECT_EQ(f.store->saves, 4);
    ASSERT_EQ(f.events->states.size(), 4u);
    EXPECT_EQ(f.events->states.back().phase, SyncPhase::Disabled);
}

// The stored state belongs to user 1 but has sync on for user 2. Changing to user 2 must not start
// syncing this machine's data into another account, so sync goes off until the user confirms.
TEST(SetUser, AnotherAccountWithSyncOnNeedsConfirmation) {
    RuntimeFixture f;
    f.store->loaded.last_user_id = 1;
    f.store->loaded.users["2"].enabled = true;
    f.start();
    f.runtime->set_user(2);
    auto b = f.account(2);
    EXPECT_FALSE(b.enabled);
    EXPECT_TRUE(b.confirmation_required);
    EXPECT_EQ(f.runtime->switch_generation(), 1u);
    EXPECT_EQ(f.store->saves, 1);
    f.runtime->set_user(2);  // same user again: nothing to save
    EXPECT_EQ(f.store->saves, 1);
}

// The reset drops the base, the conflict and the confirmed deletion of each matching key, and
// leaves the server's content in place.
TEST(MarkKindsReset, ClearsAgreedContentOfTheKindsOnly) {
    RuntimeFixture f;
    f.start();
    f.edit(1, [](rec::UserSyncState& a) {
        // "soundx/b" shows that a kind is matched up to the slash: a bare prefix test for "sound"
        // would reset it too.
        for (const char* key : {"sound/a", "folder/f", "soundx/b"}) {
            a.records[key] = rec::RecordState{parse("1"), parse("2"), 3, 4};
            a.conflicts[key] = rec::SyncConflict{};
            a.confirmed_deletions.insert(key);
        }
    });
    f.runtime->mark_kinds_reset({"sound"});
    auto a = f.account(1);
    EXPECT_FALSE(a.records["sound/a"].base);
    EXPECT_EQ(a.records["sound/a"].server, parse("2"));
    EXPECT_TRUE(a.records["folder/f"].base);
    EXPECT_TRUE(a.records["soundx/b"].base);
    EXPECT_EQ(a.conflicts.size(), 2u);
    EXPECT_EQ(a.confirmed_deletions.count("sound/a"), 0u);
    EXPECT_EQ(f.store->saves, 1);
}

// The loaded state has sync on for user 1, but the failing load never hands it over, so the
// account must look as if it had never been set up.
TEST(Load, AnUnreadableStateStartsOver) {
    RuntimeFixture f;
    f.store->load_error = "The sync state was damaged";
    f.store->loaded.users["1"].enabled = true;
    f.start();
    EXPECT_FALSE(f.runtime->is_enabled(1));
    EXPECT_EQ(f.runtime->state_view(1).phase, SyncPhase::Disabled);
}

TEST(Erase, ElsewhereSwitchesSyncOffAndKeepsTheNotice) {
    RuntimeFixture f;
    f.start();
    f.edit(1, [](rec::UserSyncState& a) {
        a.enabled = true;
        a.usage = rec::SyncUsage{};
        a.pending_shortcuts = rec::PendingShortcuts{"p", {{"a", "Ctrl+A"}}};
        a.cursor = 9;
    });
    // The new epoch 4 is taken over together with the switch-off, and progress, usage and waiting
    // shortcuts go, since they describe data that no longer exists.
    f.runtime->mark_erased_elsewhere(1, 4);
    auto a = f.account(1);
    EXPECT_FALSE(a.enabled);
    EXPECT_TRUE(a.erased_elsewhere);
    EXPECT_EQ(a.epoch, 4u);
    EXPECT_FALSE(a.usage || a.pending_shortcuts);
    EXPECT_EQ(a.cursor, 0);
    EXPECT_EQ(f.runtime->switch_generation(), 1u);
    // Dismissing clears the notice only; the usage dropped by the erase does not come back.
    f.runtime->dismiss_erased_elsewhere(1);
    EXPECT_FALSE(f.account(1).erased_elsewhere);
    EXPECT_FALSE(f.runtime->usage(1));
}

// Resolving moves the base so that the next comparison has one changed side. Keeping this machine
// sets the base to the server's "Theirs", which leaves "Mine" as a local change; taking the cloud
// sets it to "Mine", which leaves "Theirs" as a cloud change.
TEST(Conflicts, ResolvingSetsTheAgreedContentFromTheChosenSide) {
    RuntimeFixture f;
    f.library->folders = sync::EntryMap{{"f1", parse(R"({"id":"f1","name":"Mine","createdAt":1,"extra":true})")}};
    f.start();
    const auto seed = [&] {
        f.edit(1, [](rec::UserSyncState& a) {
            a.conflicts["folder/f1"] = rec::SyncConflict{"folder", "f1", "Mine", std::nullopt, std::nullopt};
            a.records["folder/f1"] = rec::RecordState{std::nullopt, parse(R"({"name":"Theirs"})"), 2, 5};
        });
    };
    seed();
    // An empty error means success.
    EXPECT_FALSE(f.runtime->resolve_conflict(1, "folder", "f1", rec::ConflictChoice::ThisMachine));
    EXPECT_EQ(f.account(1).records["folder/f1"].base, parse(R"({"name":"Theirs"})"));
    // The first call removed the conflict and set a base, so both are put back before the other
    // choice is tried.
    seed();
    EXPECT_FALSE(f.runtime->resolve_conflict(1, "folder", "f1", rec::ConflictChoice::Cloud));
    auto a = f.account(1);
    // The base taken from the library is reduced to the synced members: "id" and "extra" are gone.
    EXPECT_EQ(a.records["folder/f1"].base, parse(R"({"name":"Mine","createdAt":1})"));
    EXPECT_TRUE(a.conflicts.empty());
    ASSERT_FALSE(f.events->conflicts.empty());
    EXPECT_TRUE(f.events->conflicts.back().empty());

    EXPECT_EQ(f.runtime->resolve_conflict(1, "folder", "f1", rec::ConflictChoice::Cloud), "No conflict on folder/f1");
}

// Conflicts are taken in key order, so "folder/a" is resolved before "sound/b" fails on the
// library's read error. No save and no event follow a failure.
TEST(Conflicts, ResolveAllStopsAtTheFirstFailureWithoutSaving) {
    RuntimeFixture f;
    f.start();
    f.edit(1, [](rec::UserSyncState& a) {
        a.conflicts["folder/a"] = rec::SyncConflict{"folder", "a", "A", std::nullopt, std::nullopt};
        a.conflicts["sound/b"] = rec::SyncConflict{"sound", "b", "B", std::nullopt, std::nullopt};
    });
    f.library->sounds_error = "disk gone";
    EXPECT_EQ(f.runtime->resolve_all_conflicts(1, rec::ConflictChoice::Cloud), "disk gone");
    EXPECT_EQ(f.account(1).conflicts.size(), 1u);  // the folder stays resolved in memory
    EXPECT_EQ(f.store->saves, 0);
    EXPECT_TRUE(f.events->conflicts.empty());

    f.library->sounds_error.reset();
    // The second call finishes the remaining conflict, and a whole batch costs one save and one
    // event.
    EXPECT_FALSE(f.runtime->resolve_all_conflicts(1, rec::ConflictChoice::ThisMachine));
    EXPECT_TRUE(f.account(1).conflicts.empty());
    EXPECT_EQ(f.store->saves, 1);
    EXPECT_EQ(f.events->conflicts.size(), 1u);
}

// Confirming moves an item from the held deletions to the confirmed ones. Restoring drops the held
// items and their base instead, so the deletion is forgotten.
TEST(HeldDeletions, ConfirmAndRestore) {
    RuntimeFixture f;
    f.start();
    const auto hold = [&] {
        f.edit(1, [](rec::UserSyncState& a) {
            a.held_deletions["sound/a"] = rec::HeldDeletion{"sound", "a", "A"};
            a.held_deletions["sound/b"] = rec::HeldDeletion{"sound", "b", "B"};
            a.records["sound/a"] = rec::RecordState{parse("1"), parse("1"), 1, 1};
        });
    };
    hold();
    // Only what the user was shown is confirmed: "b" was held after the list was shown, and a
    // shown item that is no longer held is not confirmed either.
    f.runtime->confirm_deletions(1, {rec::HeldDeletion{"sound", "a", "A"}, rec::HeldDeletion{"folder", "z", "Z"}});
    auto a = f.account(1);
    EXPECT_EQ(a.confirmed_deletions, (std::set<std::string>{"sound/a"}));
    EXPECT_EQ(a.held_deletions.size(), 1u);
    EXPECT_EQ(a.held_deletions.count("sound/b"), 1u);
    ASSERT_EQ(f.events->held.size(), 1u);
    EXPECT_EQ(f.events->held[0], (std::vector<rec::HeldDeletion>{rec::HeldDeletion{"sound", "b", "B"}}));
    EXPECT_EQ(f.store->saved.users.at("1").confirmed_deletions, a.confirmed_deletions);
    // Confirmed keys add up over calls: "sound/a" from the first call stays beside "sound/b".
    f.runtime->confirm_deletions(1, {rec::HeldDeletion{"sound", "b", "B"}});
    a = f.account(1);
    EXPECT_TRUE(a.held_deletions.empty());
    EXPECT_EQ(a.confirmed_deletions, (std::set<std::string>{"sound/a", "sound/b"}));

    // Emptied so that the check after the restore proves that restoring confirms nothing.
    f.edit(1, [](rec::UserSyncState& a) { a.confirmed_deletions.clear(); });
    hold();
    f.runtime->restore_deletions(1);
    a = f.account(1);
    EXPECT_TRUE(a.held_deletions.empty());
    EXPECT_TRUE(a.confirmed_deletions.empty());
    // With no base, no local entry and content on the server, the comparison gives CloudChanged,
    // so the sound comes back from the cloud.
    EXPECT_FALSE(a.records["sound/a"].base);
    EXPECT_EQ(a.records["sound/a"].server, parse("1"));
    // "sound/b" had no record, and restoring must not create an empty one for it.
    EXPECT_EQ(a.records.count("sound/b"), 0u);
}

// A conflict is looked at first, then a not-synced reason, and only then is the library's entry
// compared with the agreed base.
TEST(SoundStatuses, FromConflictsNotSyncedAndTheAgreedContent) {
    RuntimeFixture f;
    f.library->sounds = sync::EntryMap{
        {"c", parse(R"({"name":"c"})")},
        {"n", parse(R"({"name":"n"})")},
        {"p", parse(R"({"name":"p"})")},
        {"s", parse(R"({"name":"s","volume":0.5,"addedAt":99})")},
        {"d", parse(R"({"name":"d","volume":0.5})")},
    };
    f.start();
    EXPECT_TRUE(f.runtime->sound_statuses(1)->empty());  // sync off
    f.edit(1, [](rec::UserSyncState& a) {
        a.enabled = true;
        // "c" also has a not-synced reason below, to show that the conflict takes precedence.
        a.conflicts["sound/c"] = rec::SyncConflict{};
        a.not_synced["c"] = "file_missing";
        a.not_synced["n"] = "file_missing";
        // Volumes compare with a tolerance: 0.5000004 against 0.5 counts as equal, and addedAt is
        // ignored, so "s" is synced. For "d" 0.51 against 0.5 is a real difference, and "p" has no
        // base at all, so both are pending.
        a.records["sound/s"].base = parse(R"({"name":"s","volume":0.5000004,"addedAt":1})");
        a.records["sound/d"].base = parse(R"({"name":"d","volume":0.51})");
    });
    auto statuses = f.runtime->sound_statuses(1);
    ASSERT_TRUE(statuses);
    using S = rec::SoundSyncState;
    EXPECT_EQ((*statuses)["c"].status, S::Conflict);
    EXPECT_EQ((*statuses)["n"], (rec::SoundSyncStatus{S::NotSynced, "file_missing"}));
    EXPECT_EQ((*statuses)["p"].status, S::Pending);
    EXPECT_EQ((*statuses)["s"].status, S::Synced);
    EXPECT_EQ((*statuses)["d"].status, S::Pending);
}

}  // namespace
}  // namespace sync_test
