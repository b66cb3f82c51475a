/*
 * Checks the names and the clean-up of temporary import files in real folders under the system's
 * temporary directory. `fresh_dir` gives a test an empty folder, and `touch` puts files of a
 * chosen age in it. The tests then compare what the clean-up functions report with what is left on
 * disk, and remove their folders at the end.
 */
#include "application/web_import/temp.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <unistd.h>

namespace wi = tsn::web_import;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path fresh_dir(const char* name) {
    // The process id keeps test processes that run at the same time out of each other's folders;
    // leftovers under the same name are cleared first.
    auto d = fs::temp_directory_path() / (std::string("tsn-temp-") + name + "-" + std::to_string(getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

void touch(const fs::path& p, std::chrono::system_clock::time_point when) {
    // The temporary stream closes at the end of this statement, so no later write can replace the
    // time set next.
    std::ofstream(p) << "x";
    fs::last_write_time(p, std::chrono::file_clock::from_sys(when));
}

TEST(ImportTemp, PreviewNameRule) {
    struct Case { const char* name; bool preview; };
    const Case cases[] = {
        {"preview-0123abcd.mp3", true},
        {"preview-123e4567-e89b-42d3-a456-426614174000.mp3", true},
        {"preview-.mp3", false},
        {"preview-0123abcd.MP3", false},
        {"Preview-0123abcd.mp3", false},
        {"preview-01_3abcd.mp3", false},
        {"preview-0123abcd.mp3.part", false},
        {"preview-é0123abcd.mp3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(wi::is_preview_temp_name(c.name), c.preview) << c.name;
    std::set<std::string> names;
    for (int i = 0; i < 50; ++i) {
        const auto n = wi::new_preview_file_name();
        EXPECT_EQ(n.size(), 8u + 32u + 4u);  // "preview-", 32 hex digits, ".mp3"
        EXPECT_TRUE(wi::is_preview_temp_name(n)) << n;
        names.insert(n);
    }
    EXPECT_EQ(names.size(), 50u);
}

TEST(ImportTemp, RemovePreviewFilesOnly) {
    const auto d = fresh_dir("previews");
    const auto now = std::chrono::system_clock::now();
    touch(d / "preview-aaaa1111.mp3", now);
    touch(d / "preview-bbbb2222.mp3", now);
    touch(d / "imported.mp3", now);
    // A folder with a valid preview name must survive and stay out of the count; only the two
    // files make up the 2.
    fs::create_directory(d / "preview-cccc3333.mp3");
    EXPECT_EQ(wi::remove_preview_temp_files(d), 2u);
    EXPECT_TRUE(fs::exists(d / "imported.mp3"));
    EXPECT_TRUE(fs::is_directory(d / "preview-cccc3333.mp3"));
    EXPECT_EQ(wi::remove_preview_temp_files(d / "missing"), 0u);
    fs::remove_all(d);
}

TEST(ImportTemp, StaleSweepByAge) {
    const auto d = fresh_dir("sweep");
    const auto now = std::chrono::system_clock::now();
    // Names that start with "preview-" go after one hour (3601 s goes, 3599 s stays), other files
    // after a day (25 h goes, 23 h stays). The ".part" file follows the hour rule although
    // is_preview_temp_name refuses such an ending. A time in the future does not count as old.
    touch(d / "preview-old.mp3", now - 3601s);
    touch(d / "preview-new.mp3", now - 3599s);
    touch(d / "preview-x.mp3.part", now - 3601s);
    touch(d / "clip-23h.mp3", now - 23h);
    touch(d / "clip-25h.mp3", now - 25h);
    touch(d / "future.mp3", now + 1h);
    EXPECT_EQ(wi::cleanup_stale_temp_files(d, now), 3u);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(d)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"preview-new.mp3", "clip-23h.mp3", "future.mp3"}));

    // The start-up sweep covers "youtube" and "web" under "temp".
    const auto app = fresh_dir("app");
    fs::create_directories(app / "temp" / "web");
    fs::create_directories(app / "temp" / "youtube");
    // Both files are two hours old: past the hour for previews, well short of the day for other
    // files.
    touch(app / "temp" / "web" / "preview-abc.mp3", now - 2h);
    touch(app / "temp" / "youtube" / "download.webm", now - 2h);
    wi::clean_import_temp_folders(app);
    EXPECT_FALSE(fs::exists(app / "temp" / "web" / "preview-abc.mp3"));
    EXPECT_TRUE(fs::exists(app / "temp" / "youtube" / "download.webm"));
    fs::remove_all(d);
    fs::remove_all(app);
}

}  // namespace
