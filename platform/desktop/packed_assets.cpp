/*
 * Answers requests for front-end files from a read-only table. `serve_packed` cuts the query,
 * decodes the path and asks `PackedAssets` for the file, which is found by binary search and
 * decompressed afresh on each call. HTML answers also get a policy header joined from the caller's
 * directives and the table's script hashes. `PackedAssets` keeps a bare pointer to the table, so
 * the table must outlive it.
 */
#include "platform/desktop/packed_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace tsn::desktop {

// Extra sources go behind the directive's own: default-src 'self' and script-src 'self' with one
// hash H give "default-src 'self'; script-src 'self' H".
std::string csp_text(const std::vector<CspDirective>& policy, const std::vector<std::string_view>& extra_script) {
    std::string out;
    for (const auto& d : policy) {
        if (!out.empty()) out += "; ";
        out += d.name;
        out += ' ';
        out += d.sources;
        if (d.name == "script-src")
            for (auto h : extra_script) {
                out += ' ';
                out += h;
            }
    }
    return out;
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".wav", "audio/wav"},
        {".mp3", "audio/mpeg"},
        {".ogg", "audio/ogg"},
        {".wasm", "application/wasm"},
    }};
    // A dot before the last slash belongs to a folder: in "/v1.2/readme" the dot is at 3 and the
    // slash at 5, so the file counts as having no extension.
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string ext(path.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, type] : kTypes)
        if (e == ext) return type;
    return "application/octet-stream";
}

const PackedFile* PackedAssets::find(std::string_view path) const {
    auto files = table_->files;
    // Yields the first path not less than the wanted one, which may be another file or the end,
    // hence the check below. The table must be sorted the way `string_view` compares.
    auto it = std::lower_bound(files.begin(), files.end(), path,
                               [](const PackedFile& f, std::string_view p) { return f.path < p; });
    if (it == files.end() || it->path != path) return nullptr;
    return &*it;
}

std::optional<std::string> PackedAssets::get(std::string_view path) const {
    const PackedFile* f = find(path);
    if (!f) return std::nullopt;
    std::string out(f->original, '\0');
    // Goes in as the room in the buffer and comes back as the bytes written; a stream that decodes
    // to fewer bytes than recorded is refused too.
    std::size_t size = out.size();
    auto result = BrotliDecoderDecompress(f->size, table_->data + f->offset, &size,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != f->original) return std::nullopt;
    return out;
}

std::string PackedAssets::page_policy(std::string_view path, const std::vector<CspDirective>& policy) const {
    std::vector<std::string_view> hashes(table_->script_hashes.begin(), table_->script_hashes.end());
    auto pages = table_->pages;
    auto it = std::lower_bound(pages.begin(), pages.end(), path,
                               [](const PageHashes& p, std::string_view x) { return p.path < x; });
    if (it != pages.end() && it->path == path) hashes.insert(hashes.end(), it->hashes.begin(), it->hashes.end());
    return csp_text(policy, hashes);
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '%') {
            out += c;
            continue;
        }
        // Both digits must be there before `std::stoi` sees them, so it cannot throw. In "a%20b"
        // the escape at 1 gives 0x20, a space, and the loop goes on at 4; "%2" ends too early and
        // is refused.
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return std::nullopt;
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return out;
}

SchemeResponse serve_packed(const PackedAssets& assets, std::string_view request_path,
                            const std::vector<CspDirective>& policy) {
    // Cut before decoding, so that an escaped "%3F" stays part of the file name.
    std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
    auto decoded = percent_decode(path);
    SchemeResponse r;
    std::string key = decoded ? *decoded : std::string();
    if (key.empty() || key == "/") key = "/index.html";
    // A malformed escape also leaves the key empty and so turns it into "/index.html"; asking
    // `decoded` again makes that a 404 instead of the start page.
    std::optional<std::string> body = decoded ? assets.get(key) : std::nullopt;
    if (!body) {
        r.status = 404;
        r.content_type = "text/plain";
        r.body = "Not found";
        return r;
    }
    r.content_type = content_type_for(key);
    r.body = std::move(*body);
    if (r.content_type == "text/html") r.headers.emplace_back("Content-Security-Policy", assets.page_policy(key, policy));
    return r;
}

}  // namespace tsn::desktop
