// "soundboard.json" through the soundboard commands, and how a save takes back sync's writes.
#include "command_fixture.hpp"

#include "application/sync/local_changes.hpp"

namespace commands_test {
namespace {

using tsn::sync::LocalChanges;
using tsn::sync::LocalWrite;

Value folder(const std::string& id, const std::string& name) { return Value{{"id", id}, {"name", name}}; }

// A saved value is read back equal to what was sent, whatever its JSON type. The loop saves an
// object, an array, a number and null in turn, each replacing the one before, so `pads` passes
// through these commands without a check of its shape.
TEST(Soundboard, SavesAndLoadsValuesAsTheyCome) {
    CommandFixture f;
    // With nothing saved yet both loads answer null and no error, the same answer that a stored
    // null gives.
    EXPECT_EQ(f.call("load_soundboard").json, "null");
    EXPECT_EQ(f.call("load_folders").json, "null");
    for (const char* pads : {R"({"sounds":{}})", R"([{"sound":{"path":"a"}}])", "3", "null"}) {
        ASSERT_EQ(f.call("save_soundboard", std::string(R"({"pads":)") + pads + "}").json, "null") << pads;
        EXPECT_EQ(f.value_of("load_soundboard"), Value::parse(pads));
    }
    ASSERT_EQ(f.call("save_folders", R"({"folders":[{"id":"all","name":"All"}]})").json, "null");
    // Reads the store itself and not `load_folders`, which pins the file and the key the folders
    // are kept under.
    EXPECT_EQ(f.stored("soundboard.json", "folders"), Value::parse(R"([{"id":"all","name":"All"}])"));
    EXPECT_NE(f.error_of("save_soundboard", "{}"), "");  // `pads` is required
}

TEST(Soundboard, StoreErrors) {
    // The false leaves the stores unready. Load and save must then answer with an error, since a
    // plain null would look like an empty soundboard.
    CommandFixture none({}, false);
    EXPECT_EQ(none.error_of("load_folders"), "The stores are not ready");
    EXPECT_EQ(none.error_of("save_soundboard", R"({"pads":{}})"), "The stores are not ready");
    CommandFixture f;
    // A file that does not parse fails the save as well as the load. A save that took it for an
    // empty store would write over whatever could still be recovered.
    f.write_file("soundboard.json", "{ broken");
    EXPECT_EQ(f.error_of("load_folders"), "store_damaged: soundboard.json");
    EXPECT_EQ(f.error_of("save_folders", R"({"folders":[]})"), "store_damaged: soundboard.json");
}

// ---- the fold of sync's writes ----

struct FoldCase {
    const char* what;
    // Holds the id, the value before sync's write and the value after it. No value before means
    // that sync created the entry, no value after means that sync deleted it.
    LocalWrite write;
    Value saved;     // what the front end saves
    Value expected;  // what is stored
};

// The fold compares three values by id: the saved one, sync's before and sync's after. A saved
// entry equal to before is a stale copy and takes after, so saving A when sync went from A to B
// stores B. An entry that differs from before is the user's edit and wins, so C stays C. An entry
// the user removed is not brought back, and one that sync created is appended if its id is absent.
TEST(SyncFold, Folders) {
    const Value a = folder("f1", "A"), b = folder("f1", "B"), c = folder("f1", "C");
    const Value f2 = folder("f2", "Two"), f2_changed = folder("f2", "Deux");
    const std::vector<FoldCase> cases{
        {"sync renamed, stale copy", {"f1", a, b}, Value::array({a}), Value::array({b})},
        {"sync renamed, user renamed too", {"f1", a, b}, Value::array({c}), Value::array({c})},
        {"sync deleted, unchanged copy", {"f2", f2, std::nullopt}, Value::array({a, f2}), Value::array({a})},
        {"sync deleted, user changed it",
         {"f2", f2, std::nullopt},
         Value::array({f2_changed}),
         Value::array({f2_changed})},
        {"sync created, copy lacks it", {"f2", std::nullopt, f2}, Value::array({a}), Value::array({a, f2})},
        {"sync created, copy has it", {"f2", std::nullopt, f2}, Value::array({f2_changed}), Value::array({f2_changed})},
        {"sync changed, user deleted it", {"f1", a, b}, Value::array(), Value::array()},
        {"not an array", {"f1", a, b}, Value{{"f1", a}}, Value{{"f1", a}}},
    };
    for (const auto& k : cases) {
        LocalChanges changes;
        changes.folders.push_back(k.write);
        // `mark` edits its argument in place, so each case works on a copy, and a fresh
        // LocalChanges keeps one case's write out of the next.
        Value value = k.saved;
        changes.mark(value);
        EXPECT_EQ(value, k.expected) << k.what;
    }
}

// Unlike a folder, a changed sound is merged field by field. With a duration that sync moved from
// 0 to 2.5, a saved sound with a new name and duration 0 keeps the name and takes 2.5, while a
// saved duration of 1 differs from 0 and stays.
TEST(SyncFold, Sounds) {
    auto pads = [](Value sounds) { return Value{{"sounds", std::move(sounds)}}; };
    const Value s1_before{{"name", "Horn"}, {"duration", 0}};
    const Value s1_after{{"name", "Horn"}, {"duration", 2.5}};
    const Value s1_renamed{{"name", "Big horn"}, {"duration", 0}};
    const Value s9{{"name", "New"}};
    // The last two cases hold no object of sounds keyed by id, so there is nothing to fold into
    // and the value is stored as it came, without s9.
    const std::vector<FoldCase> cases{
        {"sync corrected the duration, stale copy",
         {"s1", s1_before, s1_after},
         pads({{"s1", s1_before}}),
         pads({{"s1", s1_after}})},
        {"duration survives the user's rename",
         {"s1", s1_before, s1_after},
         pads({{"s1", s1_renamed}}),
         pads({{"s1", {{"name", "Big horn"}, {"duration", 2.5}}}})},
        {"the user's own duration stays",
         {"s1", s1_before, s1_after},
         pads({{"s1", {{"name", "Big horn"}, {"duration", 1}}}}),
         pads({{"s1", {{"name", "Big horn"}, {"duration", 1}}}})},
        {"sync added s9", {"s9", std::nullopt, s9}, pads(Value::object()), pads({{"s9", s9}})},
        {"sync deleted s1", {"s1", s1_before, std::nullopt}, pads({{"s1", s1_before}}), pads(Value::object())},
        {"the older array form", {"s9", std::nullopt, s9}, Value::array({s1_before}), Value::array({s1_before})},
        {"sounds not an object",
         {"s9", std::nullopt, s9},
         Value{{"sounds", Value::array()}},
         Value{{"sounds", Value::array()}}},
    };
    for (const auto& k : cases) {
        LocalChanges changes;
        changes.sounds.push_back(k.write);
        Value value = k.saved;
        tsn::sync::mark_sounds_changed(changes, value);
        EXPECT_EQ(value, k.expected) << k.what;
    }
}

TEST(SyncFold, SavesFoldWhileSyncRuns) {
    CommandFixture f;
    auto changes = std::make_shared<LocalChanges>();
    changes->folders.push_back({"f1", folder("f1", "A"), folder("f1", "B")});
    changes->sounds.push_back({"s9", std::nullopt, Value{{"name", "New"}}});
    // The registration is not tied to the fixture, so it has to be taken back below. Until then
    // both save commands fold these writes in: the folder sent as A is stored as B, and the empty
    // `sounds` gains s9.
    tsn::sync::set_local_changes(changes);
    ASSERT_EQ(f.call("save_folders", R"({"folders":[{"id":"f1","name":"A"}]})").json, "null");
    ASSERT_EQ(f.call("save_soundboard", R"({"pads":{"sounds":{}}})").json, "null");
    tsn::sync::set_local_changes(nullptr);
    EXPECT_EQ(f.stored("soundboard.json", "folders"), Value::parse(R"([{"id":"f1","name":"B"}])"));
    EXPECT_EQ(f.stored("soundboard.json", "pads"), Value::parse(R"({"sounds":{"s9":{"name":"New"}}})"));
    EXPECT_EQ(changes->folders.size(), 1u);  // the record of sync's writes is left as it was

    ASSERT_EQ(f.call("save_folders", R"({"folders":[{"id":"f1","name":"A"}]})").json, "null");  // no sync: as it came
    EXPECT_EQ(f.stored("soundboard.json", "folders"), Value::parse(R"([{"id":"f1","name":"A"}])"));
}

}  // namespace
}  // namespace commands_test
