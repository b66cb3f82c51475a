/*
 * Runs the updater end to end against a local fake release server and a throwaway signing key.
 * UpdateServer is the shared rig: it serves a manifest and a program, and its settings point
 * check_for_update and install_update at them and at a temporary install folder. Tests change one
 * answer or setting, call the updater, then read back the reply, the server's hit counts and the
 * files in that folder. State carries over within a test, so the steps and table rows depend on
 * their order. Other tests cover version order, environment overrides and how the kind of
 * installation is detected.
 */
#include "application/tools/binary_manager.hpp"
#include "application/updates/commands.hpp"
#include "application/cloud/client.hpp"
#include "infrastructure/overrides/overrides.hpp"
#include "lib/app_context.hpp"

#include "minisign_signer.hpp"
#include "tools_fixture.hpp"

using namespace tsn::updates;
using tools_test::FakeReleaseServer;
namespace fs = std::filesystem;

namespace {

using minisign_test::b64;
using minisign_test::Signer;

// The constructor's body needs the server's address and the signer's key, so both are members that
// exist before it runs. A fresh one offers 26.2.0 to an installed 26.1.193, with a matching
// signature, so a test that changes nothing can install.
struct UpdateServer {
    FakeReleaseServer server;
    Signer signer;
    tools_test::TempHome home;
    UpdaterSettings settings;
    // 100000 bytes; the refusal test sets its cap one byte below this and expects 99999 in the
    // message.
    std::string program = std::string(100000, 'N');

    UpdateServer() {
        settings.endpoints = {server.base() + "/updates/latest.json"};
        // Base64 wraps the text of the whole key file, not the bare key; signatures in the
        // manifest are wrapped the same way.
        settings.pubkey = b64(signer.public_key_file());
        settings.current_version = "26.1.193";
        settings.install_path = home.root / "tessarindo";
        tools_test::write_file(settings.install_path, "old program", true);
        // The notes argument brings its own trailing comma because offer() pastes it straight
        // between two JSON members.
        offer("26.2.0", R"("notes":"Faster pads",)", signer.sign(program));
        server.set("/download/tessarindo", {200, program});
    }
    // Replaces the manifest and leaves the download as it was. A signature made over other bytes
    // therefore gives a mismatch without touching the served program. Empty notes leave the member
    // out altogether.
    void offer(const std::string& version, const std::string& notes, const std::string& signature) {
        server.set("/updates/latest.json",
                   {200, R"({"version":")" + version + "\"," + notes + R"("platforms":{"linux-x86_64":{"url":")" +
                             server.base() + R"(/download/tessarindo","signature":")" + b64(signature) + "\"}}}"});
    }
};

}  // namespace

TEST(AppUpdate, VersionOrder) {
    // The second number decides: 2 beats 1, although 0 is below 193 in the third.
    EXPECT_TRUE(is_newer_version("26.2.0", "26.1.193"));
    EXPECT_TRUE(is_newer_version("v26.1.194", "26.1.193"));
    // A release ranks above its own pre-release, so someone on a beta is offered the final
    // version.
    EXPECT_TRUE(is_newer_version("26.1.193", "26.1.193-beta.1"));
    EXPECT_FALSE(is_newer_version("26.1.193", "26.1.193"));
    // Parts compare as numbers: 99 is below 193, while a comparison as text would put "99" last.
    EXPECT_FALSE(is_newer_version("26.1.99", "26.1.193"));
    // A version that cannot be parsed counts as not newer, so a broken manifest offers nothing.
    EXPECT_FALSE(is_newer_version("not a version", "26.1.193"));
}

TEST(AppUpdate, TheCompiledInKeyIsAMinisignKey) {
    ::unsetenv("TSN_UPDATER_PUBKEY");
    const auto settings = updater_settings();
    EXPECT_FALSE(settings.endpoints.empty());
    // The result is a variant, and holding an Updater means the key was accepted; a mistyped
    // built-in key would show up here and not on a user's machine.
    EXPECT_TRUE(std::holds_alternative<Updater>(Updater::create(settings)));
}

TEST(AppUpdate, CheckAnswers) {
    UpdateServer u;
    // Dereferenced without a check, so the test relies on the call having succeeded.
    EXPECT_EQ(tsn::records::to_text(*check_for_update(u.settings)),
              R"({"available":true,"version":"26.2.0","body":"Faster pads"})");
    u.offer("26.2.0", "", u.signer.sign(u.program));
    EXPECT_EQ(tsn::records::to_text(*check_for_update(u.settings)), R"({"available":true,"version":"26.2.0","body":null})");
    // The same version as the installed one: the reply gives null for the version and does not
    // repeat what the manifest offered.
    u.offer("26.1.193", "", u.signer.sign(u.program));
    EXPECT_EQ(tsn::records::to_text(*check_for_update(u.settings)), R"({"available":false,"version":null,"body":null})");
    u.server.remove("/updates/latest.json");
    // rfind with position 0 is a starts-with test; the rest of the message is left open.
    EXPECT_EQ(check_for_update(u.settings).error().rfind("Update check failed: ", 0), 0u);
    // The manifest is still gone at this point, so getting the key's message shows that a bad key
    // is reported ahead of a failed fetch, and without the "Update check failed" prefix.
    u.settings.pubkey = "%%%";
    EXPECT_EQ(check_for_update(u.settings).error(), "the updater's public key is not valid Base64");
}

// Sorted because directory_iterator gives no fixed order and callers compare whole lists. It does
// not descend into subfolders.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(AppUpdate, InstallReplacesTheProgramAndKeepsTheOldOneUntilTheNewOneStarts) {
    UpdateServer u;
    const fs::path program = u.settings.install_path;
    int restarts = 0;
    // The restart is a callback, so the test can count it and go on running.
    const auto done = install_update(u.settings, [&] { ++restarts; });
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(tools_test::read_file(program), u.program);
    // The served bytes carry no file mode, so the installer has to make the new file executable
    // itself.
    EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);
    // Beside it only the program it replaced, nothing half-written.
    EXPECT_EQ(names_in(program.parent_path()), (std::vector<std::string>{"tessarindo", "tessarindo.old"}));
    EXPECT_EQ(tools_test::read_file(previous_program_path(program)), "old program");

    // The new program did not start: the old one goes back.
    EXPECT_FALSE(roll_back_update(program));
    EXPECT_EQ(tools_test::read_file(program), "old program");
    EXPECT_EQ(names_in(program.parent_path()), (std::vector<std::string>{"tessarindo"}));
    // With no old program left to put back the answer is true, the reverse of the call that
    // restored it. Callers must not read true as "rolled back".
    EXPECT_TRUE(roll_back_update(program));

    // It did start: the old one goes.
    ASSERT_TRUE(install_update(u.settings, [] {}));
    // Removes the kept copy and leaves the new program in place; after this there is nothing to
    // roll back to.
    forget_previous_program(program);
    EXPECT_EQ(names_in(program.parent_path()), (std::vector<std::string>{"tessarindo"}));
    EXPECT_EQ(tools_test::read_file(program), u.program);
}

TEST(AppUpdate, InstallRefusals) {
    UpdateServer u;
    // A second key pair, whose signatures are well formed but do not belong to the public key in
    // the settings.
    const Signer stranger;
    struct Case {
        std::function<void()> arrange;
        std::string want;  // prefix
        // Total hits since the server started, not hits for this row: 0, 1, 2, 3, 4, 4. Both
        // signature rows add one because the bytes must arrive before they can be verified.
        int downloads;
    };
    const std::vector<Case> cases = {
        {[&] { u.offer("26.1.193", "", u.signer.sign(u.program)); }, "No update available", 0},
        {[&] { u.offer("26.2.0", "", u.signer.sign("another program")); },
         "Failed to install update: The update's signature does not verify", 1},
        {[&] { u.offer("26.2.0", "", stranger.sign(u.program)); },
         "Failed to install update: The update's signature does not verify", 2},
        // Larger than the cap: announced, and then sent without a length.
        {[&] {
             // Restores a good signature first, so that size is the one reason left to refuse.
             u.offer("26.2.0", "", u.signer.sign(u.program));
             // 100000 - 1 = 99999, one byte too few. The cap stays in force for the next row,
             // which relies on it.
             u.settings.max_download_bytes = u.program.size() - 1;
         },
         "Failed to install update: The update is larger than 99999 bytes", 3},
        {[&] { u.server.set("/download/tessarindo", {200, u.program, true}); },
         "Failed to install update: The update is larger than 99999 bytes", 4},
        {[&] { u.server.remove("/updates/latest.json"); }, "Failed to check for update: ", 4},
    };
    // Rows share one server and its settings, and nothing is reset between them; moving or adding
    // a row changes the counts of those after it.
    for (const auto& c : cases) {
        c.arrange();
        int restarts = 0;
        const auto done = install_update(u.settings, [&] { ++restarts; });
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().rfind(c.want, 0), 0u) << done.error();
        EXPECT_EQ(restarts, 0);
        EXPECT_EQ(u.server.hits("/download/tessarindo"), c.downloads);
        EXPECT_EQ(tools_test::read_file(u.settings.install_path), "old program");
        // The list would also show a leftover partial download or a .old copy, so a refusal must
        // leave the folder as it found it.
        EXPECT_EQ(names_in(u.home.root), (std::vector<std::string>{"tessarindo"})) << c.want;
    }
}

// A program installed where this user cannot write (here: a folder of the kernel's) is left alone,
// with a sentence that says why, before anything is downloaded.
TEST(AppUpdate, AFolderThatCannotBeWrittenIsExplainedBeforeTheDownload) {
    UpdateServer u;
    // The kernel lets nobody create files in /sys, root included, so the result does not depend on
    // who runs the test.
    u.settings.install_path = "/sys/tessarindo";
    const auto done = install_update(u.settings, [] {});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().rfind("Failed to install update: The update cannot be installed because the program's "
                                 "folder /sys is not writable.",
                                 0),
              0u)
        << done.error();
    // Manifest, signature and program are all good here, so zero hits show that the folder is
    // examined before the download starts.
    EXPECT_EQ(u.server.hits("/download/tessarindo"), 0);
}

TEST(AppUpdate, ProgressIsLoggedAtQuarterSteps) {
    auto& logs = tools_test::LogCapture::get();
    // Drops lines captured earlier, since the counts below are exact.
    logs.clear();
    UpdateServer u;
    ASSERT_TRUE(check_for_update(u.settings));
    const auto available = logs.with_message("Update available");
    ASSERT_EQ(available.size(), 1u);
    EXPECT_EQ(available[0].fields["current_version"], "26.1.0");

    ASSERT_TRUE(install_update(u.settings, [] {}));
    const auto progress = logs.with_message("Download progress");
    ASSERT_FALSE(progress.empty());
    std::uint64_t last = 0;
    for (const auto& line : progress) {
        EXPECT_EQ(line.fields["percent"].get<std::uint64_t>() % 25, 0u);
        // Strict growth from 0 rules out repeated lines and one for zero bytes. How many bytes go
        // with each quarter is not pinned.
        EXPECT_GT(line.fields["downloaded_bytes"].get<std::uint64_t>(), last);
        last = line.fields["downloaded_bytes"].get<std::uint64_t>();
    }
    EXPECT_EQ(progress.back().fields["percent"], 100);
    EXPECT_EQ(last, u.program.size());

    // No announced total: no progress lines, the completion line all the same.
    tools_test::write_file(u.settings.install_path, "old program", true);
    // Without a length no percentage can be worked out.
    u.server.set("/download/tessarindo", {200, u.program, true});
    ASSERT_TRUE(install_update(u.settings, [] {}));
    // The log was not cleared in between, so an unchanged count means the second install added no
    // progress lines.
    EXPECT_EQ(logs.with_message("Download progress").size(), progress.size());
    // One from each of the two installs.
    EXPECT_EQ(logs.with_message("Download complete, starting installation").size(), 2u);
}

// The environment points the update, the tools and the cloud at other addresses and keys only
// where test overrides are honoured; a normal start keeps the compiled-in ones.
TEST(AppUpdate, TestOverridesCountOnlyWhereHonoured) {
    // Same order as the list seen() builds, because the two are compared element by element.
    const std::pair<const char*, const char*> overrides[] = {
        {"TSN_UPDATE_ENDPOINT", "http://127.0.0.1:1/latest.json"}, {"TSN_UPDATER_PUBKEY", "a2V5"},
        {"TSN_UPDATE_INSTALL_PATH", "/tmp/elsewhere"},              {"TSN_TOOLS_API_BASE", "http://127.0.0.1:1"},
        {"TSN_TOOLS_DOWNLOAD_BASE", "http://127.0.0.1:2"},          {"TSN_TOOLS_FFMPEG_OWNER", "ff"},
        {"TSN_TOOLS_DENO_OWNER", "dn"},                             {"TSN_CLOUD_API_BASE", "http://127.0.0.1:3/api"},
    };
    // Set before both readings, so the switch alone explains any difference between them.
    for (const auto& [name, value] : overrides) ::setenv(name, value, 1);
    auto seen = [] {
        const auto s = updater_settings();
        const auto t = tsn::tools::tool_sources();
        return std::vector<std::string>{s.endpoints.at(0), s.pubkey, s.install_path.string(), t.api_base, t.download_base,
                                        t.ffmpeg_owner, t.deno_owner, tsn::cloud::cloud_api_base()};
    };
    tsn::overrides::honour_test_overrides(false);
    const auto normal = seen();
    tsn::overrides::honour_test_overrides(true);
    const auto honoured = seen();
    // The environment belongs to the whole process; values left behind would reach later tests.
    for (const auto& [name, value] : overrides) ::unsetenv(name);

    std::vector<std::string> given;
    for (const auto& [name, value] : overrides) given.push_back(value);
    EXPECT_EQ(honoured, given);
    const auto config = tsn::lib::app_config();
    std::error_code ec;
    // Without an override the install path is the running executable, here the test binary itself.
    // The error_code form yields an empty path on failure and does not throw.
    EXPECT_EQ(normal, (std::vector<std::string>{config.updater_endpoints.at(0), config.updater_pubkey,
                                                fs::read_symlink("/proc/self/exe", ec).string(), "https://api.github.com",
                                                "https://github.com", "BtbN", "denoland", "https://api.tessarindo.app/api"}));
}

// The build's marker beside the program, else dpkg's database as dpkg-query reads it, tell how
// the program was installed.
TEST(AppUpdate, InstallationIsToldByTheBuildMarkerAndTheDpkgDatabase) {
    using Kind = Installation::Kind;
    if (!fs::exists("/usr/bin/dpkg-query")) GTEST_SKIP() << "no dpkg-query here";
    tools_test::TempHome home;
    // A database of three installed packages, one of them multi-arch, in dpkg's own layout.
    const fs::path admin = home.root / "dpkg";
    std::string status;
    // Only "renamed" is marked Multi-Arch: same, and its file list carries the architecture in its
    // name. The answer expected below is still the bare package name.
    for (const char* package : {"tessarindo", "renamed", "merged"})
        status += std::string("Package: ") + package +
                  "\nStatus: install ok installed\nVersion: 1\nArchitecture: amd64\nMaintainer: M <m@example.org>\n" +
                  (package == std::string("renamed") ? "Multi-Arch: same\n" : "") + "Description: d\n\n";
    tools_test::write_file(admin / "status", status);
    tools_test::write_file(admin / "info" / "format", "1\n");
    tools_test::write_file(admin / "info" / "tessarindo.list", "/.\n/usr\n/usr/bin\n/usr/bin/tessarindo\n");
    tools_test::write_file(admin / "info" / "renamed:amd64.list", "/opt/renamed/tessarindo\n");
    // Listed under /bin but asked for under /usr/bin, as happens where /bin is a link to /usr/bin.
    tools_test::write_file(admin / "info" / "merged.list", "/bin/tessarindo-merged\n");
    fs::create_directories(admin / "updates");
    // The database is passed for this folder's row too, yet the marker settles the answer.
    tools_test::write_file(home.root / "build" / kBuildTreeMarker, "a build");
    struct Case {
        // An empty admin path means the system's own database; a folder that does not exist gives
        // SelfContained and no error.
        fs::path program, admin;
        Kind kind;
        std::string package;
    };
    const std::vector<Case> cases = {
        {"/usr/bin/tessarindo", admin, Kind::PackageManager, "tessarindo"},
        {"/opt/renamed/tessarindo", admin, Kind::PackageManager, "renamed"},
        {"/usr/bin/tessarindo-merged", admin, Kind::PackageManager, "merged"},
        // dpkg-query takes a path as a pattern: one that only matches a package's file is not it.
        {"/usr/bin/tessarind?", admin, Kind::SelfContained, ""},
        {home.root / "apps" / "tessarindo", admin, Kind::SelfContained, ""},
        {"/usr/bin/tessarindo", home.root / "no-dpkg", Kind::SelfContained, ""},
        // This system's own database.
        {"/usr/bin/dpkg-query", {}, Kind::PackageManager, "dpkg"},
        {home.root / "build" / "tessarindo", admin, Kind::BuildTree, ""},
        // The build writes its marker beside the program it builds.
        {fs::path(TSN_BUILD_ROOT) / "tessarindo", admin, Kind::BuildTree, ""},
    };
    for (const auto& c : cases) {
        const auto got = installation_of(c.program, c.admin);
        EXPECT_EQ(got.kind, c.kind) << c.program;
        EXPECT_EQ(got.package, c.package) << c.program;
    }
}

// A program of the package manager is offered the update with its notes, also where the manifest
// has no download for this platform, and installing it tells how the package manager gets it;
// a program in its build folder is offered nothing and asks nobody. Neither downloads or writes.
TEST(AppUpdate, PackageManagerAndBuildFolderAnswers) {
    using Kind = Installation::Kind;
    UpdateServer u;
    // No "platforms" member at all: being told about a version must not depend on a download for
    // this platform.
    u.server.set("/updates/latest.json", {200, R"({"version":"26.2.0","notes":"Faster pads"})"});
    const fs::path program = u.settings.install_path;
    const std::string package_text =
        "Version 26.2.0 comes through your package manager: update the package tessarindo with your software "
        "updater, or run: sudo apt update && sudo apt install --only-upgrade tessarindo";
    EXPECT_EQ(package_manager_text("26.2.0", "tessarindo"), package_text);
    struct Case {
        Kind kind;
        std::string check;    // the check's answer, or its error
        std::string install;  // the installation's answer, or its error
        // Fetches by the check and the install together: one each for the package manager, none
        // for a build folder.
        int manifest_hits;
    };
    const std::vector<Case> cases = {
        {Kind::PackageManager, R"({"available":true,"version":"26.2.0","body":"Faster pads"})", package_text, 2},
        {Kind::BuildTree, kBuildTreeText, kBuildTreeText, 0},
    };
    for (const auto& c : cases) {
        u.settings.installation = {c.kind, c.kind == Kind::PackageManager ? "tessarindo" : ""};
        // The server counts across both rows, so each is measured as a difference.
        const int hits_before = u.server.hits("/updates/latest.json");
        const auto checked = check_for_update(u.settings);
        EXPECT_EQ(checked ? tsn::records::to_text(*checked) : checked.error(), c.check);
        int restarts = 0;
        const auto done = install_update(u.settings, [&] { ++restarts; });
        // Takes the text from a successful answer or from an error alike, so this line does not
        // tell which of the two it was.
        EXPECT_EQ(done ? done->value_or("") : done.error(), c.install);
        EXPECT_EQ(restarts, 0);
        EXPECT_EQ(u.server.hits("/updates/latest.json") - hits_before, c.manifest_hits);
        EXPECT_EQ(u.server.hits("/download/tessarindo"), 0);
        EXPECT_EQ(tools_test::read_file(program), "old program");
        EXPECT_EQ(names_in(u.home.root), (std::vector<std::string>{"tessarindo"}));
    }

    // Nothing newer: the package manager's program is told so, as any other.
    u.settings.installation = {Kind::PackageManager, "tessarindo"};
    u.server.set("/updates/latest.json", {200, R"({"version":"26.1.193"})"});
    EXPECT_EQ(tsn::records::to_text(*check_for_update(u.settings)), R"({"available":false,"version":null,"body":null})");
    // The same words a self-contained program gets, in place of the package manager's
    // instructions.
    EXPECT_EQ(install_update(u.settings, [] {}).error(), "No update available");
}
