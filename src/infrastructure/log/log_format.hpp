#pragma once
// One log line of the console and the file:
//   2026-01-31T12:34:56.123456Z  INFO outer{id=3}:inner: tessarindo_lib::x: message count=3 name="a b"
// Control characters in messages and values are escaped, so no logged text can start a line.

#include "infrastructure/log/log.hpp"

#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace tsn::log {

using Clock = std::chrono::system_clock;

// One record on its way to the sinks. The message already includes any `message` field, and
// `fields` holds the others in recorded order.
struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
    const Fields& fields;
    Clock::time_point time;
    std::span<const Span* const> spans;
};

// "2026-01-31T12:34:56.123456Z"
std::string utc_time_text(Clock::time_point t);
// Days since 1970-01-01 (UTC) and the file-name date "2026-01-31".
std::int64_t utc_day(Clock::time_point t);
std::string utc_date_text(std::int64_t day);

// Appends `text` with C0 and C1 control characters and DEL escaped (\n, \r, \t, \u{1b});
// with `quoted`, also `"` and `\`, inside double quotes.
void append_escaped(std::string& out, std::string_view text, bool quoted);

// The display form of a field value: texts quoted, everything else as shown.
void append_value(std::string& out, const Field& field);

// The whole line, ended by a line feed; `colour` adds terminal colour codes.
std::string format_line(const Event& event, bool colour);

}  // namespace tsn::log
