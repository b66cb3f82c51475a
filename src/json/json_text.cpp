/*
 * Writes JSON values as text, appending to a string that the caller passes down through the
 * recursion. Number text comes from std::to_chars in scientific form, and append_from_scientific
 * then lays the digits out in fixed or scientific notation. The pretty writer handles only
 * non-empty objects and arrays itself and leaves all else to the compact writer, so numbers and
 * strings look the same in both.
 */
#include "json/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tsn::json {
namespace {

// `sci` is the shortest scientific form from to_chars, such as "-8e-01" or "1.2345e+16".
void append_from_scientific(std::string& out, std::string_view sci) {
    // Splits the text into sign, bare digits and exponent, then places the point anew. "-8e-01"
    // becomes digits "8" with exponent -1 and ends as "-0.8".
    bool negative = false;
    if (!sci.empty() && sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    // atoi accepts the explicit plus sign and the leading zero, so "+05" gives 5.
    int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    if (negative) out.push_back('-');
    const int n = static_cast<int>(digits.size());
    // The bounds decide the notation: 1e-4 prints as "0.0001" and 1e-5 as "1e-05"; 1e15 still
    // prints in full and 1e16 as "1e+16".
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            // Exponent -1 puts the first digit right after the point, so each step below that adds
            // one zero: exponent -3 adds two.
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else if (exponent + 1 >= n) {
            // The digits end at or before the point: "1.5e+02" has digits "15", needs three places
            // and gets one zero, giving "150.0". The ".0" keeps the value a float for a reader.
            out += digits;
            out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
            out += ".0";
        } else {
            // The point falls inside the digits: "1.25e+01" keeps two of "125" in front of it and
            // gives "12.5".
            out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(exponent + 1));
        }
        return;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    char buf[16];
    // At least two exponent digits, three where needed, as in "e+308".
    std::snprintf(buf, sizeof buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += buf;
}

template <class F>
void append_float(std::string& out, F v) {
    // JSON has no text for NaN or the infinities.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    // F stays float for a float: 0.1f gives "0.1", while widening it to double first would give
    // "0.10000000149011612". The shortest scientific form of a double takes at most 24 characters,
    // so the buffer is ample.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    append_from_scientific(out, std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

// The caller has already placed the cursor, so the opening bracket gets no indent here. Members
// are indented by (depth + 1) * 2 and the closing bracket by depth * 2: at depth 1 that is four
// and two spaces.
void append_pretty(std::string& out, const Value& v, int depth) {
    if (v.is_object() && !v.empty()) {
        out += "{\n";
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ",\n";
            first = false;
            out.append(static_cast<std::size_t>((depth + 1) * 2), ' ');
            append_string(out, it.key());
            out += ": ";
            append_pretty(out, it.value(), depth + 1);
        }
        out.push_back('\n');
        out.append(static_cast<std::size_t>(depth * 2), ' ');
        out.push_back('}');
    } else if (v.is_array() && !v.empty()) {
        out += "[\n";
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ",\n";
            first = false;
            out.append(static_cast<std::size_t>((depth + 1) * 2), ' ');
            append_pretty(out, item, depth + 1);
        }
        out.push_back('\n');
        out.append(static_cast<std::size_t>(depth * 2), ' ');
        out.push_back(']');
    } else {
        // Scalars and empty containers; the latter come out as {} or [] on the same line.
        append_compact(out, v);
    }
}

}  // namespace

void append_f32(std::string& out, float v) { append_float(out, v); }
void append_f64(std::string& out, double v) { append_float(out, v); }

std::string f32_text(float v) {
    std::string s;
    append_f32(s, v);
    return s;
}

std::string f64_text(double v) {
    std::string s;
    append_f64(s, v);
    return s;
}

// The lead byte tells the length and each later byte carries six bits: U+00E9 gives C3 A9 and
// U+20AC gives E2 82 AC. The caller must pass a valid code point, as the value is not checked
// here.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void append_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    // Unsigned, so that UTF-8 bytes from 0x80 up reach the copying branch; as negative chars they
    // would pass the c < 0x20 test and index outside `hex`.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

void append_compact(std::string& out, const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded: out += "null"; break;
        case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        // Kept apart from the signed case because values above the int64 maximum are stored as
        // unsigned and would turn negative there.
        case Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        case Value::value_t::number_float: append_f64(out, v.get<double>()); break;
        case Value::value_t::string: append_string(out, v.get_ref<const std::string&>()); break;
        // JSON has no binary type, so such a value is written as null and its bytes are dropped.
        case Value::value_t::binary: out += "null"; break;
        case Value::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out.push_back(',');
                first = false;
                append_compact(out, item);
            }
            out.push_back(']');
            break;
        }
        case Value::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                append_string(out, it.key());
                out.push_back(':');
                append_compact(out, it.value());
            }
            out.push_back('}');
            break;
        }
    }
}

std::string write_compact(const Value& v) {
    std::string out;
    append_compact(out, v);
    return out;
}

std::string write_pretty(const Value& v) {
    std::string out;
    append_pretty(out, v, 0);
    return out;
}

}  // namespace tsn::json
