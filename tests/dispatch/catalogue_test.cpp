// The command table: its size, modes, names and a few rows other areas rely on.
#include "lib/catalogue.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tl = tsn::lib;

// Two rules are checked per row and two counts over the whole table. The totals, 135 rows of which
// 25 run in `Now` mode, are fixed numbers, so adding or removing a command, or moving it between
// modes, means updating them here.
TEST(Catalogue, HoldsEveryCommandOnceWithValidNames) {
    const auto all = tl::catalogue();
    EXPECT_EQ(all.size(), 135u);
    std::set<std::string_view> names;
    std::size_t now = 0;
    for (const auto& c : all) {
        // `insert` reports false in `second` for a name already in the set, which is how a
        // duplicate row shows up.
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
        EXPECT_GE(c.name.size(), 8u) << c.name;
        EXPECT_LE(c.name.size(), 32u) << c.name;
        EXPECT_NE(c.name.size(), 28u) << c.name;
        for (char ch : c.name) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '_') << c.name;
        if (c.mode == tl::Mode::Now) ++now;
        // Compares addresses, not contents: the lookup must hand out a pointer into the very table
        // that `catalogue()` exposes, never a copy of the row.
        EXPECT_EQ(tl::find_command(c.name), &c);
        for (const auto& a : c.args()) {
            // Checked in both directions: the three record kinds must name a type, and no other
            // kind may carry one. The next check ties choices to `Choice` in the same way.
            const bool needs_type = a.kind == tl::ArgKind::Record || a.kind == tl::ArgKind::OptRecord ||
                                    a.kind == tl::ArgKind::Records;
            EXPECT_EQ(needs_type, !a.type.empty()) << c.name << " " << a.key;
            EXPECT_EQ(a.kind == tl::ArgKind::Choice, !a.choices.empty()) << c.name << " " << a.key;
        }
    }
    EXPECT_EQ(now, 25u);
}

TEST(Catalogue, RowsThatOtherAreasRelyOn) {
    const auto* usage = tl::find_command("sync_get_usage");
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(usage->mode, tl::Mode::Task);
    // Fatal on a mismatch, because the next line indexes the first state.
    ASSERT_EQ(usage->states().size(), 1u);
    EXPECT_EQ(tl::state_param_name(usage->states()[0]), "runtime");
    EXPECT_TRUE(usage->args().empty());

    const auto* cancel = tl::find_command("web_download_cancel");
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->mode, tl::Mode::Now);
    EXPECT_EQ(tl::state_param_name(cancel->states()[0]), "downloads");

    const auto* play = tl::find_command("play_sound");
    ASSERT_NE(play, nullptr);
    ASSERT_EQ(play->args().size(), 7u);
    const char* keys[] = {"id", "path", "volume", "speed", "generation", "trimStart", "trimEnd"};
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(play->args()[i].key, keys[i]);
    // Index 4 is `generation` in the key list above. Its fallback is kept as the text "0", not as
    // a number.
    EXPECT_EQ(play->args()[4].kind, tl::ArgKind::OptU64);
    EXPECT_EQ(play->args()[4].fallback, "0");

    const auto* preview = tl::find_command("web_preview_play");
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->states().size(), 3u);
    EXPECT_EQ(preview->args().back().key, "downloadId");
    EXPECT_EQ(preview->args().back().kind, tl::ArgKind::Text);
}

// Commands that wait on a tool, the network, a person or a big file run on the long-work pool;
// the quick getters and setters and the pads do not.
TEST(Catalogue, LongRunningTasks) {
    for (const char* name : {"youtube_search", "youtube_download", "web_download", "install_binaries", "update_ytdlp",
                             "install_update", "auth_login", "import_and_normalize_sound", "sync_delete_account"}) {
        const auto* c = tl::find_command(name);
        ASSERT_NE(c, nullptr) << name;
        EXPECT_TRUE(c->long_running) << name;
        EXPECT_EQ(c->mode, tl::Mode::Task) << name;
    }
    for (const char* name : {"play_sound", "get_settings", "set_master_volume", "stop_all_sounds", "sync_get_state"})
        EXPECT_FALSE(tl::find_command(name)->long_running) << name;
    // Covers the whole table, not a sample: a `Now` command may not be marked long-running.
    for (const auto& c : tl::catalogue())
        if (c.mode == tl::Mode::Now) {
            EXPECT_FALSE(c.long_running) << c.name;
        }
}

TEST(Catalogue, MatchesNamesByteForByte) {
    // Near misses of a real name: other case, spaces at either end, one byte short, a bare prefix,
    // nothing at all, and a trailing newline. The last entry has 35 bytes, above the 32-byte limit
    // that the names keep.
    for (const char* name : {"Get_debug_mode", "get_debug_mode ", "get_debug_mod", " get_debug_mode", "get",
                             "", "get_debug_mode\n", "sync_dismiss_erased_elsewhere_x_y_z"})
        EXPECT_EQ(tl::find_command(name), nullptr) << '"' << name << '"';
    EXPECT_NE(tl::find_command("get_debug_mode"), nullptr);
    EXPECT_NE(tl::find_command("import_multiple_sounds_with_hash"), nullptr);  // 32 bytes
}
