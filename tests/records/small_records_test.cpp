// Download progress, log entries, sound file answers and noise benchmarks.
#include "records/benchmarks.hpp"
#include "records/log_entries.hpp"
#include "records/progress.hpp"
#include "records/sound_files.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tr = tsn::records;
namespace json = tsn::json;

// Pins the exact JSON text and error messages of small records, and the arithmetic that turns
// frame times into a verdict. Writers are compared with full literals, so key order, nulls and
// number format are part of what is fixed here. Readers take a parsed json::Value and give either
// a result or a failure, and the tests check which one came back before using it. The tests share
// no state and can run in any order.
TEST(SmallRecords, ProgressWritesUnknownTotalAsNull) {
    EXPECT_EQ(tr::to_text(tr::BinaryDownloadProgress{"ffmpeg", 10, std::nullopt, false}),
              R"({"binary":"ffmpeg","downloaded":10,"total":null,"done":false})");
    // 18446744073709551615 is the largest unsigned 64-bit value, so going through a signed integer
    // or a double would change its digits. The smaller total of 5 is written as given, not
    // adjusted to the downloaded count.
    EXPECT_EQ(tr::to_text(tr::BinaryDownloadProgress{"yt-dlp", 18446744073709551615ull, 5, true}),
              R"({"binary":"yt-dlp","downloaded":18446744073709551615,"total":5,"done":true})");
}

TEST(SmallRecords, LogEntryLeavesOutEmptyFieldsAndSortsThem) {
    tr::LogEntry e{1700000000000, "info", "backend", "tessarindo_lib::x", "hi", {}};
    EXPECT_EQ(tr::to_text(e), R"({"timestamp":1700000000000,"level":"info","source":"backend",)"
                              R"("target":"tessarindo_lib::x","message":"hi"})");
    // Inserted as b, then a, to show that the output order comes from the keys. The null under a
    // must survive, because a key with a null value still makes the fields non-empty.
    e.fields["b"] = 1;
    e.fields["a"] = nullptr;
    EXPECT_EQ(tr::to_text(e), R"({"timestamp":1700000000000,"level":"info","source":"backend",)"
                              R"("target":"tessarindo_lib::x","message":"hi","fields":{"a":null,"b":1}})");
    EXPECT_FALSE(tr::to_value(tr::LogEntry{}).contains("fields"));
}

TEST(SmallRecords, WebviewEntriesFailAsAWhole) {
    struct Case {
        const char* text;
        const char* error;  // empty: reads
    };
    // One bad element fails the list: the third case has a good first entry, yet the caller gets
    // only the error for the second. Unknown keys such as extra are ignored.
    const Case cases[] = {
        {R"([{"level":"warn","message":"x","extra":1}])", ""},
        {R"([])", ""},
        {R"([{"level":"warn","message":"x"},{"level":"warn","message":null}])",
         "invalid type: null, expected a string"},
        {R"([{"message":"x"}])", "missing field `level`"},
        {R"([{}])", "missing field `level`"},
        {R"([["warn"]])", "invalid length 1, expected struct WebviewLogEntry with 2 elements"},
        {R"([3])", "invalid type: integer `3`, expected struct WebviewLogEntry"},
        {R"({"level":"warn","message":"x"})", "invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        auto r = tr::log_entries_arg(json::Value::parse(c.text));
        if (*c.error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        } else {
            // GoogleTest evaluates the streamed part only when the check fails, so r.error() is
            // not called on a successful result.
            EXPECT_TRUE(r) << c.text << ": " << r.error();
        }
    }
    auto r = tr::log_entries_arg(json::Value::parse(R"([{"level":"warn","message":"x"},["debug","y"]])"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<tr::WebviewLogEntry>{{"warn", "x"}, {"debug", "y"}}));
}

TEST(SmallRecords, SoundFileAnswersAndBatchItems) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(tr::to_text(tr::SoundFileInfo{"a", "Boom", "/s/b.wav", nan, 44100, 2}),
              R"({"id":"a","name":"Boom","path":"/s/b.wav","duration":null,"sample_rate":44100,"channels":2})");
    // The error sits between two successes to show that one failed file neither ends the batch nor
    // changes the order of the others.
    std::vector<tr::FileResult<tr::ImportedSound>> batch{
        tr::FileResult<tr::ImportedSound>::ok({"ab", "x", "/p", 1.5}),
        tr::FileResult<tr::ImportedSound>::err("Unsupported format"),
        tr::FileResult<tr::ImportedSound>::ok({"cd", "y", "/q", 2.0}),
    };
    EXPECT_EQ(tr::to_text(batch), R"([{"Ok":{"hash":"ab","name":"x","path":"/p","duration":1.5}},)"
                                  R"({"Err":"Unsupported format"},)"
                                  R"({"Ok":{"hash":"cd","name":"y","path":"/q","duration":2.0}}])");
}

TEST(Benchmarks, SummaryOfFrameTimes) {
    // The slow frames go to the front, so a correct percentile cannot depend on sorted input. The
    // i < n bound keeps a large high_count from writing past the end.
    auto with = [](std::size_t n, std::uint32_t base, std::size_t high_count, std::uint32_t high) {
        std::vector<std::uint32_t> t(n, base);
        for (std::size_t i = 0; i < high_count && i < n; ++i) t[i] = high;
        return t;
    };
    // Without frames the mean is 0, but the other two times are at the 32-bit maximum and the run
    // is not affordable.
    EXPECT_EQ(tr::summarize_frame_times({}), (tr::Benchmark{false, 0, 4294967295u, 4294967295u}));
    // 200 frames, three slow ones: the 99th percentile is the third longest.
    EXPECT_EQ(tr::summarize_frame_times(with(200, 1000, 3, 9000)), (tr::Benchmark{false, 1120, 9000, 9000}));
    // The mean above is (197 * 1000 + 3 * 9000) / 200 = 1120. The percentile index in ascending
    // order is 99 percent of the count, rounded up, minus 1: 198 - 1 = 197 for 200 frames. Two
    // slow frames fill only 198 and 199, so p99 stays 1000.
    EXPECT_EQ(tr::summarize_frame_times(with(200, 1000, 2, 9000)).p99_us, 1000u);
    EXPECT_EQ(tr::summarize_frame_times(with(100, 1, 2, 5)).p99_us, 5u);   // index 98
    EXPECT_EQ(tr::summarize_frame_times(with(100, 1, 1, 5)).p99_us, 1u);
    // 99.99 rounds up to 100, which gives index 99. Rounding down would give 98 and miss the slow
    // frames at 99 and 100.
    EXPECT_EQ(tr::summarize_frame_times(with(101, 1, 2, 5)).p99_us, 5u);   // index 99
    EXPECT_EQ(tr::summarize_frame_times(with(101, 1, 1, 5)).p99_us, 1u);
    EXPECT_EQ(tr::summarize_frame_times({7}), (tr::Benchmark{true, 7, 7, 7}));
    // The limits are inclusive: a mean of 4000 passes and 4001 fails. {0, 8000} passes with a
    // slowest frame of 8000, while one microsecond more fails.
    EXPECT_TRUE(tr::summarize_frame_times(with(100, 4000, 1, 4000)).affordable);
    EXPECT_TRUE(tr::summarize_frame_times({0, 8000}).affordable);
    EXPECT_FALSE(tr::summarize_frame_times({4001}).affordable);
    EXPECT_FALSE(tr::summarize_frame_times({0, 8001}).affordable);
    // Sums beyond 32 bits do not wrap.
    EXPECT_EQ(tr::summarize_frame_times({4294967295u, 4294967295u}).mean_us, 4294967295u);
    // One second is 1000000 microseconds, and the 999 nanoseconds are cut off. 5000 seconds would
    // be 5000000000 microseconds, above the 32-bit maximum, so the result stops there.
    EXPECT_EQ(tr::frame_time_us(1, 999), 1000000u);
    EXPECT_EQ(tr::frame_time_us(5000, 0), 4294967295u);
    EXPECT_EQ(tr::frame_time_us(~0ull, 0), 4294967295u);
}

TEST(Benchmarks, StoredValueOnlyCountsAtVersionOne) {
    const char* entry = R"({"affordable":true,"meanUs":10,"p99Us":20,"worstUs":30})";
    struct Case {
        std::string text;
        bool reads;
    };
    // With version 1, results may be absent, but if present it must be an object. One entry with a
    // missing, negative or fractional number rejects the whole value.
    const Case cases[] = {
        {std::string(R"({"version":1,"results":{"advanced":)") + entry + "}}", true},
        {R"({"version":1})", true},
        {std::string(R"({"version":2,"results":{"advanced":)") + entry + "}}", false},
        {std::string(R"({"results":{"advanced":)") + entry + "}}", false},
        {R"({"version":1,"results":{"advanced":{"affordable":true,"meanUs":10,"p99Us":20}}})", false},
        {R"({"version":1,"results":{"advanced":{"affordable":true,"meanUs":4000.5,"p99Us":20,"worstUs":1}}})", false},
        {R"({"version":1,"results":{"advanced":{"affordable":true,"meanUs":-1,"p99Us":20,"worstUs":1}}})", false},
        {R"({"version":1,"results":[]})", false},
        {R"(null)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tr::benchmarks_from_store(json::Value::parse(c.text)).has_value(), c.reads) << c.text;

    auto b = tr::benchmarks_from_store(json::Value::parse(
        std::string(R"({"version":1,"x":0,"results":{"maximum":)") + entry + R"(,"advanced":)" + entry + "}}"));
    ASSERT_TRUE(b);
    EXPECT_EQ(json::write_compact(tr::to_value(*b)),
              std::string(R"({"results":{"advanced":)") + entry + R"(,"maximum":)" + entry + R"(},"version":1})");
    // Gives only the inner map, without the results and version keys around it that to_value
    // writes.
    EXPECT_EQ(tr::benchmark_results_to_json(*b),
              std::string(R"({"advanced":)") + entry + R"(,"maximum":)" + entry + "}");
    EXPECT_EQ(tr::benchmark_results_to_json(tr::Benchmarks{}), "{}");
}
