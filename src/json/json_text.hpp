#pragma once
// JSON text: number text, string escaping, and the compact and pretty writers of value trees.
//
// Numbers use the shortest text that reads back to the same value. Fixed notation is used for
// decimal exponents -4..15 (whole values keep ".0"), scientific otherwise ("1e+16", "1.5e-05").
// Strings escape only '"', '\\' and control characters below U+0020.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tsn::json {

using Value = nlohmann::json;  // object keys kept in byte order

// Shortest round-trip text; NaN and infinities give "null".
std::string f32_text(float v);
std::string f64_text(double v);
void append_f32(std::string& out, float v);
void append_f64(std::string& out, double v);
void append_string(std::string& out, std::string_view s);  // with the quotes
// One code point as UTF-8.
void append_utf8(std::string& out, std::uint32_t code_point);

// Compact: no whitespace. Pretty: two-space indent, "key": value, empty containers as {} and [].
std::string write_compact(const Value& v);
std::string write_pretty(const Value& v);
void append_compact(std::string& out, const Value& v);

}  // namespace tsn::json
