/*
 * Drives the tool installer against a local fake release host and a temporary home, then looks at
 * what is left: returned errors, progress events, files in the tools folder and the recorded
 * manifest. The first tests call the download and unpack functions directly; the later ones go
 * through the registered commands or the startup task. ToolSetServer supplies archives with
 * matching checksum files, and a test spoils a route or an archive to reach a given failure. Where
 * cases of a table or loop share one server or home, changes carry over between them, so their
 * order matters.
 */
#include "application/tools/binary_manager.hpp"
#include "application/tools/commands.hpp"
#include "application/tools/ytdlp_install.hpp"
#include "application/tools/process.hpp"

#include "tools_fixture.hpp"

using namespace tsn::tools;
using tools_test::FakeReleaseServer;
using tools_test::make_archive;
using tools_test::write_file;
namespace fs = std::filesystem;

namespace {

// The tag the release lookup answers and the version the fake yt-dlp is expected to print. Some
// expectations spell it out as 2025.10.22, so a change here has to be made there too.
constexpr const char* kTag = "2025.10.22";
const std::string kReleasePath = "/repos/yt-dlp/yt-dlp/releases/latest";
// Used once the release lookup has given a valid tag; kLatest holds the addresses used when the
// lookup fails or its tag is refused.
const std::string kTagged = std::string("/yt-dlp/yt-dlp/releases/download/") + kTag + "/";
const std::string kLatest = "/yt-dlp/yt-dlp/releases/latest/download/";
const std::string kFfmpeg = "/ff/FFmpeg-Builds/releases/download/latest/";
const std::string kDeno = "/dn/deno/releases/latest/download/";

// One line in the layout sha256sum writes: hex digest, two spaces, file name. The installer looks
// a sum up by that name, so a line under another name counts as not listed.
std::string sums_line(const std::vector<std::uint8_t>& bytes, std::string_view name) {
    return sha256_hex(bytes) + "  " + std::string(name) + "\n";
}

// A release host that serves a full, consistent tool set, each archive laid out as its project
// publishes the Linux build.
struct ToolSetServer : FakeReleaseServer {
    std::vector<std::uint8_t> ytdlp = tools_test::ytdlp_linux_release();
    std::vector<std::uint8_t> ffmpeg = tools_test::ffmpeg_linux_release("FF");
    std::vector<std::uint8_t> deno = tools_test::deno_linux_release("DN");

    ToolSetServer() {
        set(kReleasePath, {200, std::string(R"({"tag_name":")") + kTag + "\"}"});
        serve_ytdlp(kTagged);
        set(kFfmpeg + std::string(kFfmpegArchive), {200, tools_test::as_text(ffmpeg)});
        set(kFfmpeg + "checksums.sha256", {200, sums_line(ffmpeg, kFfmpegArchive)});
        set(kDeno + std::string(kDenoArchive), {200, tools_test::as_text(deno)});
        set(kDeno + std::string(kDenoArchive) + ".sha256sum", {200, sums_line(deno, kDenoArchive)});
    }
    // The list starts with an entry for another file, so taking the first sum instead of the one
    // under the archive's name would fail the install.
    void serve_ytdlp(const std::string& prefix) {
        set(prefix + std::string(kYtdlpAssets.archive_name), {200, tools_test::as_text(ytdlp)});
        set(prefix + "SHA2-256SUMS", {200, "0000  other\n" + sums_line(ytdlp, kYtdlpAssets.archive_name)});
    }
};

struct Tools : tools_test::AppFixture {
    Tools() { register_tool_commands(dispatcher.registry()); }
};

}  // namespace

TEST(DownloadWithProgress, EventsAndLimits) {
    FakeReleaseServer server;
    tools_test::RecordingEmitter emitter;
    const std::string body(200000, 'z');
    server.set("/plain", {200, body});
    server.set("/chunked", {200, body, true});
    server.set("/empty", {200, ""});
    server.set("/moved", {200, "", false, server.base() + "/plain"});

    // The limit equals the body, 200000 bytes, and the download passes: the limit is the largest
    // size allowed. With 199999 further down, the same body is refused before the first event.
    auto got = download_with_progress(emitter, server.base() + "/plain", "ffmpeg", 200000);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->size(), body.size());
    auto events = emitter.payloads("binary-download-progress");
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back(), R"({"binary":"ffmpeg","downloaded":200000,"total":200000,"done":true})");
    EXPECT_NE(events.front().find(R"("done":false)"), std::string::npos);

    // No length is declared here, so the 100000 limit can only be noticed while the body arrives.
    // Events may already have gone out by then, and they must not claim a total.
    tools_test::RecordingEmitter chunked;
    EXPECT_EQ(download_with_progress(chunked, server.base() + "/chunked", "yt-dlp", 100000).error(),
              "The yt-dlp download is too large");
    for (const auto& e : chunked.payloads("binary-download-progress")) EXPECT_NE(e.find(R"("total":null)"), std::string::npos);

    tools_test::RecordingEmitter declared;
    EXPECT_EQ(download_with_progress(declared, server.base() + "/plain", "yt-dlp", 199999).error(),
              "The yt-dlp download is too large");
    EXPECT_TRUE(declared.payloads("binary-download-progress").empty());

    // An empty body has no progress step, so the final event is the only one. Its total is 0 and
    // not null, because the length is known to be zero.
    tools_test::RecordingEmitter empty;
    ASSERT_TRUE(download_with_progress(empty, server.base() + "/empty", "deno", std::nullopt));
    EXPECT_EQ(empty.payloads("binary-download-progress"),
              (std::vector<std::string>{R"({"binary":"deno","downloaded":0,"total":0,"done":true})"}));

    tools_test::RecordingEmitter missing;
    EXPECT_EQ(download_with_progress(missing, server.base() + "/nothing", "deno", std::nullopt).error(),
              "Download deno failed with status: 404 Not Found");
    EXPECT_TRUE(missing.payloads("binary-download-progress").empty());

    auto moved = download_with_progress(emitter, server.base() + "/moved", "ffmpeg", std::nullopt);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->size(), body.size());
    // Only the start of the sentence is compared. With position 0, rfind can match at the very
    // start only, so a result of 0 means the prefix is there.
    EXPECT_EQ(download_with_progress(emitter, "http://127.0.0.1:1/x", "ffmpeg", std::nullopt).error().rfind(
                  "Failed to download ffmpeg: ", 0),
              0u);
    // A body that breaks off is a failure, not a short archive, and gets no final event.
    server.set("/broken", {200, body, false, "", 1000});
    tools_test::RecordingEmitter broken;
    EXPECT_EQ(download_with_progress(broken, server.base() + "/broken", "ffmpeg", std::nullopt).error().rfind(
                  "Stream error for ffmpeg: ", 0),
              0u);
    for (const auto& e : broken.payloads("binary-download-progress"))
        EXPECT_NE(e.find(R"("done":false)"), std::string::npos) << e;
}

// The archive bytes as the downloaded file they are installed from.
fs::path archive_file(const fs::path& dir, const std::vector<std::uint8_t>& bytes) {
    const fs::path p = dir / "archive.part";
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before the path is handed to the installer.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
}

TEST(InstallProgram, KeepsTheTempFileWhenTheRenameFails) {
    tools_test::TempHome home;
    const auto dir = *binaries_dir();
    // A folder in the program's place cannot be replaced by a rename.
    fs::create_directories(dir / "deno" / "x");
    const auto got = install_program_from_archive(archive_file(home.root, make_archive({{"deno", "DN"}})), dir / "deno",
                                                  kDenoRelease);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind("Failed to rename temp file: ", 0), 0u) << got.error();
    // The temp file is whole and already executable when the rename is tried. Setting the mode
    // afterwards would leave a moment with a program in place that cannot run.
    EXPECT_EQ(tools_test::read_file(dir / "deno.tmp"), "DN");
    EXPECT_NE(fs::status(dir / "deno.tmp").permissions() & fs::perms::owner_exec, fs::perms::none);

    EXPECT_EQ(install_program_from_archive(archive_file(home.root, {'n', 'o', 'p', 'e'}), dir / "ffmpeg", kFfmpegRelease)
                  .error()
                  .rfind("Failed to open ffmpeg ZIP: ", 0),
              0u);
}

// The program is taken only from where its project puts it: ffmpeg's "<archive>/bin/ffmpeg",
// deno's "deno" at the top. Other entries of that name are passed over; a link or folder in the
// program's place refuses the archive.
TEST(InstallProgram, TakesOnlyARegularFileAtItsPlaceInTheRelease) {
    using tools_test::ArchiveForm;
    using tools_test::ZipEntry;
    const std::string top = "ffmpeg-master-latest-linux64-gpl/";
    const std::string bin = top + "bin/";
    const std::string link_refused = "The ffmpeg archive holds ffmpeg as a link or folder, not a file";
    const std::string not_found = "ffmpeg binary not found in ZIP archive";
    struct Case {
        const char* name;
        const ToolArchive& tool;
        std::vector<ZipEntry> entries;
        ArchiveForm form;
        std::string want;  // installed content, or the failure
        bool ok;
    };
    // In the second case three look-alikes come first: doc/ffmpeg, a top-level ffmpeg and
    // bin/ffmpeg.exe. The install must go past them and write FF; stopping at the first matching
    // file name would give doc. The third case shows that the top folder counts too, as
    // other/bin/ffmpeg is passed over. The link and folder cases sit at the right place and are
    // refused with their own sentence, not reported as not found.
    const std::vector<Case> cases = {
        {"release", kFfmpegRelease, tools_test::ffmpeg_linux_entries("FF"), ArchiveForm::TarXz, "FF", true},
        {"same name elsewhere first", kFfmpegRelease,
         {{top + "doc/ffmpeg", "doc"}, {"ffmpeg", "top"}, {bin + "ffmpeg.exe", "win"}, {bin + "ffmpeg", "FF"}},
         ArchiveForm::TarXz, "FF", true},
        {"only elsewhere", kFfmpegRelease, {{top + "doc/ffmpeg", "doc"}, {"other/bin/ffmpeg", "x"}, {"ffmpeg", "x"}},
         ArchiveForm::TarXz, not_found, false},
        {"zip of the ffmpeg layout", kFfmpegRelease, tools_test::ffmpeg_linux_entries("FF"), ArchiveForm::Zip,
         "Failed to open ffmpeg ZIP: ", false},
        {"hard link", kFfmpegRelease, {{bin + "ffprobe", "probe"}, {bin + "ffmpeg", "", false, bin + "ffprobe"}},
         ArchiveForm::TarXz, link_refused, false},
        {"symbolic link", kFfmpegRelease, {{bin + "ffmpeg", "", true}}, ArchiveForm::TarXz, link_refused, false},
        {"folder", kFfmpegRelease, {{bin + "ffmpeg/", ""}, {bin + "ffmpeg/x", "x"}}, ArchiveForm::TarXz, link_refused, false},
        {"deno", kDenoRelease, {{"deno", "DN"}}, ArchiveForm::Zip, "DN", true},
        {"deno in a folder", kDenoRelease, {{"bin/deno", "DN"}}, ArchiveForm::Zip, "deno binary not found in ZIP archive",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tools_test::TempHome home;
        const auto dir = *binaries_dir();
        const fs::path dest = dir / c.tool.label;
        const auto got = install_program_from_archive(archive_file(home.root, make_archive(c.entries, c.form)), dest, c.tool);
        if (c.ok) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(tools_test::read_file(dest), c.want);
            EXPECT_NE(fs::status(dest).permissions() & fs::perms::owner_exec, fs::perms::none);
        } else {
            // A failure is compared over the length of want only, so the ZIP case checks its 27
            // leading characters and leaves out the reason after them. An unexpected success
            // becomes the text installed, which matches none of the sentences.
            EXPECT_EQ((got ? std::string("installed") : got.error()).substr(0, c.want.size()), c.want);
            EXPECT_FALSE(fs::exists(dest));
        }
        EXPECT_FALSE(fs::exists(dir / (std::string(c.tool.label) + ".tmp")));
    }
}

// Archives that unpack to more than the limit, whatever their entries declare: the copy stops one
// byte past it and nothing is left behind.
TEST(InstallProgram, AProgramPastTheLimitIsRefusedWhileItIsCopied) {
    tools_test::TempHome home;
    const auto dir = *binaries_dir();
    ArchiveLimits limits;
    limits.bytes = 1 << 20;
    // An honest archive is refused from its header; the same entry declaring 1 KiB is stopped
    // while it is copied.
    for (const auto& bytes : {tools_test::zip_of_zeros("deno", 4 << 20), tools_test::zip_of_zeros("deno", 4 << 20, 1024)}) {
        const auto got = install_program_from_archive(archive_file(home.root, bytes), dir / "deno", kDenoRelease, limits);
        EXPECT_EQ(got ? std::string("installed") : got.error(), "The deno archive is too large once unpacked");
        EXPECT_FALSE(fs::exists(dir / "deno"));
        EXPECT_FALSE(fs::exists(dir / "deno.tmp"));
    }
    // Exactly the size of the program, 4194304 bytes. It has to pass, which pins the limit as
    // inclusive and would show a check that is off by one.
    limits.bytes = 4 << 20;
    ASSERT_TRUE(install_program_from_archive(archive_file(home.root, tools_test::zip_of_zeros("deno", 4 << 20)),
                                             dir / "deno", kDenoRelease, limits));
    EXPECT_EQ(fs::file_size(dir / "deno"), 4u << 20);
}

TEST(InstallBinaries, AFirstRunInstallsAndRecordsEveryTool) {
    ToolSetServer server;
    Tools t;
    const auto r = t.call("install_binaries");
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, "null");
    const auto bin = t.home.bin();
    EXPECT_EQ(tools_test::read_file(bin / "ffmpeg"), "FF");
    EXPECT_EQ(tools_test::read_file(bin / "deno"), "DN");
    EXPECT_TRUE(fs::is_regular_file(bin / "yt-dlp-onedir" / "yt-dlp_linux"));
    EXPECT_TRUE(fs::is_regular_file(bin / "yt-dlp-onedir" / "_internal" / "base_library.zip"));
    EXPECT_FALSE(fs::exists(bin / "ffmpeg.tmp"));
    // The fields are the yt-dlp version, then whether ffmpeg and deno are installed, in that
    // order.
    EXPECT_EQ(*read_binary_manifest(), (BinaryManifest{kTag, true, true}));
    EXPECT_EQ(t.call("check_binaries_status").json,
              R"({"ytdlp_installed":true,"ffmpeg_installed":true,"deno_installed":true,"all_installed":true})");
    // The installed yt-dlp runs from where the web import looks for it, with its folder beside it.
    tsn::web_import::CancelToken token;
    auto run = run_tool_with_deadline({ytdlp_executable_path(bin), {"--version"}}, std::chrono::seconds(20), token);
    ASSERT_TRUE(run.output) << run.error.text;
    EXPECT_EQ(run.output->status, 0u) << run.output->err;
    EXPECT_EQ(run.output->out, "2025.10.22\n");
    // The order of events between the tools is not checked. For each label one single event must
    // carry both the name and the done mark, so one tool's progress and another tool's end cannot
    // add up to a pass.
    auto labels = t.emitter.payloads("binary-download-progress");
    for (const char* label : {"yt-dlp", "ffmpeg", "deno"})
        EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [&](const std::string& p) {
            return p.find(std::string("\"binary\":\"") + label + "\"") != std::string::npos &&
                   p.find("\"done\":true") != std::string::npos;
        })) << label;
}

TEST(InstallBinaries, TheFirstFailureInToolOrderIsAnsweredAndTheOthersStillInstall) {
    ToolSetServer server;
    // ffmpeg's archive has no program; the deno archive does not match its published sum.
    server.ffmpeg = make_archive({{"bin/FFMPEG", "x"}, {"bin/ffprobe", "x"}}, tools_test::ArchiveForm::TarXz);
    server.set(kFfmpeg + std::string(kFfmpegArchive), {200, tools_test::as_text(server.ffmpeg)});
    server.set(kFfmpeg + "checksums.sha256", {200, sums_line(server.ffmpeg, kFfmpegArchive)});
    server.set(kDeno + std::string(kDenoArchive), {200, "tampered"});
    Tools t;
    // Two tools fail and one sentence is answered: ffmpeg comes before deno in the tool order.
    // yt-dlp is installed and recorded all the same, as the manifest below shows.
    EXPECT_EQ(t.error_of("install_binaries"), "ffmpeg binary not found in ZIP archive");
    EXPECT_FALSE(fs::exists(t.home.bin() / "deno"));
    EXPECT_EQ(*read_binary_manifest(), (BinaryManifest{kTag, false, false}));

    // yt-dlp failing too: its sentence wins.
    server.remove(kTagged + "SHA2-256SUMS");
    server.set(kDeno + std::string(kDenoArchive), {200, tools_test::as_text(server.deno)});
    EXPECT_EQ(t.error_of("install_binaries"),
              "Download of the yt-dlp checksums failed with status: 404 Not Found");
    EXPECT_EQ(tools_test::read_file(t.home.bin() / "deno"), "DN");
}

// The most memory the process held at once since it was made, past what it held then.
struct PeakMemory {
    // Finds a line such as "VmRSS:   2048 kB" and gives 2048: stoull skips the blanks after the
    // colon and stops at the unit. A key that is not there gives 0.
    static std::uint64_t status_kib(const std::string& key) {
        std::ifstream in("/proc/self/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
        return 0;
    }
    PeakMemory() {
        // The reset comes first and takes effect here, as the temporary stream closes with the
        // statement. Otherwise a peak from an earlier test would be counted as growth in this one.
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
        base = status_kib("VmRSS");
    }
    // Both figures are in KiB: going from 50000 to a peak of 60000 gives 10240000 bytes.
    std::uint64_t growth() const { return (status_kib("VmHWM") - base) * 1024; }
    std::uint64_t base = 0;
};

// 10 GiB from the release host, as a download that declares it or not, or as a program that
// unpacks to it: every tool is refused with its sentence, with little memory, and leaves nothing.
TEST(InstallBinaries, HugeDownloadsAndArchivesAreRefusedWithLittleMemory) {
    constexpr std::uint64_t k10GiB = std::uint64_t(10) << 30;
    ToolSetServer server;
    const std::string ffmpeg_path = kFfmpeg + std::string(kFfmpegArchive);
    const std::string deno_path = kDeno + std::string(kDenoArchive);
    const auto serve = [&](const std::string& path, const std::string& sums_path, std::string_view name,
                           const std::vector<std::uint8_t>& archive) {
        server.set(path, {200, tools_test::as_text(archive)});
        server.set(sums_path, {200, sums_line(archive, name)});
    };
    const auto serve_ffmpeg = [&](const std::vector<std::uint8_t>& a) {
        serve(ffmpeg_path, kFfmpeg + "checksums.sha256", kFfmpegArchive, a);
    };
    const auto serve_deno = [&](const std::vector<std::uint8_t>& a) {
        serve(deno_path, deno_path + ".sha256sum", kDenoArchive, a);
    };
    const auto zeros = [](bool declared) {
        FakeReleaseServer::Route r;
        r.zeros = std::uint64_t(10) << 30;
        r.chunked = !declared;
        return r;
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string want;
    };
    // The cases that declare or send 10 GiB stop at the download. The others pass it and grow when
    // unpacked, with a matching sum, so the size alone refuses them. In the one with doc/big the
    // oversized entry is not the program, so bytes that are only skipped on the way to it must
    // count towards the limit.
    const std::vector<Case> cases = {
        {"ffmpeg declares 10 GiB", [&] { server.set(ffmpeg_path, zeros(true)); }, "The ffmpeg download is too large"},
        {"ffmpeg sends 10 GiB", [&] { server.set(ffmpeg_path, zeros(false)); }, "The ffmpeg download is too large"},
        {"ffmpeg of 10 GiB", [&] { serve_ffmpeg(tools_test::ffmpeg_release_of_zeros(k10GiB)); },
         "The ffmpeg archive is too large once unpacked"},
        {"10 GiB before ffmpeg",
         [&] { serve_ffmpeg(tools_test::ffmpeg_release_of_zeros(k10GiB, "ffmpeg-master-latest-linux64-gpl/doc/big")); },
         "The ffmpeg archive is too large once unpacked"},
        {"deno declares 10 GiB", [&] { server.set(deno_path, zeros(true)); }, "The deno download is too large"},
        {"deno sends 10 GiB", [&] { server.set(deno_path, zeros(false)); }, "The deno download is too large"},
        {"deno of 10 GiB", [&] { serve_deno(tools_test::zip_of_zeros("deno", k10GiB)); },
         "The deno archive is too large once unpacked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The good archives go back first and the case then spoils one. In the other order a case
        // would lose its own change, and without the reset the damage of the case before would
        // remain.
        serve_ffmpeg(server.ffmpeg);
        serve_deno(server.deno);
        c.arrange();
        Tools t;
        // Made after the case's archive is built, so the memory for building it is not taken for
        // the installer's.
        const PeakMemory memory;
        EXPECT_EQ(t.error_of("install_binaries"), c.want);
        EXPECT_LT(memory.growth(), 100u << 20);
        // The other tool is installed; the refused one leaves no download, program or temp file.
        const bool ffmpeg = c.want.find("ffmpeg") != std::string::npos;
        // For a refused ffmpeg this expects the tag, false, true; for a refused deno the tag,
        // true, false.
        EXPECT_EQ(*read_binary_manifest(), (BinaryManifest{kTag, !ffmpeg, ffmpeg}));
        for (const auto& e : fs::directory_iterator(t.home.bin())) {
            const std::string name = e.path().filename().string();
            EXPECT_TRUE(name == "manifest.json" || name == "yt-dlp-onedir" || name == (ffmpeg ? "deno" : "ffmpeg")) << name;
        }
    }
}

TEST(InstallYtdlp, ChecksumsAndReleaseLookupFailures) {
    ToolSetServer server;
    Tools t;
    struct Case {
        std::function<void()> arrange;
        std::string want;  // "" = installed
        std::optional<std::string> recorded;
    };
    // The cases share one server and one home and build on each other. The tagged sums stay wrong
    // after the second case, so the third can succeed only from the latest addresses it adds, and
    // the fourth relies on those still being served. The two failures must come first, since they
    // expect that no version is recorded and no folder exists.
    const std::vector<Case> cases = {
        {[&] { server.set(kTagged + "SHA2-256SUMS", {200, "0000  other\n"}); },
         "yt-dlp_linux.zip is not listed in the yt-dlp checksums", std::nullopt},
        {[&] { server.set(kTagged + "SHA2-256SUMS", {200, sums_line({'x'}, kYtdlpAssets.archive_name)}); },
         "The downloaded yt-dlp does not match its published checksum", std::nullopt},
        // An unreachable release interface, and then an invalid tag: the "latest" addresses.
        {[&] {
             server.remove(kReleasePath);
             server.serve_ytdlp(kLatest);
         },
         "", std::string("latest")},
        {[&] { server.set(kReleasePath, {200, R"({"tag_name":"../../evil"})"}); }, "", std::string("latest")},
    };
    for (const auto& c : cases) {
        c.arrange();
        const auto r = t.error_of("update_ytdlp");
        EXPECT_EQ(r, c.want);
        EXPECT_EQ(read_binary_manifest()->ytdlp_version, c.recorded);
        if (!c.want.empty()) {
            EXPECT_FALSE(fs::exists(t.home.bin() / "yt-dlp-onedir"));
        }
    }
}

TEST(UpdateYtdlp, TwoCallsTogetherDownloadOnceUnlessTheFirstFails) {
    struct Case {
        int failures;  // of the checksums request
        int refused;   // calls answered with an error
    };
    // With no failure the second call finds the work done. With one failure the call that asks
    // first is refused and the other installs; either thread may be that one, so refusals are
    // counted and not tied to a call.
    for (const Case c : {Case{0, 0}, Case{1, 1}}) {
        ToolSetServer server;
        server.set(kTagged + "SHA2-256SUMS",
                   {200, sums_line(server.ytdlp, kYtdlpAssets.archive_name), false, "", 0, c.failures});
        Tools t;
        // Both calls queue behind a holder of the lock before either can install.
        auto holder = std::make_unique<YtdlpInstallGate::Guard>(TOOL_INSTALL_LOCK.lock());
        auto first = std::async(std::launch::async, [&] { return t.error_of("update_ytdlp"); });
        auto second = std::async(std::launch::async, [&] { return t.error_of("update_ytdlp"); });
        while (TOOL_INSTALL_LOCK.queued() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The loop above waits for three in the queue, the holder and both calls, so neither call
        // can start after the other has finished.
        holder.reset();
        int refused = 0;
        for (const std::string& error : {first.get(), second.get()}) {
            if (error.empty()) continue;
            ++refused;
            EXPECT_EQ(error, "Download of the yt-dlp checksums failed with status: 500 Internal Server Error");
        }
        EXPECT_EQ(refused, c.refused);
        // One archive request in both rounds: a failed checksum request ends its call before the
        // archive is fetched.
        EXPECT_EQ(server.hits(kTagged + std::string(kYtdlpAssets.archive_name)), 1);
        EXPECT_EQ(read_binary_manifest()->ytdlp_version, std::optional<std::string>(kTag));
    }
}

TEST(CheckYtdlpUpdate, OffersTheNewestTagWhenTheInstallIsOldOrSingleFile) {
    ToolSetServer server;
    Tools t;
    // No recorded version: no request at all.
    EXPECT_EQ(t.call("check_ytdlp_update").json, "null");
    EXPECT_EQ(server.total_hits(), 0);

    struct Case {
        std::string recorded;
        bool single_file, onedir;
        std::string want;
    };
    // The current tag in the folder layout is up to date; the same tag as a single file is offered
    // again, so that the layout can change. With neither on disk there is nothing to update. The
    // recorded word latest equals no tag, so the newest one is offered.
    for (const Case& c : {Case{kTag, false, true, "null"}, Case{kTag, true, false, "\"2025.10.22\""},
                          Case{kTag, false, false, "null"}, Case{"2025.01.01", false, true, "\"2025.10.22\""},
                          Case{"latest", false, true, "\"2025.10.22\""}}) {
        fs::remove_all(t.home.bin());
        ASSERT_TRUE(write_binary_manifest({c.recorded, true, true}));
        if (c.single_file) write_file(t.home.bin() / "yt-dlp", "x");
        if (c.onedir) write_file(t.home.bin() / "yt-dlp-onedir" / "yt-dlp_linux", "x");
        EXPECT_EQ(t.call("check_ytdlp_update").json, c.want) << c.recorded;
    }
    server.set(kReleasePath, {503, ""});
    EXPECT_EQ(t.error_of("check_ytdlp_update").rfind("Failed to check yt-dlp update: ", 0), 0u);
}

TEST(StartupTask, CleansUpMigratesAndAnnouncesWithoutInstallingAnUpdate) {
    ToolSetServer server;
    Tools t;
    const auto bin = *binaries_dir();
    write_file(bin / ".yt-dlp-onedir.staging-1234" / "f", "x");
    write_file(bin / ".yt-dlp-onedir.old-5678" / "f", "x");
    write_file(bin / "yt-dlp", "single");
    ASSERT_TRUE(write_binary_manifest({"2024.01.01", true, true}));

    ytdlp_startup_task(t.app, std::chrono::milliseconds(0));
    EXPECT_FALSE(fs::exists(bin / ".yt-dlp-onedir.staging-1234"));
    EXPECT_FALSE(fs::exists(bin / ".yt-dlp-onedir.old-5678"));
    EXPECT_FALSE(fs::exists(bin / "yt-dlp"));
    EXPECT_TRUE(fs::is_regular_file(bin / "yt-dlp-onedir" / "yt-dlp_linux"));
    EXPECT_EQ(read_binary_manifest()->ytdlp_version, std::optional<std::string>(kTag));
    // Up to date after the migration: nothing announced.
    EXPECT_TRUE(t.emitter.payloads("ytdlp-update-available").empty());

    // A newer release later: announced once, not installed.
    server.set(kReleasePath, {200, R"({"tag_name":"2026.01.01"})"});
    // The folder layout is in place now, so there is no migration and the new release is only
    // announced. The recorded version stays at 2025.10.22.
    ytdlp_startup_task(t.app, std::chrono::milliseconds(0));
    EXPECT_EQ(t.emitter.payloads("ytdlp-update-available"), (std::vector<std::string>{"\"2026.01.01\""}));
    EXPECT_EQ(read_binary_manifest()->ytdlp_version, std::optional<std::string>(kTag));
}

TEST(StartupTask, WithoutYtdlpSaysItIsMissingAndChecksNothing) {
    ToolSetServer server;
    Tools t;
    auto& logs = tools_test::LogCapture::get();
    // An empty tools folder, with and without a manifest left from an earlier install.
    for (bool manifest : {false, true}) {
        logs.clear();
        fs::remove_all(t.home.bin());
        if (manifest) {
            ASSERT_TRUE(write_binary_manifest({kTag, true, true}));
        }
        // In the second pass the manifest names a version while the program is gone. The task has
        // to go by the files, or it would ask the release host and could report yt-dlp as up to
        // date.
        ytdlp_startup_task(t.app, std::chrono::milliseconds(0));
        EXPECT_EQ(logs.with_message("yt-dlp is not installed: the web import installs it when it is first needed").size(), 1u);
        EXPECT_TRUE(logs.with_message("yt-dlp is up to date").empty());
        EXPECT_EQ(server.total_hits(), 0);
        EXPECT_TRUE(t.emitter.payloads("ytdlp-update-available").empty());
    }
}

TEST(StartupTask, AFailedMigrationKeepsTheSingleFileBuild) {
    ToolSetServer server;
    // The tag is still found, so the migration starts and fails at the checksums, before the old
    // program is touched.
    server.remove(kTagged + "SHA2-256SUMS");
    Tools t;
    auto& logs = tools_test::LogCapture::get();
    logs.clear();
    const auto bin = *binaries_dir();
    write_file(bin / "yt-dlp", "single");
    ytdlp_startup_task(t.app, std::chrono::milliseconds(0));
    EXPECT_EQ(tools_test::read_file(bin / "yt-dlp"), "single");
    EXPECT_FALSE(fs::exists(bin / "yt-dlp-onedir"));
    const auto warned = logs.with_message("yt-dlp migration failed (retried at next launch)");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields["error"], "Download of the yt-dlp checksums failed with status: 404 Not Found");
}
