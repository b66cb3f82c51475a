// The URL parser and the link rules of the web import, on any text.
#include "application/web_import/urls.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace tsn::web_import;

// Results cast to void are computed only to expose crashes; the two aborts check rules on top of
// that.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The view borrows the fuzzer's bytes, which have no terminating zero and may hold zeros or
    // broken UTF-8.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto url = parse_url(text)) {
        // A written URL reads back as itself.
        const std::string written = url->text();
        auto again = parse_url(written);
        // The two written forms are compared, so the input itself need not be in written form. A
        // written URL that no longer parses aborts as well.
        if (!again || again->text() != written) std::abort();
        (void)url->host_is_ip();
        (void)url->last_segment();
        (void)has_audio_extension(*url);
        (void)is_freesound_media_url(*url);
        (void)is_myinstants_media_url(*url);
        (void)is_public_link_url(*url);
        (void)is_allowed_stream_url(*url);
        (void)stream_expiry(*url);
        (void)audio_file_extension(*url);
        (void)title_from_url(*url);
    }
    if (auto link = classify_import_link(text)) {
        // get_if yields null for the other kinds of link, so only a direct audio link is held to
        // the public-link rule.
        if (auto* direct = std::get_if<DirectAudioLink>(&*link); direct && !is_public_link_url(direct->url)) std::abort();
    }
    (void)check_media_url(MediaSite::Freesound, text);
    (void)check_media_url(MediaSite::Myinstants, text);
    (void)normalize_host(text);
    (void)is_public_host_name(text);
    (void)is_public_ip_text(text);
    (void)youtube_url_regex(text);
    (void)parse_youtube_video_id(text);
    (void)is_license_url_allowed(text);
    (void)normalize_search_query(text);
    (void)build_search_query(text, "freesound", 1);
    (void)clean_title(text, "fallback");
    (void)truncate_trimmed(text, 16);
    (void)trim_unicode(text);
    (void)url_source_key(text);
    (void)validate_download_id(text);
    (void)lossy_utf8(text);
    (void)parse_content_range(text);
    (void)is_audio_content_type(std::string(text));
    return 0;
}
