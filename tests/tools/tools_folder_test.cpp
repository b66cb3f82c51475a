/*
 * Exercises the tools folder on disk: what counts as installed, which yt-dlp path is chosen, how
 * the manifest is written, read and recovered, and in what order waiters pass the install gate.
 * The folder and manifest tests create a TempHome first, because its constructor sets
 * XDG_DATA_HOME, from which the functions under test find their folder, and its destructor deletes
 * the tree. They then place files by hand and compare what the functions report. The gate test
 * needs no folder, only threads.
 */
#include "application/tools/binary_manager.hpp"

#include "tools_fixture.hpp"

using namespace tsn::tools;
using tools_test::write_file;
namespace fs = std::filesystem;

TEST(ToolsFolder, AFreshFolderIsCreatedAndHoldsNothing) {
    tools_test::TempHome home;
    auto status = check_binaries_status();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, BinariesStatus{});
    // TempHome makes only its root, so the folder found here was created by the status call
    // itself.
    EXPECT_TRUE(std::filesystem::is_directory(home.bin()));
    EXPECT_EQ(tsn::records::to_text(*status),
              R"({"ytdlp_installed":false,"ffmpeg_installed":false,"deno_installed":false,"all_installed":false})");
    // No manifest has been written yet, and that reads as the default value rather than as an
    // error.
    auto manifest = read_binary_manifest();
    ASSERT_TRUE(manifest);
    EXPECT_EQ(*manifest, BinaryManifest{});
}

TEST(ToolsFolder, TheYtdlpProgramFollowsTheInstalledLayout) {
    struct Case {
        bool single, onedir;
        const char* want;  // relative to the tools folder
        bool single_layout;
    };
    // The one-folder layout wins when both are present, and its path is also the answer when
    // neither is, so a path coming back does not mean that the program exists.
    for (const Case c : {Case{false, false, "yt-dlp-onedir/yt-dlp_linux", false}, Case{true, false, "yt-dlp", true},
                         Case{false, true, "yt-dlp-onedir/yt-dlp_linux", false}, Case{true, true, "yt-dlp-onedir/yt-dlp_linux", false}}) {
        // A new home for each case, or the files of the previous one would still count as
        // installed.
        tools_test::TempHome home;
        const auto dir = *binaries_dir();
        if (c.single) write_file(dir / "yt-dlp", "x");
        if (c.onedir) write_file(dir / "yt-dlp-onedir" / "yt-dlp_linux", "x");
        EXPECT_EQ(ytdlp_executable_path(dir), dir / c.want);
        EXPECT_EQ(installed_ytdlp_layout(dir), c.single_layout);
        EXPECT_EQ(check_binaries_status()->ytdlp_installed, c.single || c.onedir);
    }
    // A folder where the program should be is no program.
    tools_test::TempHome home;
    const auto dir = *binaries_dir();
    std::filesystem::create_directories(dir / "yt-dlp");
    EXPECT_FALSE(installed_ytdlp_layout(dir));
    EXPECT_EQ(ytdlp_executable_path(dir), dir / "yt-dlp-onedir" / "yt-dlp_linux");
}

TEST(ToolsFolder, AllInstalledNeedsAllThree) {
    tools_test::TempHome home;
    const auto dir = *binaries_dir();
    write_file(dir / "yt-dlp-onedir" / "yt-dlp_linux", "x");
    write_file(dir / "ffmpeg", "x");
    // Two of the three are in place here, and deno is still missing.
    EXPECT_FALSE(check_binaries_status()->all_installed);
    std::filesystem::create_directories(dir / "deno");  // any entry counts
    EXPECT_EQ(*check_binaries_status(), (BinariesStatus{true, true, true, true}));
}

TEST(Manifest, IsWrittenInItsExactForm) {
    tools_test::TempHome home;
    ASSERT_TRUE(write_binary_manifest({std::nullopt, true, false}));
    // The comparison is byte for byte: two-space indent, fixed field order, an absent version as
    // null and no newline at the end.
    EXPECT_EQ(tools_test::read_file(home.bin() / "manifest.json"),
              "{\n  \"ytdlp_version\": null,\n  \"ffmpeg_installed\": true,\n  \"deno_installed\": false\n}");
    ASSERT_TRUE(write_binary_manifest({"2025.10.22", true, true}));
    EXPECT_EQ(*read_binary_manifest(), (BinaryManifest{"2025.10.22", true, true}));
}

// A damaged manifest is kept beside as "manifest.json.corrupt-<ms>" and replaced by a fresh one.
TEST(Manifest, ReadingRules) {
    struct Case {
        const char* text;
        std::optional<BinaryManifest> want;  // none: damaged
        const char* cause = "";
    };
    // Only ffmpeg_installed is required; a missing version reads as none and a missing
    // deno_installed as false. Unknown fields and trailing newlines are accepted, and an array is
    // read by position and may stop early, so two elements leave deno_installed false. A repeated
    // field, a wrong type, a second value after the first or bytes that are not UTF-8 make the
    // whole text damaged.
    const std::vector<Case> cases = {
        {R"({"ffmpeg_installed": true})", BinaryManifest{std::nullopt, true, false}},
        {R"({"ytdlp_version": null, "ffmpeg_installed": false, "deno_installed": true, "future": [1]})",
         BinaryManifest{std::nullopt, false, true}},
        {"{\"ffmpeg_installed\": true}\n\n", BinaryManifest{std::nullopt, true, false}},
        {R"(["2025.10.22", true])", BinaryManifest{"2025.10.22", true, false}},
        {R"({"ytdlp_version": "x", "deno_installed": true})", std::nullopt, "missing field `ffmpeg_installed`"},
        {"", std::nullopt},
        {R"({"ffmpeg_installed": true, "deno_installed": true, "deno_installed": false})", std::nullopt,
         "duplicate field `deno_installed`"},
        {R"({"ytdlp_version": 5, "ffmpeg_installed": true})", std::nullopt, "invalid type"},
        {R"({"ffmpeg_installed": "true"})", std::nullopt, "invalid type"},
        {R"({"ffmpeg_installed": true} {})", std::nullopt, "trailing characters"},
        {"{\"ytdlp_version\": \"\xff\", \"ffmpeg_installed\": true}", std::nullopt, "valid UTF-8"},
    };
    for (const auto& c : cases) {
        tools_test::TempHome home;
        const fs::path path = home.bin() / "manifest.json";
        write_file(path, c.text);
        auto got = read_binary_manifest();
        // Even a damaged manifest gives a successful read, with the default value in place of the
        // lost one.
        ASSERT_TRUE(got) << c.text << ": " << got.error();
        EXPECT_EQ(*got, c.want.value_or(BinaryManifest{})) << c.text;
        // The kept copy is found by its prefix, since the end of its name changes with the time.
        std::vector<fs::path> kept;
        for (auto& e : fs::directory_iterator(home.bin()))
            if (e.path().filename().string().rfind("manifest.json.corrupt-", 0) == 0) kept.push_back(e.path());
        if (c.want) {
            EXPECT_TRUE(kept.empty()) << c.text;
            continue;
        }
        // Stops the test here unless there is exactly one copy, because kept[0] is read next.
        ASSERT_EQ(kept.size(), 1u) << c.text;
        EXPECT_EQ(tools_test::read_file(kept[0]), c.text);
        EXPECT_EQ(tools_test::read_file(path), manifest_text(BinaryManifest{})) << c.text;
        // Installs and update checks go on from the fresh one.
        ASSERT_TRUE(write_binary_manifest({"2025.10.22", true, false}));
        EXPECT_EQ(*read_binary_manifest(), (BinaryManifest{"2025.10.22", true, false}));
    }
}

// The manifest is written beside and renamed over: a write that cannot be made leaves the old one.
TEST(Manifest, AFailedWriteLeavesTheOldOne) {
    tools_test::TempHome home;
    ASSERT_TRUE(write_binary_manifest({"2025.10.22", true, true}));
    // A folder under the temporary file's name cannot be opened for writing, so the write fails
    // before the rename could touch the manifest.
    fs::create_directories(home.bin() / "manifest.json.tmp");
    auto written = write_binary_manifest({std::nullopt, false, false});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().rfind("Failed to write manifest: ", 0), 0u) << written.error();
    EXPECT_EQ(*read_binary_manifest(), (BinaryManifest{"2025.10.22", true, true}));
}

TEST(ToolsFolder, AnUncreatableFolderFailsEveryOperation) {
    tools_test::TempHome home;
    // A regular file at this path cannot have a "binaries" folder below it, so creating the tools
    // folder fails. The calls below all need that folder first and pass on the same error.
    write_file(home.data(), "a file where the data folder belongs");
    const std::string prefix = "Failed to create binaries dir: ";
    EXPECT_EQ(binaries_dir().error().rfind(prefix, 0), 0u);
    EXPECT_EQ(ffmpeg_path().error().rfind(prefix, 0), 0u);
    EXPECT_EQ(read_binary_manifest().error().rfind(prefix, 0), 0u);
    EXPECT_EQ(write_binary_manifest({}).error().rfind(prefix, 0), 0u);
    EXPECT_EQ(check_binaries_status().error().rfind(prefix, 0), 0u);
}

TEST(InstallGate, WaitersAreServedInTheOrderTheyQueued) {
    YtdlpInstallGate gate;
    std::vector<int> order;
    std::mutex mu;
    // Holding the gate here makes all four threads queue up. The pointer lets the guard be
    // released at a chosen moment instead of at the end of the scope.
    auto first = std::make_unique<YtdlpInstallGate::Guard>(gate.lock());
    std::vector<std::thread> waiters;
    // The count of tickets includes the guard held above, so round 0 waits for 2 and round 3 for
    // 5. Without that wait the threads could queue in any order and the expected result would not
    // be fixed.
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&, i] {
            // Declared before the lock on mu, so it is released after it: the number is recorded
            // while the gate is still held, which makes the recorded order the order of service.
            auto g = gate.lock();
            std::lock_guard l(mu);
            order.push_back(i);
        });
        // The next one starts once this one holds its ticket, however long the thread takes.
        while (gate.queued() < static_cast<std::uint64_t>(i) + 2) std::this_thread::yield();
    }
    // Has to come before the joins, since the waiters cannot finish while this guard is held. Each
    // one then lets the next in as its own guard goes out of scope.
    first.reset();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}
