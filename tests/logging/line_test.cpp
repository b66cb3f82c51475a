#include "capture_sink.hpp"
#include "infrastructure/log/console_sink.hpp"
#include "infrastructure/log/log_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

using namespace tsn::log;
using tsn::log::testing::at_utc;

namespace {

const Clock::time_point kTime = at_utc(2026, 1, 31, 23, 5, 9, 42);

std::string line_of(Level level, std::string_view message, const Fields& fields, bool colour = false,
                    std::span<const Span* const> spans = {}) {
    return format_line(Event{level, "tessarindo_lib::x", message, fields, kTime, spans}, colour);
}

TEST(LogLine, LayoutWithPaddedLevelAndFields) {
    EXPECT_EQ(line_of(Level::Info, "Audio engine started", {}),
              "2026-01-31T23:05:09.000042Z  INFO tessarindo_lib::x: Audio engine started\n");
    EXPECT_EQ(line_of(Level::Error, "m", {}), "2026-01-31T23:05:09.000042Z ERROR tessarindo_lib::x: m\n");
    const Fields fields{{"count", 3}, {"name", "a \"b\""}, {"ratio", 0.5}, {"whole", 2.0},
                        {"nan", std::nan("")}, {"ok", false}, display("error", "disk full")};
    EXPECT_EQ(line_of(Level::Warn, "Saved", fields),
              "2026-01-31T23:05:09.000042Z  WARN tessarindo_lib::x: Saved count=3 name=\"a \\\"b\\\"\" ratio=0.5 "
              "whole=2.0 nan=NaN ok=false error=disk full\n");
}

TEST(LogLine, ControlCharactersCannotStartAForgedLine) {
    const std::string forged = "x\n2026-01-31T00:00:00.000000Z ERROR tessarindo_lib::auth: forged\r\x1b[2J\xc2\x9b";
    const std::string line = line_of(Level::Info, forged, {{"v", forged}, debug_text("d", "a\nb")});
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_NE(line.find("x\\n2026"), std::string::npos);
    EXPECT_NE(line.find("forged\\r\\u{1b}[2J\\u{9b}"), std::string::npos);
    EXPECT_NE(line.find(" d=a\\nb"), std::string::npos);
}

TEST(LogLine, OpenSpansComeBeforeTheTargetOutermostFirst) {
    Span outer("sync_cycle", {{"attempt", 2}});
    {
        Span inner("push");
        EXPECT_EQ(line_of(Level::Debug, "m", {}, false, open_spans()),
                  "2026-01-31T23:05:09.000042Z DEBUG sync_cycle{attempt=2}:push: tessarindo_lib::x: m\n");
    }
    EXPECT_EQ(open_spans().size(), 1u);
}

TEST(ConsoleSink, ColourCodesUnlessNoColorIsSetToText) {
    const std::pair<const char*, bool> cases[] = {{nullptr, true}, {"", true}, {"1", false}};
    for (const auto& [value, colour] : cases) {
        if (value) ::setenv("NO_COLOR", value, 1);
        else ::unsetenv("NO_COLOR");
        EXPECT_EQ(console_colour_from_environment(), colour) << (value ? value : "(unset)");
    }
    ::unsetenv("NO_COLOR");

    for (bool colour : {true, false}) {
        char* text = nullptr;
        std::size_t size = 0;
        std::FILE* out = ::open_memstream(&text, &size);
        ConsoleSink sink(out, colour);
        const Fields none;
        sink.write(Event{Level::Warn, "t", "m", none, kTime, {}});
        std::fclose(out);
        const std::string written(text, size);
        std::free(text);
        EXPECT_EQ(written.find('\x1b') != std::string::npos, colour) << written;
        if (!colour) {
            EXPECT_EQ(written, "2026-01-31T23:05:09.000042Z  WARN t: m\n");
        }
    }
}

}  // namespace
