/*
 * Checks how local files are served to the page: which paths the scope admits, how byte ranges are
 * cut, and that a range of a huge file costs only its own length. The fixture builds a fresh
 * folder tree for each test, with images and sounds in scope and traps beside them, and removes it
 * afterwards. serve_local_file returns the bytes themselves, while open_local_file returns a
 * descriptor with an offset and a length.
 */
#include "platform/desktop/local_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tsn::desktop {
namespace {

namespace fs = std::filesystem;

class LocalFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tsn-local-files.XXXXXX";
        root = mkdtemp(tmpl);
        fs::create_directories(root / "images");
        fs::create_directories(root / "sounds");
        write(root / "images/pad.png", "PNGDATA");
        write(root / "sounds/a.wav", "0123456789");
        write(root / "auth.json", R"({"session":"secret"})");
        write(root / "images-old/x.png", "outside");
        // The link lies in scope but its target does not, so a check of the path's text alone
        // would let it through.
        fs::create_symlink(root / "auth.json", root / "images/link.png");
        // Opening a pipe for reading normally blocks until a writer comes, so a plain open would
        // hang the test.
        mkfifo((root / "sounds/pipe.wav").c_str(), 0600);
        scope = LocalFileScope({root / "images", root / "sounds"});
    }
    void TearDown() override { fs::remove_all(root); }
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of the statement, so the text is on file before
        // anything reads it.
        std::ofstream(p) << text;
    }
    fs::path root;
    LocalFileScope scope;
};

TEST_F(LocalFiles, ServesOnlyFilesInsideTheScopeFolders) {
    struct Case {
        std::string path;
        int status;
    } cases[] = {
        {(root / "images/pad.png").string(), 200},
        {(root / "sounds/a.wav").string(), 200},
        {(root / "auth.json").string(), 403},
        {(root / "images/../auth.json").string(), 403},
        {(root / "images/link.png").string(), 403},  // a link out of the scope
        {(root / "images-old/x.png").string(), 403},  // a sibling whose name starts the same
        {(root / "images").string(), 403},
        {"images/pad.png", 403},  // relative
        {"", 403},
        {(root / "images/missing.png").string(), 404},
        {(root / "sounds/pipe.wav").string(), 404},  // answered at once, no writer awaited
    };
    for (const auto& c : cases) {
        auto r = serve_local_file(scope, c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        // The refusal repeats the path exactly as it was asked for, not in a resolved form.
        if (c.status == 403) {
            EXPECT_EQ(r.body, "asset protocol not configured to allow the path: " + c.path);
        }
    }
    auto ok = serve_local_file(scope, (root / "images/pad.png").string());
    EXPECT_EQ(ok.body, "PNGDATA");
    EXPECT_EQ(ok.content_type, "image/png");
}

// The file holds ten bytes and both ends of a range count: 2-4 gives three bytes, -2 the last two,
// and 5-100 is cut at the end. A start past the end gives 416, and an empty range the whole file.
TEST_F(LocalFiles, AnswersByteRangesForMediaElements) {
    const std::string wav = (root / "sounds/a.wav").string();
    struct Case {
        const char* range;
        int status;
        const char* body;
    } cases[] = {
        {"bytes=2-4", 206, "234"},
        {"bytes=7-", 206, "789"},
        {"bytes=-2", 206, "89"},
        {"bytes=5-100", 206, "56789"},
        {"bytes=20-30", 416, ""},
        {"", 200, "0123456789"},
    };
    for (const auto& c : cases) {
        auto r = serve_local_file(scope, wav, c.range);
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.body, c.body) << c.range;
    }
}

// Bytes this process has read through system calls so far.
std::uint64_t bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    // Each line reads "key: value" and extraction splits at spaces, so the colon stays in the key.
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

TEST_F(LocalFiles, ARangeOfALargeFileReadsOnlyThatRange) {
    const fs::path big = root / "sounds/long.wav";
    constexpr std::uint64_t kSize = 600ull << 20;
    { std::ofstream(big) << "RIFF"; }
    fs::resize_file(big, kSize);  // sparse: no disk taken
    const std::uint64_t before = bytes_read_so_far();
    const auto t0 = std::chrono::steady_clock::now();
    // Both ends are included: 300001023 - 300000000 + 1 = 1024 bytes, all zero because they lie in
    // the hole.
    auto r = serve_local_file(scope, big.string(), "bytes=300000000-300001023");
    const auto took = std::chrono::steady_clock::now() - t0;
    const std::uint64_t read = bytes_read_so_far() - before;
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, std::string(1024, '\0'));
    // The limit is 64 KiB and not 1024 bytes because reading the counter is counted too.
    EXPECT_LT(read, 64u << 10);
    EXPECT_LT(took, std::chrono::milliseconds(50));

    auto whole = open_local_file(scope, big.string(), "bytes=0-");
    EXPECT_EQ(whole.head.status, 206);
    EXPECT_GE(whole.fd, 0);
    EXPECT_EQ(whole.offset, 0u);
    EXPECT_EQ(whole.length, kSize);
    EXPECT_TRUE(whole.head.body.empty());
    // Still measured from the first reading, so both calls together stay under the limit.
    EXPECT_LT(bytes_read_so_far() - before, 64u << 10);
}

}  // namespace
}  // namespace tsn::desktop
