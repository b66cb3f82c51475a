/*
 * Turns a log event into one line of text, in the order time, level, spans, target, message,
 * fields. format_line drives the work: names, target and message go through append_escaped and
 * field values through append_value, so a line feed inside logged text comes out as the two
 * characters \n and cannot split the line. Colour codes are appended directly, because the
 * escaping would turn their ESC byte into visible text. The functions keep no state between calls;
 * they append to the caller's string or return a new one.
 */
#include "infrastructure/log/log_format.hpp"

#include "infrastructure/log/log_entry.hpp"
#include "json/json_text.hpp"

#include <cmath>

namespace tsn::log {
namespace {

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kBold = "\x1b[1m";

const char* level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
    }
    // Reached only by a value outside the listed levels, which then prints without a colour.
    return "";
}

void append_hex_escape(std::string& out, unsigned code) {
    out += fmt::format("\\u{{{:x}}}", code);
}

// The space goes before a field and not after it, so the list never ends in one. leading_space
// adds it before the first field too, for callers whose text does not yet end in a separator.
void append_fields(std::string& out, const Fields& fields, bool leading_space) {
    bool first = true;
    for (const auto& f : fields) {
        if (!first || leading_space) out.push_back(' ');
        first = false;
        append_escaped(out, f.name, false);
        out.push_back('=');
        append_value(out, f);
    }
}

}  // namespace

std::string utc_time_text(Clock::time_point t) {
    using namespace std::chrono;
    const auto us = time_point_cast<microseconds>(t);
    // floor rounds towards the past, so the time of day below stays non-negative even for a time
    // before 1970.
    const auto day = floor<days>(us);
    const year_month_day ymd{day};
    const hh_mm_ss hms{us - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

std::int64_t utc_day(Clock::time_point t) {
    return std::chrono::floor<std::chrono::days>(t).time_since_epoch().count();
}

// Takes the number that utc_day returns: 0 gives "1970-01-01" and 1 gives "1970-01-02".
std::string utc_date_text(std::int64_t day) {
    using namespace std::chrono;
    const year_month_day ymd{sys_days{days{day}}};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

void append_escaped(std::string& out, std::string_view text, bool quoted) {
    if (quoted) out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because bytes from 0x80 up would be negative in a signed char and would pass
        // the c < 0x20 test.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) append_hex_escape(out, c);
        else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 controls (U+0080..U+009F), among them the terminal's CSI.
            append_hex_escape(out, static_cast<unsigned char>(text[++i]));
        } else if (quoted && (c == '"' || c == '\\')) {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    if (quoted) out.push_back('"');
}

void append_value(std::string& out, const Field& field) {
    const auto& v = field.value;
    // A Formatted value is shown without quotes, but its control characters are still escaped.
    if (field.kind == FieldKind::Formatted) {
        append_escaped(out, v.is_string() ? v.get_ref<const std::string&>() : json::write_compact(v), false);
        return;
    }
    switch (v.type()) {
        case json::Value::value_t::string: append_escaped(out, v.get_ref<const std::string&>(), true); break;
        case json::Value::value_t::number_float: {
            // NaN and the infinities are spelled out here because append_f64 would write "null"
            // for them.
            const double d = v.get<double>();
            if (std::isnan(d)) out += "NaN";
            else if (std::isinf(d)) out += d < 0 ? "-inf" : "inf";
            else json::append_f64(out, d);
            break;
        }
        case json::Value::value_t::boolean:
        case json::Value::value_t::number_integer:
        case json::Value::value_t::number_unsigned: out += v.dump(); break;
        // Null, arrays and objects land here. The JSON writer leaves DEL and C1 controls as they
        // are, so its text passes through the escaping as well.
        default: append_escaped(out, json::write_compact(v), false); break;
    }
}

std::string format_line(const Event& event, bool colour) {
    std::string out;
    out.reserve(96 + event.message.size());
    if (colour) out += kDim;
    out += utc_time_text(event.time);
    if (colour) out += kReset;
    out.push_back(' ');
    const std::string_view label = level_label(event.level);
    if (colour) out += level_colour(event.level);
    // Right-aligns the level in five columns, so "INFO" gets one space. The subtraction is
    // unsigned: a label longer than five characters would wrap to a huge count.
    out.append(5 - label.size(), ' ');
    out += label;
    if (colour) out += kReset;
    out.push_back(' ');
    if (!event.spans.empty()) {
        for (const Span* span : event.spans) {
            if (colour) out += kBold;
            append_escaped(out, span->name(), false);
            if (!span->fields().empty()) {
                out.push_back('{');
                append_fields(out, span->fields(), false);
                out.push_back('}');
            }
            if (colour) out += kReset;
            out.push_back(':');
        }
        out.push_back(' ');
    }
    if (colour) out += kDim;
    append_escaped(out, event.target, false);
    out.push_back(':');
    if (colour) out += kReset;
    out.push_back(' ');
    append_escaped(out, event.message, false);
    // With an empty message the space after the target already separates the first field, so no
    // second one is added.
    append_fields(out, event.fields, !event.message.empty());
    out.push_back('\n');
    return out;
}

}  // namespace tsn::log
