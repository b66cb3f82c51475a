/*
 * Checks the steps around a web sound search: building the query, filtering the results that come
 * back, and turning a failure into an error code. The filter test starts from well-formed results
 * made by `hit` and spoils one property at a time, so a dropped result points to a single rule.
 */
#include "application/web_import/search.hpp"
#include "application/web_import/urls.hpp"

#include <gtest/gtest.h>

using namespace tsn::web_import;
using tsn::records::WebSoundDto;

namespace {

WebSoundDto hit(const std::string& source, const std::string& id) {
    WebSoundDto d;
    d.source = source;
    d.id = id;
    d.title = id;
    const bool fs = source == "freesound";
    // Sources other than freesound get the myinstants addresses. For an id without a colon, npos +
    // 1 wraps to 0 and the whole id is used.
    d.preview_url = fs ? "https://" + web_hosts().freesound_cdn + "/previews/1/" + id.substr(id.find(':') + 1) + ".mp3"
                       : "https://" + web_hosts().myinstants_www + "/media/sounds/a.mp3";
    d.download_url = d.preview_url;
    d.page_url = "https://" + (fs ? web_hosts().freesound_site : web_hosts().myinstants_www) + "/x";
    d.license = {"by", "CC BY", "https://creativecommons.org/licenses/by/4.0/"};
    return d;
}

TEST(SearchResults, DropsBadResultsInOrderAndStripsForeignLicenceLinks) {
    auto other_page = hit("freesound", "freesound:3");
    other_page.page_url = "https://evil.example.com/x";
    auto foreign_licence = hit("myinstants", "myinstants:4");
    foreign_licence.license.url = "https://licenses.example.com/by";
    // Three of six stay, in their old order. The source, the page host and the id prefix each cost
    // a result its place, while a foreign licence link is only removed and the licence name stays.
    const auto kept = filter_web_results({hit("freesound", "freesound:1"), hit("youtube", "youtube:2"), other_page,
                                          foreign_licence, hit("freesound", "myinstants:5"), hit("myinstants", "myinstants:6")});
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].id, "freesound:1");
    EXPECT_EQ(kept[1].id, "myinstants:4");
    EXPECT_EQ(kept[1].license.name, "CC BY");
    EXPECT_FALSE(kept[1].license.url);
    EXPECT_EQ(kept[2].id, "myinstants:6");
    EXPECT_TRUE(kept[2].license.url);
}

TEST(SearchResults, FailuresBecomeCodes) {
    using K = SearchFailure::Kind;
    // The server's own code counts only where it is known: "invalid_query" passes through, "bad"
    // becomes "unavailable", and status 429 means "rate_limited" whatever the code says.
    const std::pair<SearchFailure, std::string> cases[] = {
        {{K::Network}, "offline"},
        {{K::SessionExpired}, "session_expired"},
        {{K::OtherAccount}, "sign_in_required"},
        {{K::Api, 400, "invalid_query"}, "invalid_query"},
        {{K::Api, 400, "bad"}, "unavailable"},
        {{K::Api, 429, "anything"}, "rate_limited"},
        {{K::Api, 500, ""}, "unavailable"},
        {{K::Other}, "unavailable"},
    };
    for (const auto& [failure, code] : cases) EXPECT_EQ(web_sounds_error_code("search", failure), code);
}

TEST(SearchResults, QueryIsFormEncodedInOrder) {
    // Outer spaces are trimmed and the inner ones become plus signs; the two UTF-8 bytes of the
    // accented letter are escaped one by one.
    EXPECT_EQ(form_encode(*build_search_query(" dog & cat\xC3\xA9 ", "all", 2)),
              "q=dog+%26+cat%C3%A9&source=all&page=2");
}

}  // namespace
