#pragma once
// Rules for outside addresses and import temp paths: pasted links, sound-site media addresses,
// YouTube links, search queries and results, and the small text helpers of web imports.

#include "records/codec.hpp"
#include "records/web_import.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tsn::web_import {

template <class T>
using Result = records::Result<T>;

// Host names of the outside services, by role.
struct WebHosts {
    std::string freesound_cdn = "cdn.freesound.org";
    std::string freesound_site = "freesound.org";
    std::string myinstants_www = "www.myinstants.com";
    std::string creative_commons = "creativecommons.org";
    std::string youtube_domain = "youtube.com";        // main domain, two labels
    std::string youtube_www = "www.youtube.com";       // watch URLs
    std::string youtube_short = "youtu.be";            // short links
    std::string youtube_thumbnails = "i.ytimg.com";
    std::string stream_cdn_domain = "googlevideo.com";  // stream hosts end in "." + this
    std::vector<std::string> tiktok{"tiktok.com", "www.tiktok.com", "m.tiktok.com", "vm.tiktok.com",
                                    "vt.tiktok.com"};
    std::vector<std::string> x{"x.com", "www.x.com", "twitter.com", "www.twitter.com", "mobile.twitter.com"};
    std::vector<std::string> twitch{"twitch.tv", "www.twitch.tv", "m.twitch.tv", "clips.twitch.tv"};
    std::vector<std::string> soundcloud{"soundcloud.com", "www.soundcloud.com", "m.soundcloud.com",
                                        "on.soundcloud.com"};
    std::vector<std::string> vimeo{"vimeo.com", "www.vimeo.com"};
};
const WebHosts& web_hosts();

// A parsed absolute URL (WHATWG-style normalisation: lower-case scheme and host, IDNA hosts,
// default port dropped, dot segments removed).
struct Url {
    std::string scheme;
    std::string user;
    std::optional<std::string> password;
    std::string host;  // "[...]" for IPv6 literals
    std::optional<std::uint16_t> port;
    std::string path;  // begins with "/"
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool host_is_ip() const;
    bool host_is_domain() const { return !host.empty() && !host_is_ip(); }
    std::string text() const;
    std::string_view last_segment() const;
};
std::optional<Url> parse_url(std::string_view text);

// ---- links ----

struct YoutubeLink {
    std::string video_id;
    std::string url;  // canonical watch URL
};
struct LinkSiteLink {
    std::string url;  // "https://" + host + path
    std::string site;
};
struct DirectAudioLink {
    Url url;  // fragment removed
};
using ImportLink = std::variant<YoutubeLink, LinkSiteLink, DirectAudioLink>;

enum class MediaSite { Freesound, Myinstants };

inline constexpr const char* kLinkNotSupported = "This link is not supported";
inline constexpr const char* kMediaNotAllowed = "This media URL is not allowed";
inline constexpr const char* kNotTempFile = "This file is not an import temp file";
inline constexpr const char* kInvalidYoutubeUrl = "Invalid YouTube URL";

Result<ImportLink> classify_import_link(std::string_view text);
std::string normalize_host(std::string_view host);
std::optional<std::string> supported_link_site(std::string_view normalized_host);
bool has_audio_extension(const Url& url);
bool is_public_host_name(std::string_view host);
Result<Url> check_media_url(MediaSite site, std::string_view text);

// Nothing (empty path, or a missing file inside an allowed folder), or the canonical path of an
// existing temp file.
Result<std::optional<std::filesystem::path>> check_import_temp_path(const std::vector<std::filesystem::path>& allowed,
                                                                     std::string_view path);
Result<std::filesystem::path> resolve_existing_temp_file(const std::vector<std::filesystem::path>& allowed,
                                                         std::string_view path);

// ---- address predicates ----

bool is_https_url_on_host(const Url& url, std::string_view host);
bool is_freesound_media_url(const Url& url);
bool is_myinstants_media_url(const Url& url);
bool is_public_link_url(const Url& url);
bool is_allowed_stream_url(const Url& url);

// `address` is 4 bytes (IPv4) or 16 bytes (IPv6), network order.
bool is_public_ipv4(const std::uint8_t (&a)[4]);
bool is_public_ip(const std::vector<std::uint8_t>& address);
// A textual IPv4 or IPv6 address; false for anything else.
bool is_public_ip_text(std::string_view address);

// ---- YouTube ----

bool youtube_url_regex(std::string_view text);  // a bare 11-character video id
Result<YoutubeLink> parse_youtube_video_id(std::string_view text);
std::string youtube_watch_url(std::string_view video_id);
std::string youtube_short_link(std::string_view video_id);
std::optional<std::uint64_t> stream_expiry(const Url& url);

// ---- search ----

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
Result<QueryPairs> build_search_query(std::string_view query, std::string_view source, std::uint32_t page);
bool web_result_urls_allowed(const records::WebSoundDto& result);
bool is_license_url_allowed(std::string_view text);
Result<std::string> normalize_search_query(std::string_view text);

// ---- text helpers ----

std::string clean_title(std::string_view text, std::string_view fallback);
// Control characters dropped, the first `n` characters kept, white space trimmed.
std::string truncate_trimmed(std::string_view text, std::size_t n);
std::string trim_unicode(std::string_view text);
std::optional<std::string> audio_file_extension(const Url& url);
std::string title_from_url(const Url& url);
std::string web_import_sha256_hex(std::string_view bytes);
std::string url_source_key(std::string_view url_text);
std::optional<std::string> validate_download_id(std::string_view id);  // the error, if any
std::string lossy_utf8(std::string_view bytes);
std::size_t utf8_length(std::string_view text);
std::string ascii_lower(std::string_view text);

struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> total;
};
std::optional<ContentRange> parse_content_range(std::string_view text);
bool is_audio_content_type(const std::optional<std::string>& header);

}  // namespace tsn::web_import
