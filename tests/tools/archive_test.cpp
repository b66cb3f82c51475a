/*
 * Covers unpacking a yt-dlp archive, swapping the unpacked folder into place and clearing what
 * earlier installs left. Archives are built in memory and installed under a temporary home, then
 * the folder's contents are compared by name. A failed install must leave no staging folder, and a
 * successful one sets the previous build aside under a prefix that the clean-up recognises.
 */
#include "application/tools/ytdlp_install.hpp"

#include "tools_fixture.hpp"

using namespace tsn::tools;
using tools_test::make_archive;
using tools_test::write_file;
namespace fs = std::filesystem;

namespace {

// Directory iteration has no fixed order, so the names are sorted to compare them with a list.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(YtdlpArchive, UnpacksFilesAndFoldersAndMakesTheProgramExecutable) {
    tools_test::TempHome home;
    const auto dest = home.root / "out";
    auto archive = make_archive({{"yt-dlp_linux", "#!/bin/sh\n"}, {"a/b/", ""}, {"_internal/lib.so", "lib"}});
    ASSERT_TRUE(extract_ytdlp_archive(archive, dest, "yt-dlp_linux"));
    EXPECT_EQ(tools_test::read_file(dest / "_internal" / "lib.so"), "lib");
    EXPECT_TRUE(fs::is_directory(dest / "a" / "b"));
    EXPECT_NE(fs::status(dest / "yt-dlp_linux").permissions() & fs::perms::owner_exec, fs::perms::none);
}

// An entry is refused for its name before its content matters. The program must be a regular file
// at the top of the archive: one inside "bin/", one with another name, or a folder of that name
// all count as missing.
TEST(YtdlpArchive, RefusesUnsafeNamesLinksAndAMissingProgram) {
    struct Case {
        std::vector<tools_test::ZipEntry> entries;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{{"../x", "x"}}, "Unsafe path in the yt-dlp archive: ../x"},
        {{{"./x", "x"}}, "Unsafe path in the yt-dlp archive: ./x"},
        {{{"a//b", "x"}}, "Unsafe path in the yt-dlp archive: a//b"},
        {{{"/x", "x"}}, "Unsafe path in the yt-dlp archive: /x"},
        {{{"C:x", "x"}}, "Unsafe path in the yt-dlp archive: C:x"},
        // The ZIP reader takes backslashes for separators, so a climb written with them is caught too.
        {{{"..\\x", "x"}}, "Unsafe path in the yt-dlp archive: ../x"},
        {{{"yt-dlp_linux", "x"}, {"lib", "", true}}, "Unexpected link in the yt-dlp archive: lib"},
        {{{"bin/yt-dlp_linux", "x"}}, "yt-dlp_linux is missing from the yt-dlp archive"},
        {{{"yt-dlp", "x"}, {"_internal/x.so", "so"}}, "yt-dlp_linux is missing from the yt-dlp archive"},
        {{{"yt-dlp_linux/", ""}, {"yt-dlp_linux/x", "x"}}, "yt-dlp_linux is missing from the yt-dlp archive"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh home, so a folder left by one cannot show up in the next.
        tools_test::TempHome home;
        const auto dir = *binaries_dir();
        auto got = install_ytdlp_onedir(dir, make_archive(c.entries));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.want);
        EXPECT_TRUE(names_in(dir).empty()) << "staging left behind for " << c.want;
    }
    tools_test::TempHome home;
    // Only the start of the message is compared, as the rest is the ZIP reader's own wording.
    EXPECT_EQ(install_ytdlp_onedir(*binaries_dir(), {'n', 'o', 't', 'z', 'i', 'p'}).error().rfind(
                  "Failed to open the yt-dlp archive: ", 0),
              0u);
}

TEST(YtdlpArchive, EntryCountLimit) {
    for (const std::size_t count : {kMaxArchiveEntries, kMaxArchiveEntries + 1}) {
        tools_test::TempHome home;
        std::vector<tools_test::ZipEntry> entries{{"yt-dlp_linux", "x"}};
        // The program is already in the list, so starting at 1 gives exactly the wanted number of
        // entries, at the limit and one above it.
        for (std::size_t i = 1; i < count; ++i) entries.push_back({"f/" + std::to_string(i), ""});
        auto got = install_ytdlp_onedir(*binaries_dir(), make_archive(entries));
        if (count == kMaxArchiveEntries) {
            EXPECT_TRUE(got) << got.error();
        } else {
            EXPECT_EQ(got.error(), "The yt-dlp archive holds too many files");
            EXPECT_TRUE(names_in(home.bin()).empty());
        }
    }
}

// The entries hold 400 + 400 + 10000 = 10800 bytes, so a budget of 10800 just fits and 10799
// fails. With 1000, the first two leave 200 for "c", whose copy stops at 201 bytes: enough to know
// that the limit is passed.
TEST(YtdlpArchive, UnpackedSizeLimitCountsTheBytesWritten) {
    const auto archive =
        make_archive({{"yt-dlp_linux", std::string(400, 'a')}, {"b", std::string(400, 'b')}, {"c", std::string(10000, 'c')}});
    tools_test::TempHome home;
    EXPECT_TRUE(extract_ytdlp_archive(archive, home.root / "fits", "yt-dlp_linux", {kMaxArchiveEntries, 10800}));
    for (const std::uint64_t budget : {10799u, 1000u})
        EXPECT_EQ(extract_ytdlp_archive(archive, home.root / std::to_string(budget), "yt-dlp_linux", {kMaxArchiveEntries, budget})
                      .error(),
                  "The yt-dlp archive is too large once unpacked");
    // The copy stops one byte past what was left, however much more the entry holds.
    EXPECT_EQ(fs::file_size(home.root / "1000" / "c"), 201u);
}

TEST(YtdlpInstall, SwapsTheNewBuildInAndClearsTheSingleFileBuild) {
    tools_test::TempHome home;
    const auto dir = *binaries_dir();
    write_file(dir / "yt-dlp", "single");
    write_file(dir / "yt-dlp.tmp", "partial");
    auto first = install_ytdlp_onedir(dir, make_archive({{"yt-dlp_linux", "one"}}));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, dir / "yt-dlp-onedir" / "yt-dlp_linux");
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"yt-dlp-onedir"}));  // no old folder on a first install

    // Installing over an existing build renames the old folder instead of deleting it at once. Its
    // name is the prefix plus 32 characters, and its leading dot sorts it ahead of
    // "yt-dlp-onedir".
    ASSERT_TRUE(install_ytdlp_onedir(dir, make_archive({{"yt-dlp_linux", "two"}})));
    EXPECT_EQ(tools_test::read_file(dir / "yt-dlp-onedir" / "yt-dlp_linux"), "two");
    const auto names = names_in(dir);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].rfind(std::string(kOldPrefix), 0), 0u);
    EXPECT_EQ(names[0].size(), kOldPrefix.size() + 32);
    EXPECT_EQ(tools_test::read_file(dir / names[0] / "yt-dlp_linux"), "one");
}

// Until the onedir program is there, the single file may be the only working copy, so it must not
// be cleared.
TEST(YtdlpInstall, LeftoversStayWhileTheOnedirProgramIsMissing) {
    tools_test::TempHome home;
    const auto dir = *binaries_dir();
    write_file(dir / "yt-dlp", "single");
    remove_ytdlp_leftovers(dir);
    EXPECT_TRUE(fs::exists(dir / "yt-dlp"));
}

TEST(YtdlpInstall, StaleFoldersAreRemovedByPrefix) {
    tools_test::TempHome home;
    const auto dir = *binaries_dir();
    // Each name becomes a folder holding a file "f". The ".other" folder shares the beginning of
    // the name but has neither the staging nor the old prefix, so it must survive.
    for (const char* name : {".yt-dlp-onedir.staging-0123", ".yt-dlp-onedir.old-abcd", "yt-dlp-onedir/yt-dlp_linux", "yt-dlp",
                             ".yt-dlp-onedir.other/x"})
        write_file(dir / name / "f", "x");
    clean_up_ytdlp_folder(dir);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{".yt-dlp-onedir.other", "yt-dlp", "yt-dlp-onedir"}));
}

TEST(YtdlpInstall, ARenameThatKeepsFailingIsTriedSixTimes) {
    tools_test::TempHome home;
    const auto started = std::chrono::steady_clock::now();
    // The source does not exist, so each attempt fails and the last error comes back. Waiting
    // doubles from the given 10 ms.
    auto ec = rename_with_retries(home.root / "missing", home.root / "target", std::chrono::milliseconds(10));
    EXPECT_TRUE(ec);
    // 10 + 20 + 40 + 80 + 160 ms of waiting between the six attempts.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(310));
}
