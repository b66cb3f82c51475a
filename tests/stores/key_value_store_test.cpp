// The small key-value stores: one shared instance per file, tolerant opening, pretty saves.
#include "platform/store/key_value_store.hpp"

#include "store_files.hpp"

#include <cstdlib>

namespace tp = tsn::platform;
using tsn::json::Value;
using tsn::test::read_text;
using tsn::test::write_text;

namespace {
class KeyValueStore : public tsn::test::ScratchDir {};
}  // namespace

TEST_F(KeyValueStore, OneSharedInstancePerFile) {
    auto a = tp::KeyValueStore::open_path(dir / "install.json");
    auto b = tp::KeyValueStore::open_path(dir / "." / "install.json");
    EXPECT_EQ(a, b);
    a->set("install_id", "x");
    EXPECT_EQ(*b->get("install_id"), "x");
    EXPECT_NE(a, tp::KeyValueStore::open_path(dir / "debug.json"));
}

TEST_F(KeyValueStore, OpensInTheAppDataFolderByName) {
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    auto store = tp::KeyValueStore::open("debug.json");
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ((*store)->path(), dir / "com.tessarindo.app" / "debug.json");
    EXPECT_FALSE((*store)->set_and_save("debug_mode", true));
    EXPECT_EQ(read_text(dir / "com.tessarindo.app" / "debug.json"), "{\n  \"debug_mode\": true\n}");
}

TEST_F(KeyValueStore, UnusableFilesOpenEmptyAndAreReplacedOnSave) {
    for (const char* content : {"[1]", "{broken", "7"}) {
        const auto path = dir / (std::string("f") + std::to_string(content[0]) + ".json");
        write_text(path, content);
        auto s = tp::KeyValueStore::open_path(path);
        EXPECT_FALSE(s->get("session")) << content;
        EXPECT_FALSE(s->set_and_save("session", Value{{"user", "u"}}));
        EXPECT_EQ(read_text(path), "{\n  \"session\": {\n    \"user\": \"u\"\n  }\n}");
    }
}

TEST_F(KeyValueStore, KeepsExistingKeysAndRemovesOnRequest) {
    write_text(dir / "auth.json", R"({"session":{"user":1},"other":true})");
    auto s = tp::KeyValueStore::open_path(dir / "auth.json");
    EXPECT_EQ(*s->get("other"), true);
    EXPECT_FALSE(s->remove_and_save("session"));
    EXPECT_FALSE(s->remove_and_save("session"));  // absent: still written
    EXPECT_EQ(read_text(dir / "auth.json"), "{\n  \"other\": true\n}");
}
