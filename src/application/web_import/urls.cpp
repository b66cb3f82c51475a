/*
 * Decides which web addresses, temp file paths and search inputs the import accepts, and tidies
 * the text that comes with them. YouTube links are matched as plain text; other addresses go
 * through parse_url, and the scheme, host and path rules then work on the parsed Url. Host names
 * and numeric addresses are judged separately, without any lookup. Query and title helpers decode
 * UTF-8 first, so their limits count characters rather than bytes. Refusals come back as failures,
 * empty values or false, and the only lasting state is the constant host table.
 */
#include "application/web_import/urls.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace tsn::web_import {
namespace {

using records::WebSoundDto;

// ---- UTF-8 ----

// Decodes one scalar at `i` (advancing it); invalid bytes give U+FFFD and advance by one.
char32_t next_scalar(std::string_view s, std::size_t& i, bool* valid = nullptr) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Advancing by just one byte lets the next one be tried as a fresh start, so a damaged byte
    // does not swallow valid text behind it.
    auto bad = [&] {
        ++i;
        if (valid) *valid = false;
        return char32_t{0xFFFD};
    };
    if (c < 0x80) {
        ++i;
        return c;
    }
    // The lead byte gives the length and the top bits, and each following byte adds six more. For
    // E2 82 AC, cp goes 0x2, 0x82, 0x20AC, the euro sign.
    int len = 0;
    char32_t cp = 0;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return bad();
    // A sequence cut off by the end of the text is invalid; without this test the loop would read
    // past the view.
    if (i + len > s.size()) return bad();
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return bad();
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses forms longer than needed, surrogates and values above U+10FFFF. C0 80, for example,
    // decodes to 0, which is below 0x80 and so must not take two bytes.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return bad();
    i += len;
    return cp;
}

// The reverse of next_scalar: six bits go into each trailing byte, and the lead byte marks the
// length. 0x20AC is below 0x10000 and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// One entry per character, so callers can count, cut and trim from both ends without splitting a
// multi-byte sequence.
std::vector<char32_t> scalars(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) out.push_back(next_scalar(s, i));
    return out;
}

std::string from_scalars(const std::vector<char32_t>& cps, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) append_utf8(out, cps[i]);
    return out;
}

// Must be given decoded scalars, not bytes: "à" is C3 A0 in UTF-8, and its second byte alone would
// pass for the no-break space 0xA0.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Tab and the line breaks are both control characters and white space, so the two tests overlap.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Refuses white space anywhere, inner spaces included, so callers trim first if spaces at the ends
// are to be forgiven.
bool fails_character_screen(std::string_view s) {
    for (char32_t c : scalars(s))
        if (is_white_space(c) || is_control(c)) return true;
    return false;
}

bool has_white_space(std::string_view s) {
    for (char32_t c : scalars(s))
        if (is_white_space(c)) return true;
    return false;
}

// ---- patterns ----

constexpr std::size_t kMaxYoutubeLinkBytes = 2048;
// Hand-written matchers: each is one pass over its input, however long.

bool in_set(char c, std::string_view extra) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
}

// True for an empty string, so a caller that needs at least one character has to check the length
// itself.
bool all_in_set(std::string_view s, std::string_view extra) {
    return std::all_of(s.begin(), s.end(), [extra](char c) { return in_set(c, extra); });
}

// "^/[A-Za-z0-9/_.~%@:+-]{0,512}$"
bool matches_link_path(std::string_view path) {
    // 513 is the leading slash plus the 512 characters the pattern allows.
    return !path.empty() && path.front() == '/' && path.size() <= 513 && all_in_set(path.substr(1), "/_.~%@:+-");
}

// "^{prefix}[{set}]+\.mp3$"
bool matches_media_path(std::string_view path, std::string_view prefix, std::string_view extra) {
    constexpr std::string_view ext = ".mp3";
    // A path no longer than prefix plus extension has nothing between them. "/previews/" and
    // ".mp3" take 10 + 4 characters, so 14 is refused and "/previews/a.mp3", at 15, goes on. The
    // test also keeps the length in the substr below from wrapping.
    if (path.size() <= prefix.size() + ext.size() || !path.starts_with(prefix) || !path.ends_with(ext)) return false;
    return all_in_set(path.substr(prefix.size(), path.size() - prefix.size() - ext.size()), extra);
}

bool is_video_id_char(char c) { return in_set(c, "_-"); }

// Eleven id characters at the start of `s`, not followed by another id character.
std::optional<std::string_view> video_id_at(std::string_view s) {
    if (s.size() < 11) return std::nullopt;
    for (std::size_t i = 0; i < 11; ++i)
        if (!is_video_id_char(s[i])) return std::nullopt;
    // A twelfth id character means a longer word, which is refused rather than cut to eleven.
    if (s.size() > 11 && is_video_id_char(s[11])) return std::nullopt;
    return s.substr(0, 11);
}

// The query of a watch link: "v=" at its start or right after a "&" that comes before any "#"; the
// last such place that holds an id wins.
std::optional<std::string_view> watch_video_id(std::string_view q) {
    // find gives npos when there is no "#", and min turns that into the end of the text.
    const std::size_t hash = std::min(q.find('#'), q.size());
    // Runs backwards, so the first id found is the last one in the query. In
    // "v=AAAAAAAAAAA&v=BBBBBBBBBBB" the B id wins; if the second "v=" held no valid id, the search
    // would fall back to the A one.
    for (std::size_t p = hash; p > 0; --p) {
        if (q[p - 1] != '&') continue;
        const std::string_view rest = q.substr(p);
        if (rest.starts_with("v="))
            if (auto id = video_id_at(rest.substr(2))) return id;
    }
    // The loop only sees places after a "&", so a "v=" at the very start is tried here, last of
    // all.
    if (q.starts_with("v=")) return video_id_at(q.substr(2));
    return std::nullopt;
}

// An optional "http://" or "https://", an optional "www.", "m." or "music.", then
// "{domain}/watch?...v=ID", "{domain}/embed/ID", "{domain}/shorts/ID" or "{short}/ID", the id
// followed by a character outside the id's set or by the end.
std::optional<std::string> youtube_link_video_id(std::string_view text) {
    const auto& h = web_hosts();
    // The empty scheme and the empty subdomain come last and match any text, which is what makes
    // both parts optional. Comparison is case-sensitive, so a host in capitals is not recognised.
    for (std::string_view scheme : {"https://", "http://", ""}) {
        if (!text.starts_with(scheme)) continue;
        const std::string_view after_scheme = text.substr(scheme.size());
        for (std::string_view sub : {"www.", "m.", "music.", ""}) {
            if (!after_scheme.starts_with(sub)) continue;
            const std::string_view s = after_scheme.substr(sub.size());
            // The slash must follow the domain directly, or a longer host name that merely begins
            // with the domain would match too.
            if (s.starts_with(h.youtube_domain) && s.substr(h.youtube_domain.size()).starts_with("/")) {
                const std::string_view path = s.substr(h.youtube_domain.size() + 1);
                std::optional<std::string_view> id;
                // Each substr skips exactly the word just matched: 6 characters for "watch?" and
                // "embed/", 7 for "shorts/".
                if (path.starts_with("watch?")) id = watch_video_id(path.substr(6));
                else if (path.starts_with("embed/")) id = video_id_at(path.substr(6));
                else if (path.starts_with("shorts/")) id = video_id_at(path.substr(7));
                if (id) return std::string(*id);
            }
            if (s.starts_with(h.youtube_short) && s.substr(h.youtube_short.size()).starts_with("/"))
                if (auto id = video_id_at(s.substr(h.youtube_short.size() + 1))) return std::string(*id);
        }
    }
    return std::nullopt;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Unsigned decimal with an optional "+", no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // Also refuses an empty text and a lone "+", since all_digits needs at least one digit.
    if (!all_digits(s)) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so v never wraps. The maximum ends in ...1615: with v at
        // 1844674407370955161 a digit 5 still fits, while a digit 6 lowers the bound to ...160 and
        // is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Appends raw bytes, which need not be valid UTF-8, so the caller repairs them afterwards. "%41"
// gives 4 * 16 + 1 = 65, "A"; a "%" without two hex digits behind it is copied as it stands, and
// so is "+".
void percent_decode_bytes(std::string_view s, std::string& out) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
}

// Lets a unique_ptr release the parser handle on every way out of parse_url_once.
struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// An absent part and a failed read both give nullopt. The string belongs to libcurl's allocator,
// so it is copied and then released with curl_free.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    const CURLUcode rc = curl_url_get(u, part, &out, flags);
    // A failed conversion (a host that is not valid IDNA) may still hand back a string.
    std::unique_ptr<char, decltype(&curl_free)> owned(out, &curl_free);
    if (rc != CURLUE_OK || !out) return std::nullopt;
    return std::string(out);
}

}  // namespace

const WebHosts& web_hosts() {
    // Built on first use and constant afterwards, so references and pointers into it stay valid
    // while the program runs.
    static const WebHosts hosts;
    return hosts;
}

// ---- Url ----

bool Url::host_is_ip() const {
    // An IPv6 host is written in brackets, so the bracket alone decides; otherwise inet_pton
    // accepts just the full four-number IPv4 form.
    if (!host.empty() && host.front() == '[') return true;
    in_addr a4{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1;
}

// Writes the fields back in URL order. A query or fragment that is present but empty still gets
// its "?" or "#", so "present" and "absent" stay distinct when parse_url reads the text again.
std::string Url::text() const {
    std::string out = scheme + "://";
    if (!user.empty() || password) {
        out += user;
        if (password) out += ":" + *password;
        out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// Empty when the path ends in a slash, so "/a/" has no file name.
std::string_view Url::last_segment() const {
    std::string_view p = path;
    const auto slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

namespace {

std::optional<Url> parse_url_once(std::string_view text) {
    // The parser takes a C string and would stop at a NUL, accepting a shorter address than the
    // one given.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
    if (!u) return std::nullopt;
    const std::string input(text);
    // The flag admits schemes libcurl has no support for, so a parsed Url may carry any scheme and
    // callers must test it. Text without a scheme is refused.
    if (curl_url_set(u.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    Url url;
    auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    if (!scheme) return std::nullopt;
    url.scheme = ascii_lower(*scheme);
    // Prefers the ASCII form of an international name; when the conversion fails, the host is
    // taken as written and left to the later host rules.
    auto host = url_part(u.get(), CURLUPART_HOST, CURLU_PUNYCODE);
    if (!host) host = url_part(u.get(), CURLUPART_HOST);
    if (!host || host->empty()) return std::nullopt;
    url.host = ascii_lower(*host);
    url.user = url_part(u.get(), CURLUPART_USER).value_or("");
    url.password = url_part(u.get(), CURLUPART_PASSWORD);
    if (auto port = url_part(u.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) {
        auto n = parse_u64(*port);
        // The bound makes the narrowing to 16 bits below lossless.
        if (!n || *n > 65535) return std::nullopt;
        // A default port is left out, so https with ":443" passes the rules that demand no port,
        // while ":8443" is kept and fails them.
        const bool is_default = (url.scheme == "https" && *n == 443) || (url.scheme == "http" && *n == 80);
        if (!is_default) url.port = static_cast<std::uint16_t>(*n);
    }
    url.path = url_part(u.get(), CURLUPART_PATH).value_or("/");
    if (url.path.empty()) url.path = "/";
    // The parser drops an empty query or fragment; the text still shows them.
    const auto hash = input.find('#');
    // Only a "?" before the first "#" starts a query: in "/a#b?c" the fragment is "b?c" and there
    // is no query.
    const auto qmark = input.substr(0, hash).find('?');
    if (qmark != std::string::npos) url.query = url_part(u.get(), CURLUPART_QUERY).value_or("");
    if (hash != std::string::npos) url.fragment = url_part(u.get(), CURLUPART_FRAGMENT).value_or("");
    return url;
}

}  // namespace

// Only a URL whose text reads back as itself: the parser decodes a host's escapes after reading
// its numbers, so "1%2e3" comes out "1.3", which read again (as the fetch reads it) is 1.0.0.3.
std::optional<Url> parse_url(std::string_view text) {
    auto url = parse_url_once(text);
    if (!url) return std::nullopt;
    const std::string written = url->text();
    // The written form must survive a second reading unchanged, so that the host the rules judge
    // is the same one a later reader of the text would see.
    auto again = parse_url_once(written);
    if (!again || again->text() != written) return std::nullopt;
    return url;
}

// ---- links ----

std::string normalize_host(std::string_view host) {
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    // A trailing dot only marks the DNS root, so "A.B." and "a.b" must compare as the same host.
    return ascii_lower(host);
}

// Expects a host from normalize_host and matches it whole; a subdomain passes only if the host
// table lists it.
std::optional<std::string> supported_link_site(std::string_view host) {
    const auto& h = web_hosts();
    const std::pair<const std::vector<std::string>*, const char*> table[] = {
        {&h.tiktok, "TikTok"}, {&h.x, "X"}, {&h.twitch, "Twitch"}, {&h.soundcloud, "SoundCloud"}, {&h.vimeo, "Vimeo"}};
    for (const auto& [hosts, label] : table)
        if (std::find(hosts->begin(), hosts->end(), host) != hosts->end()) return std::string(label);
    return std::nullopt;
}

bool has_audio_extension(const Url& url) {
    const std::string_view seg = url.last_segment();
    const auto dot = seg.rfind('.');
    // The last dot counts, so "a.mp3.txt" is no audio file; a name that begins with its only dot,
    // such as ".mp3", has no stem and is refused.
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string ext = ascii_lower(seg.substr(dot + 1));
    static constexpr std::string_view kExts[] = {"mp3", "wav", "ogg", "flac", "m4a", "opus"};
    return std::find(std::begin(kExts), std::end(kExts), ext) != std::end(kExts);
}

// Judges the name alone: at least two labels, each well formed, and a last label that is neither
// numeric nor private. Works on the normalised name, so capitals and trailing dots make no
// difference.
bool is_public_host_name(std::string_view raw) {
    const std::string host = normalize_host(raw);
    if (host.empty() || host.size() > 253 || host.find('.') == std::string::npos) return false;
    if (host.front() == '[') return false;
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1) return false;
    std::string_view rest = host;
    std::string_view last;
    // Takes one label per turn, up to the next dot; the turn that finds no dot handles the last
    // label and leaves the loop, with `last` set for the checks below.
    while (true) {
        const auto dot = rest.find('.');
        const std::string_view label = rest.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        last = label;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    // A numeric last label can make the whole name read as a shortened IPv4 address, as "1.3"
    // does; the "0x" test covers the same in hexadecimal.
    if (all_digits(last)) return false;
    if (last.size() >= 2 && last.substr(0, 2) == "0x") return false;
    static constexpr std::string_view kPrivate[] = {"lan", "home", "arpa", "local", "internal", "localhost"};
    // Only the last label is compared, so "printer.lan" is refused while "lan.example" passes.
    return std::find(std::begin(kPrivate), std::end(kPrivate), last) == std::end(kPrivate);
}

// Sorts a pasted link into YouTube, a known site or a direct audio file, in that order, and
// refuses the rest with one shared message. The first kind that claims the link decides: a known
// site with an unacceptable path is refused, not tried as an audio file.
Result<ImportLink> classify_import_link(std::string_view raw) {
    auto refuse = [] { return Result<ImportLink>::failure(kLinkNotSupported); };
    const std::string text = trim_unicode(raw);
    // A command-line program could take text with a leading "-" for an option.
    if (text.empty() || text.size() > 2048 || text.front() == '-' || fails_character_screen(text)) return refuse();
    if (auto yt = parse_youtube_video_id(text)) return ImportLink{*yt};
    // A link pasted without a scheme is read as https; one with a scheme keeps it and is checked
    // below.
    const std::string full = text.find("://") != std::string::npos ? text : "https://" + text;
    auto url = parse_url(full);
    if (!url) return refuse();
    if ((url->scheme != "http" && url->scheme != "https") || !url->user.empty() || url->password || url->port ||
        !url->host_is_domain())
        return refuse();
    const std::string host = normalize_host(url->host);
    if (auto site = supported_link_site(host)) {
        if (url->path == "/" || !matches_link_path(url->path)) return refuse();
        // Rebuilt from host and path alone, so http becomes https and any query or fragment is
        // lost.
        return ImportLink{LinkSiteLink{"https://" + host + url->path, *site}};
    }
    if (has_audio_extension(*url) && is_public_host_name(host)) {
        // A fragment is never sent to the server, so it is dropped; scheme and query stay, since
        // the file may depend on them.
        url->fragment.reset();
        return ImportLink{DirectAudioLink{*url}};
    }
    return refuse();
}

Result<Url> check_media_url(MediaSite site, std::string_view text) {
    auto refuse = [] { return Result<Url>::failure(kMediaNotAllowed); };
    // Dot segments must be caught in the raw text, because the parser resolves them and the path
    // would then look ordinary. Lower-casing first lets one search find both "%2e" and "%2E".
    if (text.size() > 2048 || text.find("..") != std::string_view::npos ||
        ascii_lower(text).find("%2e") != std::string::npos || fails_character_screen(text))
        return refuse();
    auto url = parse_url(text);
    if (!url || url->scheme != "https" || !url->user.empty() || url->password || url->port || url->query ||
        url->fragment || !url->host_is_domain())
        return refuse();
    const bool freesound = site == MediaSite::Freesound;
    if (url->host != (freesound ? web_hosts().freesound_cdn : web_hosts().myinstants_www)) return refuse();
    // The two sites differ in their character sets: a Freesound path may have subfolders but no
    // "%", a Myinstants one may have "%" escapes but no further "/".
    if (freesound ? !matches_media_path(url->path, "/previews/", "/_.~-")
                  : !matches_media_path(url->path, "/media/sounds/", "._~%-"))
        return refuse();
    return *url;
}

namespace {

// Compares whole path components, so "/t/web2" is not within "/t/web" although the text begins
// alike. Both paths should be canonical, since ".." and links are not resolved here. A path equal
// to the folder counts as within.
bool within(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

// Folders that cannot be resolved, such as ones not created yet, are left out; if none remain, no
// path is accepted.
std::vector<fs::path> canonical_folders(const std::vector<fs::path>& allowed) {
    std::vector<fs::path> out;
    for (const auto& folder : allowed) {
        std::error_code ec;
        auto c = fs::canonical(folder, ec);
        if (!ec) out.push_back(c);
    }
    return out;
}

}  // namespace

// Success has two shapes: a path when the file exists, and an empty optional when there is nothing
// to act on, either because the text is empty or because the file is missing from an allowed
// folder. Any other place is a failure.
Result<std::optional<fs::path>> check_import_temp_path(const std::vector<fs::path>& allowed, std::string_view text) {
    using R = Result<std::optional<fs::path>>;
    if (text.empty()) return R(std::optional<fs::path>{});
    const fs::path path{std::string(text)};
    std::error_code ec;
    // Looks at the entry itself rather than a link's target, so a dangling link counts as existing
    // and then fails in resolve_existing_temp_file.
    const auto entry = fs::symlink_status(path, ec);
    if (ec || !fs::exists(entry)) {
        const fs::path parent = path.parent_path();
        if (parent.empty() || path.filename().empty()) return R::failure(kNotTempFile);
        // A missing file cannot be made canonical, but its parent can, which settles links and
        // ".." before the folder test.
        auto canon = fs::canonical(parent, ec);
        if (ec) return R::failure(kNotTempFile);
        for (const auto& folder : canonical_folders(allowed))
            if (within(canon, folder)) return R(std::optional<fs::path>{});
        return R::failure(kNotTempFile);
    }
    auto resolved = resolve_existing_temp_file(allowed, text);
    if (!resolved) return R::failure(resolved.error());
    return R(std::optional<fs::path>(*resolved));
}

Result<fs::path> resolve_existing_temp_file(const std::vector<fs::path>& allowed, std::string_view text) {
    using R = Result<fs::path>;
    if (text.empty()) return R::failure(kNotTempFile);
    std::error_code ec;
    // Follows links to the real file, so a link inside an allowed folder that points outside it is
    // refused, as are directories.
    const auto canon = fs::canonical(fs::path{std::string(text)}, ec);
    if (ec || !fs::is_regular_file(fs::status(canon, ec))) return R::failure(kNotTempFile);
    for (const auto& folder : canonical_folders(allowed)) {
        // within() accepts equal paths, so an allowed entry that is itself a file would otherwise
        // admit itself.
        if (folder == canon) continue;
        if (within(canon, folder)) return canon;
    }
    return R::failure(kNotTempFile);
}

// ---- predicates ----

bool is_https_url_on_host(const Url& url, std::string_view host) {
    return url.scheme == "https" && url.user.empty() && !url.password && !url.port && url.host_is_domain() &&
           url.host == host;
}
// Weaker than check_media_url, which also limits the path and forbids a query.
bool is_freesound_media_url(const Url& url) { return is_https_url_on_host(url, web_hosts().freesound_cdn); }
bool is_myinstants_media_url(const Url& url) { return is_https_url_on_host(url, web_hosts().myinstants_www); }

// Plain http is accepted here, unlike in the tests bound to a given host.
bool is_public_link_url(const Url& url) {
    return (url.scheme == "http" || url.scheme == "https") && url.user.empty() && !url.password && !url.port &&
           url.host_is_domain() && is_public_host_name(url.host);
}

bool is_allowed_stream_url(const Url& url) {
    // The leading dot makes the match start at a label border, so "xcdn.net" does not pass for
    // "cdn.net". The length test below also asks for something before that dot, so the bare domain
    // is refused.
    const std::string suffix = "." + web_hosts().stream_cdn_domain;
    return url.scheme == "https" && url.user.empty() && !url.password && !url.port && url.host_is_domain() &&
           url.host.size() > suffix.size() &&
           url.host.compare(url.host.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           is_public_host_name(url.host);
}

bool is_public_ipv4(const std::uint8_t (&a)[4]) {
    // Packs the bytes with the first one highest, so a network prefix is simply the top bits of v.
    const std::uint32_t v = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
    struct Net {
        std::uint32_t base;
        int bits;
    };
    // Each base must have zeros below its prefix length, or the comparison could never match.
    static constexpr Net kBlocked[] = {
        {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
        {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15},
        {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 3},
    };
    for (const auto& n : kBlocked) {
        const std::uint32_t mask = n.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - n.bits);
        if ((v & mask) == n.base) return false;
    }
    return true;
}

// Takes the address bytes in network order and tells the family by length, 4 or 16; any other
// length is refused.
bool is_public_ip(const std::vector<std::uint8_t>& a) {
    if (a.size() == 4) {
        const std::uint8_t v4[4] = {a[0], a[1], a[2], a[3]};
        return is_public_ipv4(v4);
    }
    if (a.size() != 16) return false;
    if (std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xFF &&
        a[11] == 0xFF) {
        const std::uint8_t v4[4] = {a[12], a[13], a[14], a[15]};
        return is_public_ipv4(v4);
    }
    // Keeps the top three bits, so only first bytes 0x20 to 0x3F go on; loopback ::1 and
    // link-local fe80:: fail here.
    if ((a[0] & 0xE0) != 0x20) return false;                             // 2000::/3
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0D && a[3] == 0xB8) return false;  // 2001:db8::/32
    // A /23 covers two bytes and seven bits of the third, which leaves 0 and 1 as that byte's
    // possible values.
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] <= 0x01) return false;      // 2001::/23
    if (a[0] == 0x20 && a[1] == 0x02) return false;                      // 2002::/16
    return true;
}

// Accepts an IPv6 address with or without URL brackets. A host name is no address and gives false.
bool is_public_ip_text(std::string_view text) {
    std::string s(text);
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    std::uint8_t buf[16];
    if (inet_pton(AF_INET, s.c_str(), buf) == 1) return is_public_ip({buf, buf + 4});
    if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return is_public_ip({buf, buf + 16});
    return false;
}

// ---- YouTube ----

bool youtube_url_regex(std::string_view text) {
    // Tests for a bare id, the whole text being eleven id characters; links go through
    // parse_youtube_video_id.
    return text.size() == 11 && std::all_of(text.begin(), text.end(), is_video_id_char);
}

// The id is inserted without escaping, which suits ids made of letters, digits, "_" and "-".
std::string youtube_watch_url(std::string_view id) {
    return "https://" + web_hosts().youtube_www + "/watch?v=" + std::string(id);
}
std::string youtube_short_link(std::string_view id) {
    return "https://" + web_hosts().youtube_short + "/" + std::string(id);
}

// Reduces the many link forms to the id and one rebuilt watch address, so playlist, time and other
// parameters are lost. White space at the ends is forgiven, inside it is not.
Result<YoutubeLink> parse_youtube_video_id(std::string_view raw) {
    const std::string text = trim_unicode(raw);
    if (text.empty() || text.size() > kMaxYoutubeLinkBytes || text.front() == '-' || has_white_space(text))
        return Result<YoutubeLink>::failure(kInvalidYoutubeUrl);
    const auto id = youtube_link_video_id(text);
    if (!id) return Result<YoutubeLink>::failure(kInvalidYoutubeUrl);
    return YoutubeLink{*id, youtube_watch_url(*id)};
}

// Walks the query pair by pair, so "xexpire=5" is not mistaken for the key.
// "a=1&expire=1700000000" gives 1700000000. The first "expire" decides, even when its value is
// missing or no number.
std::optional<std::uint64_t> stream_expiry(const Url& url) {
    if (!url.query) return std::nullopt;
    std::string_view q = *url.query;
    while (true) {
        const auto amp = q.find('&');
        const std::string_view pair = q.substr(0, amp);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == "expire")
            return eq == std::string_view::npos ? std::nullopt : parse_u64(pair.substr(eq + 1));
        if (amp == std::string_view::npos) return std::nullopt;
        q.remove_prefix(amp + 1);
    }
}

// ---- search ----

Result<QueryPairs> build_search_query(std::string_view query, std::string_view source, std::uint32_t page) {
    const std::string q = trim_unicode(query);
    // Counted in characters after trimming, so two accented letters are enough even though they
    // take four bytes. Runs of spaces inside the query are kept.
    const std::size_t n = utf8_length(q);
    if (n < 2 || n > 100 || (source != "myinstants" && source != "freesound" && source != "all") || page < 1 ||
        page > 5)
        return Result<QueryPairs>::failure("invalid_query");
    return QueryPairs{{"q", q}, {"source", std::string(source)}, {"page", std::to_string(page)}};
}

bool web_result_urls_allowed(const WebSoundDto& r) {
    const bool freesound = r.source == "freesound";
    if (!freesound && r.source != "myinstants") return false;
    // The id must carry its own source as prefix: "freesound:12" fits a Freesound result,
    // "myinstants:12" does not. The length test makes sure there is room for the colon.
    if (r.id.size() <= r.source.size() || r.id.compare(0, r.source.size() + 1, r.source + ":") != 0) return false;
    const MediaSite site = freesound ? MediaSite::Freesound : MediaSite::Myinstants;
    if (!check_media_url(site, r.download_url) || !check_media_url(site, r.preview_url)) return false;
    auto page = parse_url(r.page_url);
    // The page is only opened as a site address, so its host is checked but its path and query are
    // free.
    return page && is_https_url_on_host(*page, freesound ? web_hosts().freesound_site : web_hosts().myinstants_www);
}

bool is_license_url_allowed(std::string_view text) {
    auto url = parse_url(text);
    return url && is_https_url_on_host(*url, web_hosts().creative_commons);
}

Result<std::string> normalize_search_query(std::string_view text) {
    std::string out;
    std::string word;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_scalar(text, i);
        if (is_white_space(c)) {
            // Each finished word brings its own separating space unless it is the first, so "  a
            // b " becomes "a b" and no trimming is needed.
            if (!word.empty()) out += (out.empty() ? "" : " ") + word;
            word.clear();
        } else {
            append_utf8(word, c);
        }
    }
    // The last word has no white space after it when the text ends directly, so it is added here.
    if (!word.empty()) out += (out.empty() ? "" : " ") + word;
    const std::size_t n = utf8_length(out);
    if (n < 2 || n > 100) return Result<std::string>::failure("invalid_query");
    return out;
}

// ---- text helpers ----

std::string trim_unicode(std::string_view text) {
    // Text is decoded and written again, so each invalid byte comes out as U+FFFD, three bytes
    // long; size checks made after trimming see that repaired text.
    const auto cps = scalars(text);
    std::size_t a = 0, b = cps.size();
    while (a < b && is_white_space(cps[a])) ++a;
    while (b > a && is_white_space(cps[b - 1])) --b;
    return from_scalars(cps, a, b);
}

// Control characters are skipped and do not use up the limit, but leading spaces do, since
// trimming comes last: with n = 3, "  abc" is cut to "  a" and returns "a".
std::string truncate_trimmed(std::string_view text, std::size_t n) {
    std::vector<char32_t> kept;
    for (char32_t c : scalars(text)) {
        if (kept.size() == n) break;
        if (!is_control(c)) kept.push_back(c);
    }
    return trim_unicode(from_scalars(kept, 0, kept.size()));
}

std::string clean_title(std::string_view text, std::string_view fallback) {
    std::vector<char32_t> kept;
    for (char32_t c : scalars(text))
        if (!is_control(c)) kept.push_back(c);
    // Trims before cutting, so leading spaces do not use up the 120 characters; the second trim
    // below removes a space the cut may have left at the end. Controls are removed, not replaced,
    // so a tab between two words joins them.
    auto cps = scalars(trim_unicode(from_scalars(kept, 0, kept.size())));
    if (cps.size() > 120) cps.resize(120);
    while (!cps.empty() && is_white_space(cps.back())) cps.pop_back();
    if (cps.empty()) return std::string(fallback);
    return from_scalars(cps, 0, cps.size());
}

std::optional<std::string> audio_file_extension(const Url& url) {
    const std::string_view seg = url.last_segment();
    const auto dot = seg.rfind('.');
    // Neither ".mp3" nor "song." has an extension. Unlike has_audio_extension, any letters and
    // digits are accepted after the dot.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == seg.size()) return std::nullopt;
    const std::string_view ext = seg.substr(dot + 1);
    // isalnum depends on the locale and may accept bytes from 0x80 up, so those are excluded
    // separately.
    for (char c : ext)
        if (!std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    return ascii_lower(ext);
}

std::string title_from_url(const Url& url) {
    const std::string_view seg = url.last_segment();
    const auto dot = seg.rfind('.');
    // The extension is cut before decoding, so an escaped dot "%2E" in the name is not taken for
    // its start.
    const std::string_view stem = dot == std::string_view::npos ? seg : seg.substr(0, dot);
    std::string bytes;
    percent_decode_bytes(stem, bytes);
    // Decoded escapes can form invalid UTF-8, so they are repaired before the title is cleaned.
    // Underscores are replaced after decoding, which covers "%5F" too: "my_cool%20song.mp3"
    // becomes "my cool song".
    std::string text = lossy_utf8(bytes);
    std::replace(text.begin(), text.end(), '_', ' ');
    return clean_title(text, "Sound");
}

std::string web_import_sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Two digits for each of the 32 bytes, high half first, so the result has 64 characters; 0xAF
    // gives "af".
    for (unsigned char b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// The text is hashed exactly as given, so two spellings of one address give different keys.
std::string url_source_key(std::string_view url_text) { return "url:" + web_import_sha256_hex(url_text); }

// The result is the error message, so an empty optional means the id is valid.
std::optional<std::string> validate_download_id(std::string_view id) {
    const bool ok = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (ok) return std::nullopt;
    return std::string("Invalid download id");
}

// Valid UTF-8 comes out unchanged.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) append_utf8(out, next_scalar(bytes, i));
    return out;
}

// Counts scalars, not visible characters: a letter with a separate combining accent counts as two,
// and an invalid byte as one.
std::size_t utf8_length(std::string_view text) { return scalars(text).size(); }

// Changes A to Z only, whatever the locale, and so leaves the bytes of multi-byte characters
// intact.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<ContentRange> parse_content_range(std::string_view text) {
    std::string t = trim_unicode(text);
    std::string_view s = t;
    if (s.substr(0, 6) != "bytes ") return std::nullopt;
    s.remove_prefix(6);
    const auto dash = s.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto slash = s.find('/', dash + 1);
    if (slash == std::string_view::npos) return std::nullopt;
    auto first = parse_u64(s.substr(0, dash));
    auto last = parse_u64(s.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) return std::nullopt;
    ContentRange r{*first, *last, std::nullopt};
    const std::string_view total = s.substr(slash + 1);
    if (total != "*") {
        auto n = parse_u64(total);
        if (!n) return std::nullopt;
        r.total = *n;
    }
    return r;
}

bool is_audio_content_type(const std::optional<std::string>& header) {
    if (!header) return false;
    std::string_view v = *header;
    // Cuts off parameters: "Audio/MPEG; x=1" is reduced to "audio/mpeg" before it is compared.
    v = v.substr(0, v.find(';'));
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    const std::string t = ascii_lower(v);
    // Servers often send the generic binary type for files they cannot name, so it is let through
    // although it does not prove audio.
    if (t == "binary/octet-stream" || t == "application/octet-stream") return true;
    const auto slash = t.find('/');
    return slash != std::string::npos && t.substr(0, slash) == "audio" && slash + 1 < t.size();
}

}  // namespace tsn::web_import
