// Web search pages, download and preview requests, and the import answers.
#include "records/updates.hpp"
#include "records/web_import.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tr = tsn::records;
namespace json = tsn::json;

namespace {

// Checks how web search pages and import requests are read from JSON, and how the answers are
// written. The page tests start from one complete hit, which helpers place in a page or change by
// a single key, so a failure can be traced to that change. Pages are read from text, where
// positions and repeated keys are still known, while requests are mostly read from a parsed
// json::Value. Written answers are compared as full texts, in which absent values appear as null.
const char* const full_hit =
    R"({"source":"freesound","id":"freesound:1","title":"Boom","duration":3,"preview_url":"https://p/1.mp3",)"
    R"("download_url":"https://d/1.mp3","page_url":"https://f/1","author":"ann",)"
    R"("license":{"code":"cc0","name":"CC0","url":"https://cc/0"},"attribution":"by ann"})";

// sources is present but empty because a page without that key is refused, which would hide the
// error of the hit under test.
std::string page_with(const std::string& hit) { return R"({"results":[)" + hit + R"(],"sources":{}})"; }

}  // namespace

TEST(WebSearchPage, RoundTripWritesEveryKey) {
    // Blanks around the page and the unknown nested extra are skipped. The second myinstants
    // replaces the first because sources is a map; a repeated field of a record is an error
    // instead, as the title case in the next test shows.
    auto r = tr::web_search_page_from_text(
        R"( {"sources":{"myinstants":"skipped","freesound":"ok","myinstants":"error"},"results":[)" +
        std::string(full_hit) +
        R"(,{"extra":{"a":[1]},"source":"myinstants","id":"m:2","title":"T","preview_url":"p","download_url":"d",)"
        R"("page_url":"g","license":{"code":"c","name":"n"},"duration":null}]} )");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->sources.at("myinstants"), "error");
    // The whole number 3 is read as a double and written back as 3.0, so the text does not come
    // back byte for byte.
    EXPECT_EQ(r->results[0].duration, 3.0);
    // The second hit was read without author, attribution or licence url, yet these keys are
    // written, as null.
    EXPECT_EQ(tr::web_search_page_to_json(*r),
              R"({"results":[{"source":"freesound","id":"freesound:1","title":"Boom","duration":3.0,)"
              R"("preview_url":"https://p/1.mp3","download_url":"https://d/1.mp3","page_url":"https://f/1",)"
              R"("author":"ann","license":{"code":"cc0","name":"CC0","url":"https://cc/0"},"attribution":"by ann"},)"
              R"({"source":"myinstants","id":"m:2","title":"T","duration":null,"preview_url":"p","download_url":"d",)"
              R"("page_url":"g","author":null,"license":{"code":"c","name":"n","url":null},"attribution":null}],)"
              R"("sources":{"freesound":"ok","myinstants":"error"}})");

    tr::WebSearchPage empty;
    EXPECT_EQ(tr::web_search_page_to_json(empty), R"({"results":[],"sources":{}})");
    tr::WebSoundDto inf;
    // JSON has no infinity, so this duration is written as null, just like a missing one.
    inf.duration = std::numeric_limits<double>::infinity();
    EXPECT_NE(tr::to_text(inf).find(R"("duration":null)"), std::string::npos);
}

TEST(WebSearchPage, ReadingFailures) {
    auto without = [](const std::string& key) {
        json::Value v = json::Value::parse(full_hit);
        v.erase(key);
        return v.dump();
    };
    // value is JSON text, not a plain string: null puts in a JSON null, and a string has to bring
    // its own quotes.
    auto with = [](const std::string& key, const char* value) {
        json::Value v = json::Value::parse(full_hit);
        v[key] = json::Value::parse(value);
        return v.dump();
    };
    struct Case {
        std::string body;
        std::string error;  // prefix of the error
    };
    // Column 29 is the opening brace of the second object, counted from 1: the page ends at 27 and
    // 28 is the blank. An array must hold the full number of values: nine fail, although the
    // missing tenth, attribution, may be left out in object form.
    const std::vector<Case> cases = {
        {page_with(without("license")), "missing field `license`"},
        {page_with(with("license", "null")), "invalid type: null, expected struct WebLicense"},
        {page_with(with("license", R"({"name":"n"})")), "missing field `code`"},
        {page_with(with("page_url", "null")), "invalid type: null, expected a string"},
        {page_with(without("source")), "missing field `source`"},
        {page_with(with("duration", R"("3")")), "invalid type: string \"3\", expected f64"},
        {R"({"results":[]})", "missing field `sources`"},
        {R"({"results":[],"sources":{"a":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"results":{},"sources":{}})", "invalid type: map, expected a sequence"},
        {R"({"results":[],"sources":{}} {})", "trailing characters at line 1 column 29"},
        {R"({"results":[],"sources":{}}x)", "trailing characters"},
        {R"({"results":[["s","i","t",null,"p","d","g",null,["c","n",null]]],"sources":{}})",
         "invalid length 9, expected struct WebSoundDto with 10 elements"},
        {R"({"results":[{"title":"a","title":"b"}],"sources":{}})", "duplicate field `title` at line 1 column"},
        {R"("x")", "invalid type: string \"x\", expected struct WebSearchPage"},
    };
    for (const auto& c : cases) {
        auto r = tr::web_search_page_from_text(c.body);
        ASSERT_FALSE(r) << c.body;
        // rfind with start 0 can match only at the very beginning, so this is a prefix test. It
        // lets a message go on with a position that the case does not spell out.
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.body << " -> " << r.error();
    }
    // With the tenth value added, the array form reads. The page, its hit and the licence inside
    // are arrays here, so the form works at each level.
    auto positional = tr::web_search_page_from_text(
        R"([[["s","i","t",null,"p","d","g",null,["c","n",null],null]],{}])");
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->results.at(0).license.code, "c");
}

TEST(WebRequests, ReadAndFail) {
    struct Case {
        bool preview;
        const char* text;
        std::string outcome;  // "ok:<variant index>" or the error
    };
    // The index is the place of the alternative in the variant. Previews have no link, so
    // freesound is 1 there but 2 for downloads. kind need not come first, and keys that belong to
    // another kind are ignored. When url and title are both missing, url is the one reported.
    const std::vector<Case> cases = {
        {false, R"({"kind":"link","url":"u","videoId":"v","title":"t"})", "ok:0"},
        {false, R"({"videoId":"abc","kind":"youtube"})", "ok:1"},
        {false, R"({"kind":"myinstants","url":"u","title":"t"})", "ok:3"},
        {false, R"({"kind":"Link","url":"u"})",
         "unknown variant `Link`, expected one of `link`, `youtube`, `freesound`, `myinstants`"},
        {false, R"({"kind":"youtube","url":"u"})", "missing field `videoId`"},
        {false, R"({"kind":"freesound","url":"u"})", "missing field `title`"},
        {false, R"({"kind":"freesound"})", "missing field `url`"},
        {false, R"({"url":"u"})", "missing field `kind`"},
        {false, R"("link")", "invalid type: string \"link\", expected internally tagged enum WebDownloadRequest"},
        {false, R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
        {true, R"({"kind":"freesound","url":"p"})", "ok:1"},
        {true, R"({"kind":"link","url":"u"})",
         "unknown variant `link`, expected one of `youtube`, `freesound`, `myinstants`"},
        {true, R"(null)", "invalid type: null, expected internally tagged enum WebPreviewRequest"},
    };
    for (const auto& c : cases) {
        const json::Value v = json::Value::parse(c.text);
        std::string got;
        if (c.preview) {
            auto r = tr::web_preview_request_arg(v);
            got = r ? "ok:" + std::to_string(r->index()) : r.error();
        } else {
            auto r = tr::web_download_request_arg(v);
            got = r ? "ok:" + std::to_string(r->index()) : r.error();
        }
        EXPECT_EQ(got, c.outcome) << c.text;
    }
    // title stands before url in the text, but fields are matched by name, so each value still
    // reaches its own member.
    auto f = tr::web_download_request_arg(json::Value::parse(R"({"title":"Boom","url":"https://d","kind":"freesound"})"));
    ASSERT_TRUE(f);
    // std::get throws when the variant holds another alternative, so a wrong kind fails the test
    // here too.
    EXPECT_EQ(std::get<tr::FreesoundDownload>(*f), (tr::FreesoundDownload{"https://d", "Boom"}));
    // Read straight from text, a second `kind` is a repeated key.
    auto twice = tr::from_text<tr::WebDownloadRequest>(R"({"kind":"link","url":"u","kind":"link"})");
    ASSERT_FALSE(twice);
    // Column 38 is the closing quote of the second link value, not the repeated key, which ends at
    // column 31. The position therefore tells where reading had got to.
    EXPECT_EQ(twice.error(), "duplicate field `kind` at line 1 column 38");
}

TEST(WebAnswers, NullsAndKeyOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN duration and an absent video id both become null, so the reader of this text cannot
    // tell a failed measurement from a missing value.
    EXPECT_EQ(tr::web_download_result_to_json({"/t/a.mp3", "A", nan, "url:https://x", std::nullopt}),
              R"({"temp_path":"/t/a.mp3","title":"A","duration":null,"source_key":"url:https://x","video_id":null})");
    EXPECT_EQ(tr::youtube_download_result_to_json({"/t/v.mp3", "V", 12.5, "dQw4w9WgXcQ"}),
              R"({"temp_path":"/t/v.mp3","title":"V","duration":12.5,"video_id":"dQw4w9WgXcQ"})");
    // Search results use videoId and thumbnailUrl, while the download answers above use video_id,
    // so the key styles must not be unified on one side only.
    EXPECT_EQ(tr::youtube_results_to_json({{"id", "T", std::nullopt, std::nullopt, "https://w", "https://i"}}),
              R"([{"videoId":"id","title":"T","duration":null,"channel":null,"url":"https://w","thumbnailUrl":"https://i"}])");
    // A default answer stands for no update, and version and body are still written as null. The
    // next case shows that an available update may also lack a body.
    EXPECT_EQ(tr::update_check_to_json({}), R"({"available":false,"version":null,"body":null})");
    EXPECT_EQ(tr::update_check_to_json({true, "26.2.0", std::nullopt}),
              R"({"available":true,"version":"26.2.0","body":null})");
    EXPECT_EQ(tr::vb_cable_check_to_json({}), R"({"installed":false,"device_name":null})");
}
