#pragma once
// The web front end packed into the program at build time (see PackAssets.cmake): one Brotli
// stream per file, looked up by its path inside the build folder ("/index.html"), plus the
// content-security-policy hashes of the scripts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tsn::desktop {

struct PackedFile {
    std::string_view path;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;      // compressed
    std::uint32_t original = 0;  // decompressed
};

struct PageHashes {
    std::string_view path;
    std::span<const std::string_view> hashes;  // inline scripts of that page
};

struct PackedTable {
    const unsigned char* data = nullptr;
    std::span<const PackedFile> files;  // sorted by path
    std::span<const std::string_view> script_hashes;
    std::span<const PageHashes> pages;  // sorted by path
};

// One policy directive: "script-src" with "'self'".
struct CspDirective {
    std::string name;
    std::string sources;
};

// "name sources; name sources; ..."; `extra_script` is appended to script-src.
std::string csp_text(const std::vector<CspDirective>& policy, const std::vector<std::string_view>& extra_script = {});

// Content type by file extension; "application/octet-stream" for unknown ones.
std::string_view content_type_for(std::string_view path);

class PackedAssets {
public:
    explicit PackedAssets(const PackedTable& table) : table_(&table) {}

    const PackedFile* find(std::string_view path) const;
    // Decompressed bytes, or nothing for a path that is not packed (or a damaged stream).
    std::optional<std::string> get(std::string_view path) const;
    // The policy of a page: every script hash and the page's own appended to script-src.
    std::string page_policy(std::string_view path, const std::vector<CspDirective>& policy) const;

    std::span<const PackedFile> files() const { return table_->files; }
    std::span<const std::string_view> script_hashes() const { return table_->script_hashes; }

private:
    const PackedTable* table_;
};

// An answer of the app or asset scheme.
struct SchemeResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Serves a request path of the app's own origin ("/", "/index.html?x", "/assets/a%20b.svg"):
// the file's bytes and type, with the page's policy header on HTML answers; 404 elsewhere.
SchemeResponse serve_packed(const PackedAssets& assets, std::string_view request_path,
                            const std::vector<CspDirective>& policy);

// Percent-decoding; nothing for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace tsn::desktop
