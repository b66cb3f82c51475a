// What the web import reads from yt-dlp and its release pages: search and metadata output, error
// text, the release record and checksum lists.
#include "application/web_import/ytdlp.hpp"
#include "application/tools/ytdlp_install.hpp"

#include <cstdint>
#include <string_view>

using namespace tsn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)web_import::parse_ytdlp_search_output(text);
    (void)web_import::parse_ytdlp_metadata(text);
    (void)web_import::ytdlp_error_message(web_import::classify_ytdlp_error(text));
    (void)web_import::last_line_or_unknown(text);
    (void)tools::parse_github_release(text);
    (void)tools::find_checksum_for_asset(text, "yt-dlp_linux.zip");
    (void)tools::is_valid_release_tag(text);
    return 0;
}
