/*
 * Compares the assets packed into the program with the folder they were made from, and checks the
 * responses served from them. A request path goes through `serve_packed`, which finds the file in
 * PackedAssets, picks a content type by extension and gives HTML pages a policy header with script
 * hashes. The expected bytes and hashes are worked out from the source folder at run time, so the
 * table and the folder must come from the same state of the tree.
 */
#include "lib/app_context.hpp"
#include "platform/desktop/packed_assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

// Defined outside this file and outside the namespace, so the declaration has to stay at global
// scope to link.
const tsn::desktop::PackedTable& tsn_selftest_assets_table();

namespace tsn::desktop {
namespace {

namespace fs = std::filesystem;

const fs::path kFolder = fs::path(TSN_SOURCE_DIR) / "platform/desktop/selftest";

// Opened in binary mode, so that no line ending is changed before the bytes are compared or
// hashed.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Builds a hash source as a policy writes it: the SHA-256 digest in base64 between quotes. 32
// bytes encode to 44 characters plus a closing zero byte, which fits the 64 byte buffer, and `n`
// leaves the zero out.
std::string sha256_source(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, 32);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

class Packed : public ::testing::Test {
protected:
    PackedAssets assets{tsn_selftest_assets_table()};
    std::vector<CspDirective> policy = lib::app_config().policy;
};

TEST_F(Packed, EveryFileOfTheFolderComesBackByteForByte) {
    std::size_t count = 0;
    for (const auto& e : fs::recursive_directory_iterator(kFolder)) {
        if (!e.is_regular_file()) continue;
        ++count;
        std::string key = "/" + fs::relative(e.path(), kFolder).generic_string();
        auto got = assets.get(key);
        ASSERT_TRUE(got) << key;
        EXPECT_EQ(*got, read(e.path())) << key;
    }
    // The loop shows that each file on disk is packed. Equal counts show that nothing else is.
    EXPECT_EQ(assets.files().size(), count);
    EXPECT_FALSE(assets.get("/missing.js"));
    EXPECT_FALSE(assets.get("index.html"));  // keys begin with "/"
}

TEST_F(Packed, PagesCarryThePolicyWithEveryScriptHash) {
    auto r = serve_packed(assets, "/", policy);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/html");
    EXPECT_EQ(r.body, read(kFolder / "index.html"));
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].first, "Content-Security-Policy");
    // Hashed from the file on disk, so a script packed with a stale hash, which a browser would
    // block, fails here.
    const std::string hash = sha256_source(read(kFolder / "selftest.js"));
    EXPECT_EQ(r.headers[0].second,
              "default-src 'self'; script-src 'self' " + hash +
                  "; style-src 'self' 'unsafe-inline'; "
                  "img-src 'self' asset: http://asset.localhost https: http: data: blob:; "
                  "media-src 'self' asset: http://asset.localhost blob:; font-src 'self' data:; "
                  "connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost "
                  "https://*.ingest.sentry.io https://*.ingest.us.sentry.io; "
                  "object-src 'none'; base-uri 'self'; form-action 'none'; frame-ancestors 'none'");
}

TEST_F(Packed, ServesTypesByExtensionAndNotFoundElsewhere) {
    struct Case {
        const char* path;
        int status;
        const char* type;
    } cases[] = {
        {"/index.html?demo=1#x", 200, "text/html"},
        {"/selftest.js", 200, "text/javascript"},
        {"/selftest.css", 200, "text/css"},
        {"/assets/mark.svg", 200, "image/svg+xml"},
        {"/assets/%6Dark.svg", 200, "image/svg+xml"},
        {"/nothing.js", 404, "text/plain"},
        {"/../index.html", 404, "text/plain"},
        {"/%zz", 404, "text/plain"},
    };
    for (const auto& c : cases) {
        auto r = serve_packed(assets, c.path, policy);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.content_type, c.type) << c.path;
        // The policy belongs to documents, so scripts, styles, images and the plain text 404 go
        // out without extra headers.
        if (std::string_view(c.type) != "text/html") {
            EXPECT_TRUE(r.headers.empty()) << c.path;
        }
    }
}

TEST(PackedPages, InlineScriptsOfAPageAreHashedForThatPageOnly) {
    static constexpr std::string_view kScripts[] = {"'sha256-a'"};
    static constexpr std::string_view kInline[] = {"'sha256-inline'"};
    static constexpr PageHashes kPages[] = {{"/page.html", {kInline, 1}}};
    static constexpr PackedFile kFiles[] = {{"/x", 0, 0, 0}};
    // The table only points into the static arrays above, each with a count of 1. The data pointer
    // can be null because no file content is read here.
    PackedTable table{nullptr, {kFiles, 1}, {kScripts, 1}, {kPages, 1}};
    PackedAssets assets(table);
    std::vector<CspDirective> policy{{"script-src", "'self'"}, {"style-src", "'self'"}};
    // 'sha256-a' is in the policy of both pages, while the inline hash appears for /page.html
    // alone. Hashes go after the sources already in script-src, and style-src is left as it was.
    EXPECT_EQ(assets.page_policy("/page.html", policy), "script-src 'self' 'sha256-a' 'sha256-inline'; style-src 'self'");
    EXPECT_EQ(assets.page_policy("/other.html", policy), "script-src 'self' 'sha256-a'; style-src 'self'");
}

}  // namespace
}  // namespace tsn::desktop
