/*
 * Turns log records into the forms the front end and the log lines use: origin words, level words
 * and text for values such as byte strings and 128-bit integers. The Field helpers render such
 * values at the call and mark them Formatted. LogFieldCollector::record() picks a record_* method
 * by a field's kind and JSON type, and they all end in put(), which keeps the message apart from
 * the other fields.
 */
#include "infrastructure/log/log_entry.hpp"

#include "infrastructure/log/log_filter.hpp"
#include "json/json_text.hpp"

#include <cmath>

namespace tsn::log {

// Two checks are needed because target_within() wants `::` or the end right after the module name:
// `tessarindo_lib::x` is not within `tessarindo`, and `tessarindo_library` matches neither.
bool is_own_module(std::string_view target) noexcept {
    return target_within(target, "tessarindo") || target_within(target, "tessarindo_lib");
}

const char* source_of(std::string_view target) noexcept {
    return is_own_module(target) ? kSourceBackend : kSourceFramework;
}

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::Error: return "error";
        case Level::Warn: return "warn";
        case Level::Info: return "info";
        case Level::Debug: return "debug";
        case Level::Trace: return "trace";
    }
    // Reached only by a value outside the enum, such as a cast integer. Leaving out a default case
    // lets compilers warn when a new level is not handled.
    return "info";
}

std::string_view level_label(Level level) noexcept {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

std::string bytes_text(std::span<const std::uint8_t> data) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i) out.push_back(' ');
        // The high half of the byte goes first, so 10 gives "0a"; the leading zero is kept. Empty
        // data gives "[]".
        out.push_back(hex[data[i] >> 4]);
        out.push_back(hex[data[i] & 0xf]);
    }
    out.push_back(']');
    return out;
}

std::string uint128_text(unsigned __int128 v) {
    // The loop below yields no digits for zero.
    if (v == 0) return "0";
    std::string digits;
    while (v) {
        // Digits come out lowest first: 205 gives 5, 0, 2, and the reversed copy on return
        // restores the order.
        digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return {digits.rbegin(), digits.rend()};
}

std::string int128_text(__int128 v) {
    if (v >= 0) return uint128_text(static_cast<unsigned __int128>(v));
    // Negate in unsigned arithmetic so the smallest value has a magnitude too.
    return "-" + uint128_text(-static_cast<unsigned __int128>(v));
}

Field display(std::string name, std::string_view text) {
    return Field{std::move(name), std::string(text), FieldKind::Formatted};
}
Field debug_text(std::string name, std::string_view text) {
    return Field{std::move(name), std::string(text), FieldKind::Formatted};
}
Field bytes(std::string name, std::span<const std::uint8_t> data) {
    return Field{std::move(name), bytes_text(data), FieldKind::Formatted};
}
Field int128(std::string name, __int128 v) { return Field{std::move(name), int128_text(v), FieldKind::Formatted}; }
Field uint128(std::string name, unsigned __int128 v) {
    return Field{std::move(name), uint128_text(v), FieldKind::Formatted};
}

void LogFieldCollector::put(std::string_view name, json::Value v) {
    if (name == "message") {
        message_ = v.is_string() ? v.get<std::string>() : json::write_compact(v);
        return;
    }
    // The last value wins when a name repeats, as it does for the message above.
    fields_.insert_or_assign(std::string(name), std::move(v));
}

void LogFieldCollector::record_f64(std::string_view name, double v) {
    // JSON has no notation for NaN or infinity, so both are stored as null.
    put(name, std::isfinite(v) ? json::Value(v) : json::Value(nullptr));
}
void LogFieldCollector::record_i64(std::string_view name, std::int64_t v) { put(name, v); }
void LogFieldCollector::record_u64(std::string_view name, std::uint64_t v) { put(name, v); }
// Stored as text whatever the size, so even 5 becomes "5" and the type of the field does not
// depend on its value.
void LogFieldCollector::record_i128(std::string_view name, __int128 v) { put(name, int128_text(v)); }
void LogFieldCollector::record_u128(std::string_view name, unsigned __int128 v) { put(name, uint128_text(v)); }
void LogFieldCollector::record_bool(std::string_view name, bool v) { put(name, v); }
void LogFieldCollector::record_str(std::string_view name, std::string_view v) { put(name, std::string(v)); }
void LogFieldCollector::record_bytes(std::string_view name, std::span<const std::uint8_t> v) {
    put(name, bytes_text(v));
}
void LogFieldCollector::record_error(std::string_view name, std::string_view display_text) {
    put(name, std::string(display_text));
}
void LogFieldCollector::record_debug(std::string_view name, std::string_view debug_text) {
    put(name, std::string(debug_text));
}

void LogFieldCollector::record(const Field& field) {
    const auto& v = field.value;
    if (field.kind == FieldKind::Formatted) {
        // Formatted text passes through unchanged; a value of another type is first written as
        // JSON text.
        record_debug(field.name, v.is_string() ? v.get_ref<const std::string&>() : json::write_compact(v));
        return;
    }
    switch (v.type()) {
        case json::Value::value_t::boolean: record_bool(field.name, v.get<bool>()); break;
        // Unsigned values have their own case because those above the signed 64-bit maximum would
        // not survive record_i64().
        case json::Value::value_t::number_unsigned: record_u64(field.name, v.get<std::uint64_t>()); break;
        case json::Value::value_t::number_integer: record_i64(field.name, v.get<std::int64_t>()); break;
        case json::Value::value_t::number_float: record_f64(field.name, v.get<double>()); break;
        case json::Value::value_t::string: record_str(field.name, v.get_ref<const std::string&>()); break;
        // Null, arrays and objects land here and are kept as text: a null field becomes the text
        // "null", while a NaN number becomes a real JSON null.
        default: record_debug(field.name, json::write_compact(v)); break;
    }
}

}  // namespace tsn::log
