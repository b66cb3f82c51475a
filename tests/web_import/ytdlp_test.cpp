// Readers of yt-dlp's output and the wording of its failures.
#include "application/web_import/ytdlp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace tsn::web_import;

namespace {

// The rules are tried in order and the age rule comes before the private one: "Private video, sign
// in if you have access" matches both and gets the age message. Matching is case-sensitive, so the
// upper-case row falls through to the general message. That message quotes the ERROR line and not
// the warning before it, dropping the line ending but keeping a blank in front of it.
TEST(YtdlpErrors, AreClassifiedInOrderAndWorded) {
    const std::string age = "This video is age-restricted. Please sign in to YouTube in your browser and try again.";
    const struct {
        std::string stderr_text;
        std::string message;
    } cases[] = {
        {"ERROR: Sign in to confirm your age\n", age},
        {"ERROR: login required", age},
        {"ERROR: Private video, sign in if you have access", age},
        {"ERROR: Private video", "Video not accessible (private or deleted)"},
        {"ERROR: This video has been removed", "Video not accessible (private or deleted)"},
        {"ERROR: not available in your country", "Video not available in your region"},
        {"ERROR: this is a live event", "Live streams are not supported"},
        {"ERROR: SIGN IN TO CONFIRM YOUR AGE", "Failed to download: ERROR: SIGN IN TO CONFIRM YOUR AGE"},
        {"WARNING: slow\nERROR: boom\n", "Failed to download: ERROR: boom"},
        {"WARNING: slow\r\nERROR: boom \r\n", "Failed to download: ERROR: boom "},
        {"", "Failed to download: Unknown error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ytdlp_error_message(classify_ytdlp_error(c.stderr_text)), c.message) << c.stderr_text;
    // A failure of kind Text is shown as it is, without the "Failed to download" prefix.
    EXPECT_EQ(ytdlp_error_message({YtdlpFailureKind::Text, "cancelled"}), "cancelled");
}

// The output is read by line: title, duration, live status. A duration that is NA or negative
// becomes 0, meaning unknown, and does not refuse the video. Exactly 10800 seconds, 3 hours, still
// pass. The live status is checked before the length, so the upcoming stream of 20000 seconds is
// reported as live and not as too long.
TEST(YtdlpMetadata, ReadsTitleDurationAndLiveStatus) {
    const struct {
        std::string out;
        std::string title;  // empty: refused with `refusal`
        double duration;
        std::string refusal;
    } cases[] = {
        {"Song\n212.5\nnot_live\n", "Song", 212.5, ""},
        {" \tSong \r\nNA\r\n\r\n", "Song", 0, ""},
        {"Song\n-5\n", "Song", 0, ""},
        {"", "Unknown", 0, ""},
        {"Song\n10800\nwas_live", "Song", 10800, ""},
        {"Song\n10800.5\nnot_live", "", 0, "This video is longer than 3 hours"},
        {"Song\n20000\nis_upcoming", "", 0, "Live streams are not supported"},
        {"Song\n12\nis_live", "", 0, "Live streams are not supported"},
    };
    for (const auto& c : cases) {
        auto meta = parse_ytdlp_metadata(c.out);
        // An empty title marks a row that must be refused, so an accepted row always needs a
        // title.
        if (c.title.empty()) {
            ASSERT_FALSE(meta) << c.out;
            EXPECT_EQ(meta.error(), c.refusal);
            continue;
        }
        ASSERT_TRUE(meta) << c.out << ": " << meta.error();
        EXPECT_EQ(meta->title, c.title);
        EXPECT_EQ(meta->duration, c.duration) << c.out;
    }
}

// The extra text is pasted in behind the id, so it must bring its own leading comma.
std::string entry(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id + R"(")" + extra + "}";
}

std::string output(int count, const std::string& first_extra = "", int extra_count = 0) {
    std::string entries;
    for (int i = 0; i < count; ++i) {
        // Counting from 100000 keeps six digits, so each id has the 11 characters of a YouTube id.
        std::string id = "video" + std::to_string(100000 + i);
        entries += (i ? "," : "") + entry(id, i < extra_count ? first_extra : "");
    }
    return R"({"entries":[)" + entries + "]}";
}

TEST(YtdlpSearchOutput, KeepsAtMostTwelveUsableHits) {
    ASSERT_TRUE(parse_ytdlp_search_output(output(20)));
    EXPECT_EQ(parse_ytdlp_search_output(output(20))->size(), 12u);
    // The five live hits are dropped before the limit of 12 applies: 15 - 5 leaves 10. Cutting to
    // 12 first would leave 7.
    auto after_live = parse_ytdlp_search_output(output(15, R"(,"live_status":"is_live")", 5));
    ASSERT_TRUE(after_live);
    ASSERT_EQ(after_live->size(), 10u);
    EXPECT_EQ(after_live->front().video_id, "video100005");
    EXPECT_TRUE(parse_ytdlp_search_output(" {\"entries\":[]} \n")->empty());

    // The text must be one JSON object with an entries array. A warning line in front is enough to
    // refuse it, while the blanks around the object above do no harm.
    for (const char* bad : {"WARNING: x\n{\"entries\":[]}", "{\"entries\":{}}", "{\"x\":1}", "[]", ""})
        EXPECT_EQ(parse_ytdlp_search_output(bad).error(), "Unexpected YouTube search output") << bad;
}

TEST(YtdlpSearchOutput, CleansTitlesChannelsAndDurations) {
    // The escapes sit in raw strings, so C++ leaves them alone and the JSON parser decodes them.
    // The first entry has a title of control characters and blanks, a duration given as a string
    // and a blank channel, so each falls back or is left out. The second checks the cut to 200
    // characters and a negative duration.
    auto hits = parse_ytdlp_search_output(R"({"entries":[)" +
                                          entry("aaaaaaaaaaa", R"(,"title":"\u0007  \t","duration":"12","channel":"   ")") +
                                          "," + entry("bbbbbbbbbbb", R"(,"title":")" + std::string(300, 'x') +
                                                                         R"(","duration":-5,"live_status":"was_live")") +
                                          "," + entry("ccccccccccc", R"(,"duration":212,"channel":" C\tD ")") + "]}");
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 3u);
    EXPECT_EQ((*hits)[0].title, "Untitled");
    EXPECT_FALSE((*hits)[0].duration);
    EXPECT_FALSE((*hits)[0].channel);
    EXPECT_EQ((*hits)[1].title, std::string(200, 'x'));
    EXPECT_FALSE((*hits)[1].duration);
    EXPECT_EQ((*hits)[2].duration, 212.0);
    EXPECT_EQ((*hits)[2].channel, "CD");
}

TEST(YtdlpArgs, CookiesComeBeforeTheTargetOnlyWhenABrowserIsChosen) {
    // The target "-u" looks like an option on purpose. The "--" before it makes yt-dlp read it as
    // a target, so options such as the cookies must be placed ahead of that mark.
    const auto with = ytdlp_download_args("-u", "ff", "deno", "out.mp3", std::string("chrome"));
    EXPECT_EQ(with, (Args{"--ignore-config", "-x", "--audio-format", "mp3", "--audio-quality", "0", "--ffmpeg-location",
                          "ff", "--no-playlist", "--no-mtime", "--max-filesize", "300M", "--js-runtimes", "deno", "-o",
                          "out.mp3", "--cookies-from-browser", "chrome", "--", "-u"}));
    const auto without = ytdlp_metadata_args("-u", "deno", std::nullopt);
    // Second from the end, right before the target.
    EXPECT_EQ(without.end()[-2], "--");
    EXPECT_EQ(std::count(without.begin(), without.end(), "--cookies-from-browser"), 0);
    // A preview fetches only the first 12 seconds, with a lower size limit of 8M, and takes no
    // browser argument.
    EXPECT_EQ(ytdlp_preview_args("w", "ff", "deno", "p.mp3"),
              (Args{"--ignore-config", "--no-playlist", "--no-warnings", "--no-mtime", "--js-runtimes", "deno", "-f",
                    "bestaudio/best", "--download-sections", "*0-12", "-x", "--audio-format", "mp3",
                    "--ffmpeg-location", "ff", "--max-filesize", "8M", "-o", "p.mp3", "--", "w"}));
}

}  // namespace
