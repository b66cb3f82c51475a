/*
 * Checks how sync profiles are named, created, used, renamed, deleted and copied, against a fake
 * library and a test runtime. A sound's hotkey can sit in three places: on the pad in the library,
 * in a profile's stored record, and in the account's pending list for sounds that are not here
 * yet. The tests seed these through the fixture, call one operation and read all the affected
 * places back, since a change to one must keep the others in step. Write counters and recorded
 * events show that refused or needless work leaves no trace.
 */
#include "application/sync/profiles.hpp"
#include "sync/fakes.hpp"

namespace sync_test {
namespace {

using rec::RemovalReason;

// Suffixes are dropped repeatedly and blanks are trimmed again afterwards, so "box .local" gives
// "box" and not "box ". The bytes C2 A0 are a UTF-8 no-break space, which counts as blank too.
// When nothing is left, the fallback name is used.
TEST(DefaultProfileName, TrimsAndDropsLocalSuffixes) {
    const std::pair<const char*, const char*> cases[] = {
        {"  studio.local.local ", "studio"}, {"Desk", "Desk"}, {".local", "My computer"},
        {"\xc2\xa0 ", "My computer"},        {"box .local", "box"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(sync::default_profile_name(in), want) << in;
}

TEST(NewProfileId, ThirtyTwoLowerHexDigits) {
    const auto id = sync::new_profile_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(id, sync::new_profile_id());
}

TEST(AdmitShortcuts, FirstSoundKeepsACombinationAndRejectionsKeepTheirText) {
    FakeLibrary library;
    // The refused entry is spelt differently from the list's "Shift+F9", so this only matches if
    // the library is asked with a normalised form. The rejection must still carry the text as the
    // profile had it.
    library.refused.insert("F9+SHIFT+");
    // Order decides the winner: "a" comes first and keeps Ctrl+A, so "b" loses although its
    // "a+ctrl" differs in case and key order.
    const sync::ShortcutList list{
        {"a", "Ctrl+A"}, {"b", "a+ctrl"}, {"c", "nonsense"}, {"d", "Shift+F9"}, {"e", "Ctrl+B"}};
    auto out = sync::admit_shortcuts(library, "p", list);
    EXPECT_EQ(out.accepted, (sync::ShortcutMap{{"a", "Ctrl+A"}, {"e", "Ctrl+B"}}));
    const std::vector<rec::RemovedShortcut> want{{"p", "b", "a+ctrl", RemovalReason::AlreadyUsed},
                                                 {"p", "c", "nonsense", RemovalReason::InvalidCombination},
                                                 {"p", "d", "Shift+F9", RemovalReason::RegistrationRefused}};
    EXPECT_EQ(out.rejected, want);
}

TEST(ApplySoundHotkeys, WritesOnlyPadsThatChange) {
    FakeLibrary library;
    library.sounds = sync::EntryMap{{"a", parse(R"({"hotkey":"Ctrl+A"})")},
                                    {"b", parse(R"({"hotkey":"Ctrl+B"})")},
                                    {"c", parse(R"({"name":"c"})")},
                                    {"d", parse(R"({"hotkey":5})")}};
    // The map is the full wanted state, not a patch: "b" is not in it and loses its hotkey, while
    // "c" gains one. Both changes go out in a single write, and an empty result means success.
    EXPECT_FALSE(sync::apply_sound_hotkeys(library, {{"a", "Ctrl+A"}, {"c", "Ctrl+C"}}));
    EXPECT_EQ(library.sound_writes, 1);
    // The key is removed altogether rather than set to null or an empty string.
    EXPECT_EQ((*library.sounds)["b"], parse("{}"));
    EXPECT_EQ((*library.sounds)["c"]["hotkey"], "Ctrl+C");
    // A hotkey that is not a string is left as it was, even though "d" is absent from the map.
    EXPECT_EQ((*library.sounds)["d"]["hotkey"], 5);
    // Repeating the call finds nothing to change, so the write count stays at 1.
    EXPECT_FALSE(sync::apply_sound_hotkeys(library, {{"a", "Ctrl+A"}, {"c", "Ctrl+C"}}));
    EXPECT_EQ(library.sound_writes, 1);
}

// Gives account 1 a stored profile from another machine that meets each case at once: "here" has
// its own hotkey and a different one in the profile, "bare" has none, and "away" and "gone" are
// not in the library. "gone" also claims the Ctrl+H that "here" is using.
struct ProfileFixture : RuntimeFixture {
    ProfileFixture() {
        library->sounds = sync::EntryMap{{"here", parse(R"({"name":"here","hotkey":"Ctrl+H"})")},
                                         {"bare", parse(R"({"name":"bare"})")}};
        start();
        edit(1, [](rec::UserSyncState& a) {
            a.enabled = true;
            a.profiles["other"] = parse(R"({"name":"Laptop","install_id":"elsewhere",
                "shortcuts":{"here":"Ctrl+X","bare":"Ctrl+B","away":"Ctrl+W","gone":"Ctrl+H"},
                "settings":{"mic_volume":0.2},"devices":{"input_device_id":"usb"}})");
        });
    }
};

// When copying into a new profile the pads win: a pad's own hotkey stays, bare pads are filled,
// and shortcuts for absent sounds wait in the pending list. With both copy flags set, shortcuts
// and settings come along while devices stay behind.
TEST(CreateProfile, CopiesShortcutsForBarePadsAndKeepsAbsentOnesPending) {
    ProfileFixture f;
    auto answer = sync::create_profile(*f.runtime, 1, std::string("  Desk  "),
                                       rec::ProfileCopy{"other", true, true});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->profile.name, "Desk");
    EXPECT_TRUE(answer->profile.is_current && answer->profile.is_this_machine);
    // "here" keeps its own hotkey, so "gone" (Ctrl+H) is pending, not checked now.
    EXPECT_EQ((*f.library->sounds)["here"]["hotkey"], "Ctrl+H");
    EXPECT_EQ((*f.library->sounds)["bare"]["hotkey"], "Ctrl+B");
    auto a = f.account(1);
    ASSERT_TRUE(a.pending_shortcuts);
    EXPECT_EQ(a.pending_shortcuts->shortcuts, (sync::ShortcutMap{{"away", "Ctrl+W"}, {"gone", "Ctrl+H"}}));
    const auto& record = a.profiles[*a.current_profile_id];
    // The record is built from the pads after the copy, so it shows Ctrl+H for "here" and leaves
    // out the two pending sounds.
    EXPECT_EQ(record["shortcuts"], parse(R"({"bare":"Ctrl+B","here":"Ctrl+H"})"));
    EXPECT_EQ(record["settings"], f.library->settings);
    ASSERT_EQ(f.library->applied.size(), 1u);
    EXPECT_EQ(f.library->applied[0].first, parse(R"({"mic_volume":0.2})"));
    EXPECT_TRUE(f.library->applied[0].second.is_null());  // no devices copied
    ASSERT_EQ(f.events->data.size(), 1u);
    EXPECT_EQ(f.events->data[0], (std::array<bool, 3>{true, false, true}));
}

TEST(CreateProfile, ErrorsBeforeAnythingChanges) {
    ProfileFixture f;
    EXPECT_EQ(sync::create_profile(*f.runtime, 1, std::nullopt, rec::ProfileCopy{"missing", false, false}).error(),
              "The profile to copy from does not exist");
    f.edit(1, [](rec::UserSyncState& a) { a.enabled = false; });
    EXPECT_EQ(sync::create_profile(*f.runtime, 1, std::nullopt, std::nullopt).error(), "Sync is off");
    EXPECT_EQ(f.library->sound_writes, 0);
    // Only the seeded "other" remains, so neither failed call left a half-made profile behind.
    EXPECT_EQ(f.account(1).profiles.size(), 1u);
}

TEST(CreateProfile, BlankNameTakesTheMachineName) {
    ProfileFixture f;
    auto answer = sync::create_profile(*f.runtime, 1, std::string("   "), std::nullopt);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->profile.name, "studio");
}

// The opposite priority to creating: here the profile overrides the pads.
TEST(UseProfile, ProfileShortcutsWinAndTheRecordBecomesThisMachines) {
    ProfileFixture f;
    auto answer = sync::use_profile(*f.runtime, 1, "other");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->profile.is_this_machine);
    // The profile's Ctrl+X replaces the pad's own Ctrl+H, which the profile gives to "gone".
    EXPECT_EQ((*f.library->sounds)["here"]["hotkey"], "Ctrl+X");
    auto a = f.account(1);
    EXPECT_EQ(a.profiles["other"]["install_id"], "install-here");
    // Shortcuts for sounds missing here stay in the record itself, so nothing has to be put in the
    // pending list.
    EXPECT_EQ(a.profiles["other"]["shortcuts"],
              parse(R"({"away":"Ctrl+W","bare":"Ctrl+B","gone":"Ctrl+H","here":"Ctrl+X"})"));
    EXPECT_FALSE(a.pending_shortcuts);
    EXPECT_EQ(sync::use_profile(*f.runtime, 1, "nope").error(), "This profile does not exist");
}

TEST(RenameAndDelete, Errors) {
    ProfileFixture f;
    // The name is checked before the profile is looked up, so a blank name is reported even for an
    // unknown id.
    EXPECT_EQ(sync::rename_profile(*f.runtime, 1, "nope", "  "), "A profile needs a name");
    EXPECT_EQ(sync::rename_profile(*f.runtime, 1, "nope", "X"), "This profile does not exist");
    // An array is valid JSON but not a profile object, so it is reported apart from a missing
    // profile.
    f.edit(1, [](rec::UserSyncState& a) { a.profiles["bad"] = parse("[]"); });
    EXPECT_EQ(sync::rename_profile(*f.runtime, 1, "bad", "X"), "This profile is invalid");
    EXPECT_FALSE(sync::rename_profile(*f.runtime, 1, "other", " Lap "));
    EXPECT_EQ(f.account(1).profiles["other"]["name"], "Lap");

    // Deleting the current profile must also clear the current id and the pending list, which
    // would otherwise point at a record that is gone.
    f.edit(1, [](rec::UserSyncState& a) {
        a.current_profile_id = "other";
        a.pending_shortcuts = rec::PendingShortcuts{"other", {{"x", "Ctrl+Q"}}};
    });
    EXPECT_FALSE(sync::delete_profile(*f.runtime, 1, "other"));
    auto a = f.account(1);
    EXPECT_FALSE(a.current_profile_id || a.pending_shortcuts);
    EXPECT_EQ(sync::delete_profile(*f.runtime, 1, "other"), "This profile does not exist");
}

// Of the four shortcuts in "other", "here" is skipped because its pad has a hotkey, "bare" is
// applied, "away" is skipped because "mine" already stores one, and "gone" becomes pending.
TEST(CopyShortcuts, FillsBarePadsChecksUseAndMergesPending) {
    ProfileFixture f;
    f.edit(1, [](rec::UserSyncState& a) {
        a.profiles["mine"] = parse(R"({"name":"Mine","install_id":"install-here","shortcuts":{"away":"Ctrl+Z"}})");
        a.current_profile_id = "mine";
        a.pending_shortcuts = rec::PendingShortcuts{"mine", {{"later", "Ctrl+L"}}};
    });
    EXPECT_EQ(sync::copy_profile_shortcuts(*f.runtime, 1, "mine").error(), "Choose another profile to copy from");
    EXPECT_EQ(sync::copy_profile_shortcuts(*f.runtime, 1, "nope").error(), "The profile to copy from does not exist");

    auto answer = sync::copy_profile_shortcuts(*f.runtime, 1, "other");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->applied, 1u);  // "bare"
    EXPECT_EQ(answer->pending, 1u);  // "gone"; "away" is covered by the current profile
    EXPECT_TRUE(answer->removed_shortcuts.empty());
    EXPECT_EQ((*f.library->sounds)["bare"]["hotkey"], "Ctrl+B");
    auto a = f.account(1);
    // New pending entries join the ones already waiting. The answer's own pending number counts
    // only what this copy added (1), while the profile's count covers the whole list (2).
    EXPECT_EQ(a.pending_shortcuts->shortcuts, (sync::ShortcutMap{{"gone", "Ctrl+H"}, {"later", "Ctrl+L"}}));
    EXPECT_EQ(answer->profile.pending_shortcut_count, 2u);
}

TEST(CopyShortcuts, ACombinationInUseIsRefused) {
    ProfileFixture f;
    f.edit(1, [](rec::UserSyncState& a) {
        a.profiles["mine"] = parse(R"({"name":"Mine","shortcuts":{}})");
        // "h+ctrl" is the same combination as the Ctrl+H on "here", so it cannot go to "bare".
        a.profiles["other"]["shortcuts"] = parse(R"({"bare":"h+ctrl"})");
        a.current_profile_id = "mine";
    });
    auto answer = sync::copy_profile_shortcuts(*f.runtime, 1, "other");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->applied, 0u);
    // The refusal is filed under the receiving profile, "mine", and is also kept in the account,
    // as the last check shows.
    EXPECT_EQ(answer->removed_shortcuts,
              (std::vector<rec::RemovedShortcut>{{"mine", "bare", "h+ctrl", RemovalReason::AlreadyUsed}}));
    EXPECT_EQ(f.library->sound_writes, 0);
    EXPECT_TRUE(f.events->data.empty());
    EXPECT_EQ(f.account(1).removed_shortcuts.size(), 1u);
}

// The current profile is rebuilt from live data: "here" takes the pad's Ctrl+H over the stored
// Ctrl+Q, "cloud" stays because the server has a record of that sound, and "stale" goes because
// neither side knows it.
TEST(LocalProfileContent, CurrentProfileFromThisMachineOtherProfilesAsStored) {
    ProfileFixture f;
    f.edit(1, [](rec::UserSyncState& a) {
        a.current_profile_id = "mine";
        a.profiles["mine"] = parse(R"({"name":"Mine","shortcuts":{"cloud":"Ctrl+C","stale":"Ctrl+S","here":"Ctrl+Q"}})");
        a.records["sound/cloud"].server = parse("{}");
    });
    auto content = f.runtime->local_profile_content(1, "mine");
    // The result has two layers: the outer one tells whether the call worked, the inner one
    // whether the profile exists. An unknown id is therefore a success with nothing inside.
    ASSERT_TRUE(content && *content);
    EXPECT_EQ(**content, parse(R"({"install_id":"install-here","name":"Mine",
        "shortcuts":{"cloud":"Ctrl+C","here":"Ctrl+H"},"settings":{"mic_volume":0.5},
        "devices":{"input_device_id":"mic-1"}})"));
    EXPECT_EQ(**f.runtime->local_profile_content(1, "other"), f.account(1).profiles["other"]);
    EXPECT_FALSE(*f.runtime->local_profile_content(1, "nope"));
}

}  // namespace
}  // namespace sync_test
