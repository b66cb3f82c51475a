/*
 * Pins down the link rules of web import by feeding tables of input text to the parsers and
 * predicates and comparing the outcome with the expected value. Import links go through
 * classify_import_link, which yields one of several link types or one shared error text, while
 * media, stream, license and temp path rules are checked on their own. Many cases sit just inside
 * or just outside a limit, or differ from an accepted one in a single detail, so a changed rule
 * shows up as one failing row. The URL tests build hosts from web_hosts() in many places but also
 * spell some out, so the two must agree. The temp path test alone touches the disk, in a folder
 * named after the process.
 */
#include "application/web_import/urls.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace tsn::web_import;

namespace {

// Turns the result into a word the case table can hold. The error check has to come first because
// *r has a link to look at only on success. "direct" is what remains once the two other link types
// are ruled out.
std::string kind_of(const Result<ImportLink>& r) {
    if (!r) return "error";
    if (std::holds_alternative<YoutubeLink>(*r)) return "youtube";
    if (std::holds_alternative<LinkSiteLink>(*r)) return "site";
    return "direct";
}

TEST(ImportLinks, ClassifiesLinks) {
    struct Case {
        std::string text, kind, url;
    };
    const Case cases[] = {
        {"  https://www.tiktok.com/@user/video/123?lang=en#top  ", "site", "https://www.tiktok.com/@user/video/123"},
        {"http://SoundCloud.COM./artist/track", "site", "https://soundcloud.com/artist/track"},
        {"vimeo.com/12345", "site", "https://vimeo.com/12345"},
        {"https://vimeo.com:443/12345", "site", "https://vimeo.com/12345"},
        {"https://x.com/", "error", ""},
        {"https://x.com", "error", ""},
        {"https://x.com/a=b", "error", ""},
        {"https://x.com/a!", "error", ""},
        {"https://x.com/" + std::string(513, 'a'), "error", ""},
        {"https://user@vimeo.com/1", "error", ""},
        {"https://vimeo.com:8443/1", "error", ""},
        {"https://1.2.3.4/a.mp3", "error", ""},
        {"https://1%2e3/a.mp3", "error", ""},
        {"https://sounds%2eexample.com/a.mp3", "direct", "https://sounds.example.com/a.mp3"},
        {"https://youtu.be/dQw4w9WgXcQ", "youtube", "https://www.youtube.com/watch?v=dQw4w9WgXcQ"},
        {"youtube.com/watch?v=dQw4w9WgXcQ", "youtube", "https://www.youtube.com/watch?v=dQw4w9WgXcQ"},
        {"https://sounds.example.com/a/Horn.MP3?x=1#frag", "direct", "https://sounds.example.com/a/Horn.MP3?x=1"},
        {"https://sounds.example.com/a/.mp3", "error", ""},
        {"https://sounds.example.com/a/", "error", ""},
        {"https://sounds.example.com/a/b.aac", "error", ""},
        {"https://sounds.example.com/a/b%2Emp3", "error", ""},
        {"https://localhost/a.mp3", "error", ""},
        {"https://intranet/a.mp3", "error", ""},
        {"https://box.lan/a.mp3", "error", ""},
        {"https://box.internal/a.mp3", "error", ""},
        {"-https://vimeo.com/1", "error", ""},
        {"https://vimeo.com/a b", "error", ""},
        {"https://vimeo.com/a\tb", "error", ""},
        {"   ", "error", ""},
        {"https://sounds.example.com/" + std::string(2049 - 31, 'a') + ".mp3", "error", ""},
        {"https://sounds\x89\x89.example.com/a.mp3", "error", ""},  // not IDNA: leaked the parser's text once
    };
    for (const auto& c : cases) {
        auto r = classify_import_link(c.text);
        EXPECT_EQ(kind_of(r), c.kind) << c.text;
        // A refused link has no URL to compare, so the row ends here. Refusals share one message
        // whatever the reason, which is why the table holds no error text.
        if (!r) {
            EXPECT_EQ(r.error(), kLinkNotSupported);
            continue;
        }
        // The link types store their URL differently: DirectAudioLink holds a parsed URL that must
        // be turned into text, the others a plain string. The if constexpr is needed because the
        // visitor is compiled once for each type and neither branch would compile for both kinds.
        const std::string got = std::visit(
            [](const auto& link) {
                if constexpr (std::is_same_v<std::decay_t<decltype(link)>, DirectAudioLink>) return link.url.text();
                else return link.url;
            },
            *r);
        EXPECT_EQ(got, c.url) << c.text;
    }
    auto tiktok = classify_import_link("https://www.tiktok.com/@u/video/1");
    ASSERT_TRUE(tiktok);
    EXPECT_EQ(std::get<LinkSiteLink>(*tiktok).site, "TikTok");
}

TEST(ImportLinks, PublicHostNames) {
    // The limits are those of DNS: a label has at most 63 characters, so 64 fail, and a name at
    // most 253, so five labels of 50 with four dots (254) fail although each label is fine. A last
    // label that reads as a number, decimal or hex, is refused because such a host can be taken
    // for an IPv4 address. Names under .home and .arpa are well formed but not public.
    const std::pair<std::string, bool> cases[] = {
        {"example.com", true},
        {"a.b", true},
        {"EXAMPLE.com.", true},
        {"nodot", false},
        {std::string(64, 'a') + ".com", false},
        {"-a.com", false},
        {"a-.com", false},
        {"a_b.com", false},
        {"host.123", false},
        {"host.0xab", false},
        {"printer.home", false},
        {"x.arpa", false},
        {"10.0.0.1", false},
        {std::string(50, 'a') + "." + std::string(50, 'a') + "." + std::string(50, 'a') + "." + std::string(50, 'a') +
             "." + std::string(50, 'a'),
         false},
    };
    for (const auto& [host, expected] : cases) EXPECT_EQ(is_public_host_name(host), expected) << host;
}

TEST(MediaUrls, ChecksHostPathAndForm) {
    // Taking the hosts from web_hosts() keeps the rows in step with the configured names. The one
    // row that spells out CDN.FREESOUND.ORG passes only while that is the configured CDN host,
    // compared without regard to case.
    const std::string fs_host = "https://" + web_hosts().freesound_cdn;
    const std::string mi_host = "https://" + web_hosts().myinstants_www;
    struct Case {
        MediaSite site;
        std::string url;
        bool ok;
    };
    // The two sites have different path rules. Freesound allows subfolders but no percent escapes,
    // so "a%20b.mp3" fails there, while Myinstants takes "air%20horn.mp3" but just one file name
    // below /media/sounds/. Even an empty query, a bare "?" at the end, is refused. Each site
    // accepts its own host only, and the bare myinstants.com does not stand in for the www host.
    const Case cases[] = {
        {MediaSite::Freesound, fs_host + "/previews/123/4-hq.mp3", true},
        {MediaSite::Freesound, fs_host + ":443/previews/1.mp3", true},
        {MediaSite::Freesound, "https://CDN.FREESOUND.ORG/previews/1.mp3", true},
        {MediaSite::Freesound, mi_host + "/previews/1.mp3", false},
        {MediaSite::Freesound, "http://" + web_hosts().freesound_cdn + "/previews/1.mp3", false},
        {MediaSite::Freesound, fs_host + "/previews/1.mp3?", false},
        {MediaSite::Freesound, fs_host + "/previews/1.mp3#a", false},
        {MediaSite::Freesound, fs_host + "/previews/../1.mp3", false},
        {MediaSite::Freesound, fs_host + "/previews/%2E%2e/1.mp3", false},
        {MediaSite::Freesound, fs_host + "/previews/a%20b.mp3", false},
        {MediaSite::Freesound, fs_host + "/previews/b.MP3", false},
        {MediaSite::Freesound, fs_host + ":8443/previews/1.mp3", false},
        {MediaSite::Myinstants, mi_host + "/media/sounds/air%20horn.mp3", true},
        {MediaSite::Myinstants, mi_host + "/media/sounds/a/b.mp3", false},
        {MediaSite::Myinstants, fs_host + "/media/sounds/a.mp3", false},
        {MediaSite::Myinstants, "https://myinstants.com/media/sounds/a.mp3", false},
    };
    for (const auto& c : cases) {
        auto r = check_media_url(c.site, c.url);
        EXPECT_EQ(static_cast<bool>(r), c.ok) << c.url;
        if (!r) {
            EXPECT_EQ(r.error(), kMediaNotAllowed);
        }
    }
}

TEST(YoutubeLinks, ParsesEveryLinkFormToOneWatchUrl) {
    const std::string watch = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
    // The id may come from the path (embed, shorts, youtu.be) or from v= in the query, with or
    // without a scheme and with blanks around it. Whatever the form, the result is rebuilt as the
    // same watch URL, so extras such as t=42 or si=abc are dropped.
    for (const std::string text : {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=42", "https://youtube.com/embed/dQw4w9WgXcQ",
                                   "m.youtube.com/shorts/dQw4w9WgXcQ", "https://youtu.be/dQw4w9WgXcQ?si=abc",
                                   "https://music.youtube.com/watch?list=x&v=dQw4w9WgXcQ", "  youtu.be/dQw4w9WgXcQ  "}) {
        auto r = parse_youtube_video_id(text);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(r->video_id, "dQw4w9WgXcQ");
        EXPECT_EQ(r->url, watch);
    }
    // An id has exactly 11 characters: the first two rows have 10 and 12. The host is matched in
    // lower case here, unlike the site links above. In the last row v= stands behind the "#", in
    // the fragment, and does not count.
    for (const std::string text : {"https://youtu.be/dQw4w9WgXc", "https://youtu.be/dQw4w9WgXcQQ", "", "-youtu.be/dQw4w9WgXcQ",
                                   "https://youtu.be/dQw4w9WgXcQ x", "https://YOUTU.BE/dQw4w9WgXcQ",
                                   "https://www.youtube.com/watch?x=1#&v=dQw4w9WgXcQ"}) {
        auto r = parse_youtube_video_id(text);
        EXPECT_FALSE(r) << text;
        if (!r) {
            EXPECT_EQ(r.error(), kInvalidYoutubeUrl);
        }
    }
}

// When v= occurs more than once, the last one that carries a full id wins. In
// "v=dQw4w9WgXcQ&v=short" the second value is too short, so the first is taken. The name must
// start right after "?" or "&", which is why "xv=" is refused.
TEST(YoutubeLinks, WatchQueryTakesTheLastIdAfterAnAmpersand) {
    struct Case {
        std::string text;
        std::string id;  // empty: refused
    };
    const Case cases[] = {
        {"youtube.com/watch?v=AAAAAAAAAAA&v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
        {"youtube.com/watch?v=dQw4w9WgXcQ&v=short", "dQw4w9WgXcQ"},
        {"youtube.com/watch?a=1&&v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
        {"youtube.com/watch?xv=dQw4w9WgXcQ", ""},
        {"youtube.com/watch?v=dQw4w9WgXcQ#&v=AAAAAAAAAAA", "dQw4w9WgXcQ"},
        {"http://www.youtube.com/embed/dQw4w9WgXcQ/", "dQw4w9WgXcQ"},
        {"https://www.youtu.be/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
        {"ftp://youtu.be/dQw4w9WgXcQ", ""},
        {"youtube.com/watch?" + std::string(1900, '&') + "v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
    };
    for (const auto& c : cases) {
        auto r = parse_youtube_video_id(c.text);
        // A refusal is mapped to the empty string so that it can be compared with the id column.
        // The text is cut to 60 characters to keep the failure message of the 1900-ampersand row
        // readable.
        EXPECT_EQ(r ? r->video_id : std::string(), c.id) << c.text.substr(0, 60);
    }
}

// Every link rule answers a 100,000-character input at once, whatever its shape.
TEST(LinkRules, HugeInputsAreRefusedWithoutBacktracking) {
    const std::size_t n = 100'000;
    // Ends in a valid id, and the same shape with 1900 ampersands is accepted in the test before,
    // so it is the length that gets this one refused.
    const std::string amps = "https://www.youtube.com/watch?" + std::string(n, '&') + "v=dQw4w9WgXcQ";
    const std::string ids = "youtu.be/" + std::string(n, 'a');
    for (const std::string& text : {amps, ids, "https://www.youtube.com/watch?v=" + std::string(n, 'v')}) {
        EXPECT_FALSE(parse_youtube_video_id(text));
        EXPECT_FALSE(classify_import_link(text));
    }
    EXPECT_FALSE(youtube_url_regex(std::string(n, 'a')));
    EXPECT_FALSE(classify_import_link("https://vimeo.com/" + std::string(n, 'a')));
    const std::string fs_host = "https://" + web_hosts().freesound_cdn;
    const std::string mi_host = "https://" + web_hosts().myinstants_www;
    // Prefix, characters and suffix are those of an accepted path. Only the length differs from
    // the 1900-character path that passes below.
    EXPECT_FALSE(check_media_url(MediaSite::Freesound, fs_host + "/previews/" + std::string(n, 'a') + ".mp3"));
    EXPECT_FALSE(check_media_url(MediaSite::Myinstants, mi_host + "/media/sounds/" + std::string(n, '%') + ".mp3"));
    // Just inside the length limits the same shapes are still read.
    EXPECT_TRUE(check_media_url(MediaSite::Freesound, fs_host + "/previews/" + std::string(1900, 'a') + ".mp3"));
    EXPECT_TRUE(check_media_url(MediaSite::Myinstants, mi_host + "/media/sounds/" + std::string(1900, '~') + ".mp3"));
    // The length is fine here, but the extra slash makes a second path segment with nothing before
    // ".mp3".
    EXPECT_FALSE(check_media_url(MediaSite::Myinstants, mi_host + "/media/sounds/" + std::string(1900, 'a') + "/.mp3"));
}

TEST(Addresses, PublicIps) {
    for (const char* a : {"127.0.0.1", "10.0.0.1", "172.16.0.1", "192.168.1.1", "169.254.1.1", "100.64.0.1", "0.1.2.3",
                          "224.0.0.1", "255.255.255.255", "::1", "fe80::1", "fc00::1", "::ffff:192.168.1.1",
                          "2001:db8::1", "2002::1", "2001:1ff::1"})
        EXPECT_FALSE(is_public_ip_text(a)) << a;
    for (const char* a : {"8.8.8.8", "172.32.0.1", "2606:4700::1111", "::ffff:8.8.8.8", "2001:200::1"})
        EXPECT_TRUE(is_public_ip_text(a)) << a;
}

TEST(Addresses, StreamAndLinkPredicates) {
    // Dereferences the parse result without a check, so use it only with text that parse_url
    // accepts.
    auto url = [](const std::string& t) { return *parse_url(t); };
    EXPECT_TRUE(is_allowed_stream_url(url("https://rr1.googlevideo.com/videoplayback?expire=1")));
    EXPECT_FALSE(is_allowed_stream_url(url("https://googlevideo.com/videoplayback")));
    EXPECT_FALSE(is_allowed_stream_url(url("http://rr1.googlevideo.com/videoplayback")));
    EXPECT_FALSE(is_allowed_stream_url(url("https://rr1.googlevideo.com:8443/videoplayback")));
    // The host ends in the letters "googlevideo.com" but not in ".googlevideo.com", so the suffix
    // must be matched from a dot. The bare domain fails too, since a subdomain is required.
    EXPECT_FALSE(is_allowed_stream_url(url("https://rr1.evilgooglevideo.com/videoplayback")));
    EXPECT_TRUE(is_public_link_url(url("http://example.com/a.mp3")));
    EXPECT_FALSE(is_public_link_url(url("http://[::1]/a.mp3")));
    EXPECT_FALSE(is_public_link_url(url("https://8.8.8.8/a.mp3")));
    // The first expire wins, unlike v= in a watch link, and a leading plus sign is accepted. The
    // value must be a number to its end, so "12a" below gives nothing rather than 12.
    EXPECT_EQ(stream_expiry(url("https://a.googlevideo.com/v?x=1&expire=+1700000000&expire=5")), 1700000000u);
    EXPECT_EQ(stream_expiry(url("https://a.googlevideo.com/v?expire=12a")), std::nullopt);
}

TEST(SearchRules, QueryPairs) {
    auto ok = build_search_query("  dog bark  ", "all", 1);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (QueryPairs{{"q", "dog bark"}, {"source", "all"}, {"page", "1"}}));
    // Two accented letters, four bytes in UTF-8, meet the minimum of two characters.
    EXPECT_TRUE(build_search_query("\xC3\xA9\xC3\xA9", "freesound", 5));
    EXPECT_TRUE(build_search_query(std::string(100, 'a'), "myinstants", 2));
    // The first element names std::tuple so that the type of the list can be deduced; the bare
    // braces after it are converted to that type. Each row breaks one rule: length 2 to 100 after
    // trimming, page 1 to 5, or a source name spelt in lower case.
    for (auto [q, s, p] : {std::tuple{std::string("a"), "all", 1u}, {std::string("   "), "all", 1u},
                           {std::string(101, 'a'), "all", 1u}, {std::string("ab"), "all", 0u},
                           {std::string("ab"), "all", 6u}, {std::string("ab"), "Freesound", 1u}}) {
        auto r = build_search_query(q, s, p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "invalid_query");
    }
    // Runs of white space shrink to one blank, and U+3000, the ideographic space, counts as white
    // space too.
    EXPECT_EQ(*normalize_search_query(" \tdog   big\u3000bark "), "dog big bark");
    EXPECT_FALSE(normalize_search_query(" a "));
}

// A hit that passes the URL check as it stands, used as the base for the rows below. Its page URL
// has a query and a fragment, which are allowed there but not in a media URL.
tsn::records::WebSoundDto freesound_hit() {
    tsn::records::WebSoundDto d;
    d.source = "freesound";
    d.id = "freesound:1";
    d.title = "Bark";
    d.preview_url = "https://" + web_hosts().freesound_cdn + "/previews/1/1-hq.mp3";
    d.download_url = d.preview_url;
    d.page_url = "https://" + web_hosts().freesound_site + "/people/x/sounds/1/?a=b#c";
    d.license = {"cc0", "CC0", std::nullopt};
    return d;
}

TEST(SearchRules, ResultUrls) {
    EXPECT_TRUE(web_result_urls_allowed(freesound_hit()));
    // Applies one change to a fresh hit, so rows cannot influence each other and a refusal comes
    // from that change alone.
    auto with = [](auto change) {
        auto d = freesound_hit();
        change(d);
        return web_result_urls_allowed(d);
    };
    using D = tsn::records::WebSoundDto;
    // The id has to start with the source and a colon; what follows may be empty. Without the
    // colon, as in the next row, it is refused.
    EXPECT_TRUE(with([](D& d) { d.id = "freesound:"; }));
    EXPECT_FALSE(with([](D& d) { d.id = "freesound"; }));
    EXPECT_FALSE(with([](D& d) { d.id = "myinstants:1"; }));
    EXPECT_FALSE(with([](D& d) { d.source = "youtube"; }));
    EXPECT_FALSE(with([](D& d) { d.preview_url = "https://" + web_hosts().myinstants_www + "/previews/1.mp3"; }));
    EXPECT_FALSE(with([](D& d) { d.page_url = "http://freesound.org/s/1"; }));
    EXPECT_FALSE(with([](D& d) { d.page_url = "https://freesound.org:8080/s/1"; }));
    EXPECT_FALSE(with([](D& d) { d.page_url = "https://www.freesound.org/s/1"; }));
    EXPECT_TRUE(is_license_url_allowed("https://creativecommons.org/licenses/by/4.0/"));
    EXPECT_FALSE(is_license_url_allowed("https://www.creativecommons.org/licenses/by/4.0/"));
    EXPECT_FALSE(is_license_url_allowed("http://creativecommons.org/"));
    EXPECT_FALSE(is_license_url_allowed("https://creativecommons.org:444/"));
}

TEST(TextHelpers, TitlesAndExtensions) {
    auto url = [](const std::string& t) { return *parse_url(t); };
    EXPECT_EQ(title_from_url(url("https://a.com/x/My_Cool%20Sound.mp3")), "My Cool Sound");
    EXPECT_EQ(title_from_url(url("https://a.com/x/.mp3")), "Sound");
    // %0A decodes to a line feed, which cleaning removes. Nothing is left, so the fallback title
    // is used.
    EXPECT_EQ(title_from_url(url("https://a.com/x/%0A.mp3")), "Sound");
    // The byte FF is not valid UTF-8 and turns into U+FFFD, the replacement character, which
    // counts as a title.
    EXPECT_EQ(title_from_url(url("https://a.com/x/%FF.mp3")), "\xEF\xBF\xBD");
    EXPECT_EQ(audio_file_extension(url("https://a.com/a/sound.MP3")), "mp3");
    for (const char* p : {"https://a.com/a/sound", "https://a.com/a/.mp3", "https://a.com/a/sound.",
                          "https://a.com/a/sound.mp3%20", "https://a.com/a/"})
        EXPECT_EQ(audio_file_extension(url(p)), std::nullopt) << p;
    // Control characters, the tab included, are removed and not replaced by a blank, so the two
    // words join up.
    EXPECT_EQ(clean_title("  \x01 Hi\tthere  ", "Sound"), "Hithere");
    EXPECT_EQ(clean_title(" \n ", "Sound"), "Sound");
    EXPECT_EQ(utf8_length(clean_title(std::string(200, 'x'), "Sound")), 120u);
    EXPECT_EQ(truncate_trimmed(" a\tb ", 200), "ab");
    EXPECT_EQ(truncate_trimmed(std::string(250, 'x'), 200).size(), 200u);
    EXPECT_EQ(truncate_trimmed("abc", 0), "");
}

TEST(TextHelpers, DownloadIdsRangesAndTypes) {
    // The function returns the complaint, so false means that the id was accepted. The limit is 64
    // characters.
    EXPECT_FALSE(validate_download_id(std::string(64, 'a')));
    for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("a.b"), std::string("\xC3\xA9")})
        EXPECT_EQ(validate_download_id(bad), "Invalid download id") << bad;

    // A "*" means that the total is unknown: the range is still read, and total stays empty.
    auto r = parse_content_range("  bytes 0-99/* ");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->last, 99u);
    EXPECT_FALSE(r->total);
    EXPECT_EQ(parse_content_range("bytes +5-9/+10")->total, 10u);
    // The unit is case-sensitive, the range may not run backwards, and the total must be present.
    // The last total has 20 digits and is beyond the 64-bit maximum of 18446744073709551615.
    for (const char* bad : {"Bytes 0-1/2", "bytes 5-4/10", "bytes 0-1", "bytes 0-x/2", "bytes 0-1/99999999999999999999"})
        EXPECT_FALSE(parse_content_range(bad)) << bad;

    for (const char* t : {"Audio/MPEG; charset=x", "APPLICATION/octet-stream", "binary/octet-stream"})
        EXPECT_TRUE(is_audio_content_type(std::string(t))) << t;
    for (const char* t : {"audio/", "text/html", "audio"}) EXPECT_FALSE(is_audio_content_type(std::string(t))) << t;
    EXPECT_FALSE(is_audio_content_type(std::nullopt));
    // The key is "url:" and the SHA-256 of the text in lower-case hex. "abc" is a standard test
    // input for that hash.
    EXPECT_EQ(url_source_key("abc"), "url:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(TempPaths, StayInsideTheAllowedFolders) {
    const fs::path root = fs::temp_directory_path() / ("h9-temp-" + std::to_string(::getpid()));
    // Clears what an earlier run may have left: a failing ASSERT returns at once and skips the
    // cleanup at the end.
    fs::remove_all(root);
    fs::create_directories(root / "web");
    fs::create_directories(root / "other");
    std::ofstream(root / "web" / "a.mp3") << "x";
    std::ofstream(root / "other" / "b.mp3") << "x";
    // The link lies in an allowed folder but its target does not, so the check must follow links
    // before it compares folders.
    fs::create_symlink(root / "other" / "b.mp3", root / "web" / "link.mp3");
    // The youtube folder is never created, which shows that an absent allowed folder does not
    // spoil the check for the others.
    const std::vector<fs::path> allowed{root / "youtube", root / "web"};
    auto text = [&](const fs::path& p) { return p.string(); };

    auto existing = check_import_temp_path(allowed, text(root / "web" / "a.mp3"));
    ASSERT_TRUE(existing);
    // The outer * opens the Result, the inner one the optional path. The expected path is made
    // canonical because the system temp folder may itself be reached through a link.
    EXPECT_EQ(**existing, fs::canonical(root / "web" / "a.mp3"));
    auto missing = check_import_temp_path(allowed, text(root / "web" / "gone.mp3"));
    ASSERT_TRUE(missing);
    // Tests the optional inside the Result: a file that is gone from an allowed folder is no
    // error, there is just no path to use.
    EXPECT_FALSE(*missing);
    EXPECT_TRUE(check_import_temp_path(allowed, ""));
    // The allowed folder itself is refused, as is a path that leaves it through "..". A missing
    // file is excused only in an allowed folder, so "nowhere/gone.mp3" fails.
    for (const fs::path& bad : {root / "nowhere" / "gone.mp3", root / "web", root / "web" / "link.mp3",
                                root / "other" / "b.mp3", root / "web" / ".." / "other" / "b.mp3"}) {
        auto r = check_import_temp_path(allowed, text(bad));
        EXPECT_FALSE(r) << bad;
        if (!r) {
            EXPECT_EQ(r.error(), kNotTempFile);
        }
    }
    fs::remove_all(root);
}

}  // namespace
