/*
 * Checks how a yt-dlp release is named, addressed and verified, from the tag rules to the digest
 * picked out of a checksums text. The first tests hand literals straight to the functions. The
 * ReleaseServer tests fetch over HTTP from a local FakeReleaseServer, whose constructor points the
 * base address variables at itself, so it has to exist before the fetch. Failures are compared by
 * their text, whole or by its beginning.
 */
#include "application/tools/ytdlp_install.hpp"

#include "tools_fixture.hpp"

using namespace tsn::tools;

TEST(ReleaseTag, Rule) {
    for (const char* good : {"2025.10.22", "2025.10.22.1", "1"}) EXPECT_TRUE(is_valid_release_tag(good)) << good;
    // The long digit string has 33 characters and is refused, while the 32 ones below pass, so the
    // two together fix the length limit at 32.
    for (const char* bad : {"", ".2025", "2025.", "2025..10", "v2025.10.22", "2025.10.22-nightly",
                            "123456789012345678901234567890123", "2025/10", "../x"})
        EXPECT_FALSE(is_valid_release_tag(bad)) << bad;
    EXPECT_TRUE(is_valid_release_tag(std::string(32, '1')));
}

TEST(ReleaseTag, OnlyAValidTagReachesAnAddress) {
    ::setenv("TSN_TOOLS_DOWNLOAD_BASE", "https://dl.example", 1);
    EXPECT_EQ(ytdlp_release_file_url(std::string("2025.10.22"), "yt-dlp_linux.zip"),
              "https://dl.example/yt-dlp/yt-dlp/releases/download/2025.10.22/yt-dlp_linux.zip");
    // A missing tag and a malformed one both fall back to the latest release, so "../../x" leaves
    // no trace in the path.
    for (const std::optional<std::string>& tag : {std::optional<std::string>(), std::optional<std::string>("../../x")})
        EXPECT_EQ(ytdlp_release_file_url(tag, "SHA2-256SUMS"),
                  "https://dl.example/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS");
}

TEST(Checksums, Lookup) {
    const std::string h(64, 'a');
    const std::string H(64, 'B');
    struct Case {
        std::string text;
        std::optional<std::string> want;
    };
    // A digest needs exactly 64 hex digits, hence the rows with 63, 65 and the letter g, and it
    // comes back in lower case. The file name must match whole and with its case, so the .sig line
    // does not answer for the zip.
    const std::vector<Case> cases = {
        {h + "  *yt-dlp_linux.zip\n", h},
        {"  " + H + " yt-dlp_linux.zip  \r\nother", std::string(64, 'b')},
        {std::string(63, 'a') + "  yt-dlp_linux.zip\n", std::nullopt},
        {std::string(65, 'a') + "  yt-dlp_linux.zip\n", std::nullopt},
        {h + "  YT-DLP_LINUX.ZIP\n", std::nullopt},
        {std::string(64, 'g') + "  yt-dlp_linux.zip\n" + h + "  yt-dlp_linux.zip", h},  // malformed first line skipped
        {h + "  yt-dlp_linux.zip\n" + std::string(64, 'c') + "  yt-dlp_linux.zip\n", h},  // first one wins
        {h + "  yt-dlp_linux.zip.sig\nyt-dlp_linux.zip\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_checksum_for_asset(c.text, "yt-dlp_linux.zip"), c.want) << c.text;
}

TEST(Checksums, Verification) {
    const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
    // The SHA-256 of the three bytes abc, so this and the vector above have to change together.
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_TRUE(verify_ytdlp_checksum(abc, digest));
    EXPECT_EQ(verify_ytdlp_checksum({'a', 'b'}, digest).error(),
              "The downloaded yt-dlp does not match its published checksum");
}

TEST(ReleaseAnswer, Reading) {
    EXPECT_EQ(parse_github_release(R"({"url":"x","tag_name":"2025.10.22","assets":[{"a":1}]})")->tag_name, "2025.10.22");
    EXPECT_EQ(parse_github_release(R"(["2025.10.22"])")->tag_name, "2025.10.22");
    EXPECT_NE(parse_github_release("{}").error().find("missing field `tag_name`"), std::string::npos);
    EXPECT_FALSE(parse_github_release(R"({"tag_name":null})"));
    EXPECT_FALSE(parse_github_release("\"2025\""));
}

TEST(ReleaseServer, LatestReleaseQuery) {
    tools_test::FakeReleaseServer server;
    const std::string path = "/repos/yt-dlp/yt-dlp/releases/latest";
    server.set(path, {200, R"({"tag_name":"2025.10.22","name":"yt-dlp 2025.10.22"})"});
    auto got = fetch_latest_ytdlp_release();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->tag_name, "2025.10.22");
    EXPECT_EQ(server.agent(path), "tessarindo");

    server.set(path, {200, R"({"name":"no tag"})"});
    // Finding the text at position 0 tests only the prefix and leaves the parser's own wording
    // open.
    EXPECT_EQ(fetch_latest_ytdlp_release().error().rfind("Failed to parse GitHub release: ", 0), 0u);
    server.set(path, {404, "{}"});
    EXPECT_EQ(fetch_latest_ytdlp_release().error().rfind("Failed to check yt-dlp update: ", 0), 0u);
}

TEST(ReleaseServer, ChecksumsFileLimits) {
    tools_test::FakeReleaseServer server;
    const std::string path = "/yt-dlp/yt-dlp/releases/download/2025.10.22/SHA2-256SUMS";
    const std::optional<std::string> tag = "2025.10.22";
    struct Case {
        tools_test::FakeReleaseServer::Route route;
        std::string want;  // "" = accepted
    };
    // The limit is 65536 bytes inclusive. The oversized body is sent once with a declared length
    // and once chunked, without one, so the limit must also hold when no length announces the
    // excess.
    const std::vector<Case> cases = {
        {{200, std::string(65536, 'a')}, ""},
        {{200, std::string(65537, 'a')}, "The yt-dlp checksums file is too large"},
        {{200, std::string(65537, 'a'), true}, "The yt-dlp checksums file is too large"},
        {{200, "\xff\xfe"}, "Invalid yt-dlp checksums file"},
        {{404, "gone"}, "Download of the yt-dlp checksums failed with status: 404 Not Found"},
    };
    for (const auto& c : cases) {
        server.set(path, c.route);
        auto got = fetch_ytdlp_checksums(tag);
        if (c.want.empty()) EXPECT_TRUE(got) << got.error();
        else EXPECT_EQ(got.error(), c.want);
    }
}
