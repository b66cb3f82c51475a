#include "infrastructure/log/front_end_log.hpp"
#include "infrastructure/log/log_entry.hpp"
#include "records/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tsn::log;
namespace records = tsn::records;

namespace {

std::string fields_text(const LogFieldCollector& c) { return records::to_text(c.fields()); }

TEST(LogFieldCollector, MessageFieldBecomesTheMessage) {
    LogFieldCollector number;
    number.record_i64("message", 42);
    EXPECT_EQ(number.message(), "42");
    EXPECT_TRUE(number.fields().empty());

    LogFieldCollector none;
    none.record_u64("count", 1);
    EXPECT_EQ(none.message(), "");

    LogFieldCollector later;
    later.record_str("message", "first");
    later.record_bool("message", true);
    EXPECT_EQ(later.message(), "true");
    later.record_str("message", "text \"as is\"");
    EXPECT_EQ(later.message(), "text \"as is\"");
}

TEST(LogFieldCollector, FieldsAreSortedByNameWithTheirJsonForms) {
    LogFieldCollector c;
    c.record_u64("count", 3);
    c.record_f64("ratio", 0.5);
    c.record_bool("ok", true);
    EXPECT_EQ(fields_text(c), R"({"count":3,"ok":true,"ratio":0.5})");

    LogFieldCollector kinds;
    const std::uint8_t data[] = {10, 255};
    kinds.record_f64("nan", std::nan(""));
    kinds.record_f64("inf", std::numeric_limits<double>::infinity());
    kinds.record_i64("neg", -7);
    kinds.record_i128("big", -(static_cast<__int128>(1) << 100));
    kinds.record_u128("ubig", ~static_cast<unsigned __int128>(0));
    kinds.record_bytes("digest", data);
    kinds.record_error("error", "disk full");
    kinds.record_debug("dbg", "Some(3)");
    EXPECT_EQ(fields_text(kinds),
              R"j({"big":"-1267650600228229401496703205376","dbg":"Some(3)","digest":"[0a ff]","error":"disk full",)j"
              R"j("inf":null,"nan":null,"neg":-7,"ubig":"340282366920938463463374607431768211455"})j");
}

TEST(LogFieldCollector, ARepeatedNameKeepsTheLastValue) {
    LogFieldCollector c;
    c.record_u64("n", 1);
    c.record_str("n", "two");
    EXPECT_EQ(fields_text(c), R"({"n":"two"})");
}

TEST(LogEntry, FieldsKeyIsLeftOutWhenEmptyAndKeysComeInOrder) {
    const std::vector<Field> no_fields;
    const Event plain{Level::Info, "tessarindo_lib::application::audio_engine", "Audio engine started", no_fields,
                      Clock::time_point(std::chrono::milliseconds(1769860000123)), {}};
    EXPECT_EQ(records::to_text(FrontEndSink::entry_of(plain)),
              R"({"timestamp":1769860000123,"level":"info","source":"backend",)"
              R"("target":"tessarindo_lib::application::audio_engine","message":"Audio engine started"})");

    const std::vector<Field> fields{{"removed", 3}, {"b", "x"}, {"a", false}};
    const Event with{Level::Warn, "platform::desktop", "m", fields, Clock::time_point(std::chrono::milliseconds(-5)), {}};
    EXPECT_EQ(records::to_text(FrontEndSink::entry_of(with)),
              R"({"timestamp":0,"level":"warn","source":"framework","target":"platform::desktop","message":"m",)"
              R"("fields":{"a":false,"b":"x","removed":3}})");
}

TEST(LogEntry, SourceWordsFollowTheTarget) {
    const std::pair<const char*, const char*> cases[] = {
        {"tessarindo", "backend"},
        {"tessarindo_lib", "backend"},
        {"tessarindo_lib::application::audio_engine", "backend"},
        {"tessarindo::main", "backend"},
        {"tessarindo_libx::y", "framework"},
        {"tessarindo_lib:x", "framework"},
        {"platform::desktop", "framework"},
        {"", "framework"},
    };
    for (const auto& [target, word] : cases) EXPECT_STREQ(source_of(target), word) << target;
}

TEST(WebviewLogEntries, ReadByTheRecordRules) {
    using Entries = std::vector<WebviewLogEntry>;
    auto ok = records::from_text<Entries>(R"([{"level":"warn","message":"x","extra":1},["info","y"]])");
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[0].level, "warn");
    EXPECT_EQ((*ok)[1].message, "y");
    EXPECT_TRUE(records::from_text<Entries>("[]"));

    const std::pair<const char*, const char*> failures[] = {
        {R"({"level":"warn"})", "invalid type: map, expected a sequence"},
        {R"([{"level":"warn","message":null}])", "invalid type: null, expected a string"},
        {R"([{"message":"x"}])", "missing field `level`"},
        {R"([{}])", "missing field `level`"},
        {R"([{"level":"warn"}])", "missing field `message`"},
        {R"([["warn"]])", "invalid length 1, expected struct WebviewLogEntry with 2 elements"},
        {R"([3])", "invalid type: integer `3`, expected struct WebviewLogEntry"},
    };
    for (const auto& [text, error] : failures) {
        auto parsed = records::parse_value(text, nullptr);
        ASSERT_TRUE(parsed) << text;
        auto r = records::from_value<Entries>(*parsed);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), error) << text;
    }
}

}  // namespace
