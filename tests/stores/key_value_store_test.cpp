// The small key-value stores: one shared instance per file, tolerant opening, pretty saves.
#include "platform/store/key_value_store.hpp"

#include "store_files.hpp"

#include <cstdlib>
#include <set>

namespace tp = tsn::platform;
using tsn::json::Value;
using tsn::test::files_starting;
using tsn::test::read_text;
using tsn::test::write_text;

namespace {
// The fixture has the same name as the store under test, so test bodies must write
// tp::KeyValueStore: a bare KeyValueStore there means this class. It adds nothing to ScratchDir;
// each test starts with its own empty folder in dir.
class KeyValueStore : public tsn::test::ScratchDir {};

TEST_F(KeyValueStore, OneSharedInstancePerFile) {
    auto a = tp::KeyValueStore::open_path(dir / "install.json");
    // The extra "." spells the same file differently, so a and b match only if paths are
    // normalised before the lookup.
    auto b = tp::KeyValueStore::open_path(dir / "." / "install.json");
    EXPECT_EQ(a, b);
    a->set("install_id", "x");
    // No save happens in between: b sees the value because both handles share one store in memory.
    EXPECT_EQ(*b->get("install_id"), "x");
    EXPECT_NE(a, tp::KeyValueStore::open_path(dir / "debug.json"));
}

// Threads that run until the process ends open stores while the exit handlers run.
TEST_F(KeyValueStore, StillOpensWhileTheProcessExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, where the registry starts late
    // Static, because a handler for std::atexit cannot capture. It is also constructed before the
    // handler is registered, so it is destroyed after the handler has run.
    static std::filesystem::path late;
    late = dir / "late.json";
    EXPECT_EXIT(
        {
            // Registered before the registry exists, so it runs after the registry's teardown would.
            std::atexit([] {
                auto store = tp::KeyValueStore::open_path(late);
                store->set("k", 1);
                // _Exit ends the process inside the handler and replaces the status 4 given to
                // std::exit. Status 0 therefore proves that the handler opened the store and read
                // back its own 1, not the earlier 0; a wrong value gives 3.
                std::_Exit(store->get("k") == Value(1) ? 0 : 3);
            });
            tp::KeyValueStore::open_path(late)->set("k", 0);
            std::exit(4);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(KeyValueStore, OpensInTheAppDataFolderByName) {
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    auto store = tp::KeyValueStore::open("debug.json");
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ((*store)->path(), dir / "com.tessarindo.app" / "debug.json");
    // A save answers with an optional error, so false means that it succeeded.
    EXPECT_FALSE((*store)->set_and_save("debug_mode", true));
    EXPECT_EQ(read_text(dir / "com.tessarindo.app" / "debug.json"), "{\n  \"debug_mode\": true\n}");
}

TEST_F(KeyValueStore, UnusableFilesOpenEmptyAndAreReplacedOnSave) {
    // An array and a number are valid JSON but not objects, so they are treated like the text that
    // does not parse.
    for (const char* content : {"[1]", "{broken", "7"}) {
        // to_string turns the first character into its code, for example '[' into "f91.json". Each
        // content gets its own file and thus its own shared instance.
        const auto path = dir / (std::string("f") + std::to_string(content[0]) + ".json");
        write_text(path, content);
        auto s = tp::KeyValueStore::open_path(path);
        EXPECT_FALSE(s->get("session")) << content;
        EXPECT_FALSE(s->set_and_save("session", Value{{"user", "u"}}));
        EXPECT_EQ(read_text(path), "{\n  \"session\": {\n    \"user\": \"u\"\n  }\n}");
    }
}

TEST_F(KeyValueStore, DamagedFileIsKeptOnceForEachContentBeforeASaveReplacesIt) {
    namespace fs = std::filesystem;
    const auto path = dir / "auth.json";
    const std::string broken = R"({"session": {"user": )";
    write_text(path, broken);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    // Constructing the store directly goes around the shared instances, so each round reads the
    // file again, as a new start of the program would. Three reads of the same damage must leave
    // one copy.
    for (int start = 0; start < 3; ++start) EXPECT_FALSE(tp::KeyValueStore(path).get("session"));
    auto kept = files_starting(dir, "auth.json.corrupt-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_text(kept[0]), broken);
    EXPECT_EQ(fs::status(kept[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    tp::KeyValueStore store(path);
    EXPECT_FALSE(store.set_and_save("session", Value{{"user", "u"}}));
    EXPECT_EQ(read_text(path), "{\n  \"session\": {\n    \"user\": \"u\"\n  }\n}");
    // Different damage in the same file must be kept as well, next to the first copy.
    write_text(path, "[2]");
    tp::KeyValueStore other(path);
    std::set<std::string> contents;
    for (const auto& copy : files_starting(dir, "auth.json.corrupt-")) contents.insert(read_text(copy));
    EXPECT_EQ(contents, (std::set<std::string>{broken, "[2]"}));
}

TEST_F(KeyValueStore, UnreadableFileIsMovedAsideByTheFirstSave) {
    namespace fs = std::filesystem;
    const auto path = dir / "install.json";
    // write_text creates the parent folders, which turns path itself into a folder.
    write_text(path / "inside", "x");  // a folder where the file should be
    tp::KeyValueStore store(path);
    EXPECT_FALSE(store.get("install_id"));
    EXPECT_TRUE(files_starting(dir, "install.json.corrupt-").empty());  // nothing changes until a save
    EXPECT_FALSE(store.set_and_save("install_id", "id"));
    EXPECT_EQ(read_text(path), "{\n  \"install_id\": \"id\"\n}");
    const auto kept = files_starting(dir, "install.json.corrupt-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_text(kept[0] / "inside"), "x");
    // By now a regular file is in place, so a second save has nothing to move aside.
    EXPECT_FALSE(store.set_and_save("install_id", "id2"));
    EXPECT_EQ(files_starting(dir, "install.json.corrupt-").size(), 1u);
}

TEST_F(KeyValueStore, KeepsExistingKeysAndRemovesOnRequest) {
    write_text(dir / "auth.json", R"({"session":{"user":1},"other":true})");
    auto s = tp::KeyValueStore::open_path(dir / "auth.json");
    EXPECT_EQ(*s->get("other"), true);
    EXPECT_FALSE(s->remove_and_save("session"));
    EXPECT_FALSE(s->remove_and_save("session"));  // absent: still written
    EXPECT_EQ(read_text(dir / "auth.json"), "{\n  \"other\": true\n}");
}

}  // namespace
