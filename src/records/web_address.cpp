/*
 * Decides whether a text would parse as an absolute http or https URL, answering with a bool and
 * building no URL object. The input is first copied without stray whitespace, then is_http_url
 * moves through that copy from left to right: scheme, slashes, then the authority with its user
 * info, host and port. valid_host sends bracketed text to the IPv6 check and percent-decodes the
 * rest before it chooses between the IPv4 rules and a plain domain name. Path, query and fragment
 * are not looked at.
 */
#include "records/web_address.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tsn::records {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that passed is_hex: whatever is neither a digit nor a-f is taken as A-F, so
// 'C' gives 12 but 'G' would give 16.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string preprocess(std::string_view in) {
    // The casts below matter where char is signed: a UTF-8 byte such as 0xC3 would be negative
    // there, compare as below 0x20 and be trimmed like a control.
    std::size_t b = 0, e = in.size();
    while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
    std::string out;
    out.reserve(e - b);
    for (std::size_t i = b; i < e; ++i)
        if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out.push_back(in[i]);
    return out;
}

// Turns %XX into one byte and copies any other '%' as it stands: "%41" becomes "A", while "%4" and
// "%zz" stay. The result is not decoded again, so "%2541" gives "%41".
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Runs on the decoded host, so a delimiter written as an escape counts too: "a%2Fb" becomes "a/b"
// and is refused. Having '%' in the list also rejects what a broken escape leaves behind.
bool forbidden_domain_byte(unsigned char c) {
    if (c <= 0x1F || c == 0x7F) return true;
    switch (c) {
        case ' ': case '#': case '%': case '/': case ':': case '<': case '>': case '?':
        case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// One IPv4 part: decimal, octal with a leading 0, hex with 0x. Nothing on failure.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    // Only a bare "0x" can be empty here, since the octal branch needs two characters and removes
    // one.
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : s) {
        int d = -1;
        if (radix == 16 && is_hex(c)) d = hex_value(c);
        else if (radix == 10 && is_digit(c)) d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
        if (d < 0) return std::nullopt;
        v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // The cap also keeps the next step in range: 2^40 * 16 + 15 is far below 2^64, so a long
        // run of digits cannot wrap round to a small value.
        if (v > (1ull << 40)) v = 1ull << 40;  // large enough to fail any range check
    }
    return v;
}

// Gives one part more than there are dots, empty ones included: "1..2" yields "1", "" and "2", and
// an empty text yields one empty part. Callers rely on this when they use back() unchecked. The
// parts are views into `s`, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i)
        if (i == s.size() || s[i] == '.') {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    return parts;
}

bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_digit(c);
        if (digits) return true;
    }
    return ipv4_number(last).has_value();
}

bool valid_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return false;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return false;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return false;
    // The last part fills the bytes that the parts before it leave over. Four parts give 1 << 8,
    // so it may reach 255; "127.1" has two and gives 1 << 24; a single part may use all 32 bits,
    // which is why the constant is 64 bits wide.
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    return numbers.back() < limit;
}

// `piece` counts the 16-bit groups so far, and `compress` is -1 until a "::" is met. The "::"
// takes up one group number itself, so at most seven groups can be written beside it.
bool valid_ipv6(std::string_view s) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> char { return i < s.size() ? s[i] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return false;
        p += 2;
        compress = ++piece;
    }
    while (p < s.size()) {
        if (piece == 8) return false;
        if (at(p) == ':') {
            if (compress != -1) return false;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return false;
            // The digits just read as hex begin a dotted IPv4 tail, so step back and read them
            // again as decimal. The tail fills two groups, hence the limit of 6.
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return false;
            int seen = 0;
            while (p < s.size()) {
                int ipv4_piece = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4) ++p;
                    else return false;
                }
                if (!is_digit(at(p))) return false;
                while (is_digit(at(p))) {
                    const int n = at(p) - '0';
                    if (ipv4_piece == -1) ipv4_piece = n;
                    else if (ipv4_piece == 0) return false;
                    else ipv4_piece = ipv4_piece * 10 + n;
                    if (ipv4_piece > 255) return false;
                    ++p;
                }
                address[static_cast<std::size_t>(piece)] =
                    static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return false;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (p >= s.size()) return false;
        } else if (p < s.size()) {
            return false;
        }
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) return true;
    return piece == 8;
}

bool valid_host(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') return false;
        return valid_ipv6(host.substr(1, host.size() - 2));
    }
    std::string domain = percent_decode(host);
    for (char& c : domain) c = lower(c);
    for (unsigned char c : domain)
        if (c < 0x80 && forbidden_domain_byte(c)) return false;
    if (ends_in_number(domain)) return valid_ipv4(domain);
    return true;
}

}  // namespace

bool is_http_url(std::string_view text) {
    const std::string input = preprocess(text);
    std::size_t p = 0;
    if (input.empty() || !is_alpha(input[0])) return false;
    while (p < input.size() && (is_alpha(input[p]) || is_digit(input[p]) || input[p] == '+' || input[p] == '-' ||
                                input[p] == '.'))
        ++p;
    if (p >= input.size() || input[p] != ':') return false;
    std::string scheme = input.substr(0, p);
    for (char& c : scheme) c = lower(c);
    if (scheme != "http" && scheme != "https") return false;
    // Any number of slashes may follow, even none: "http:example.com" passes with the host
    // example.com.
    ++p;
    while (p < input.size() && (input[p] == '/' || input[p] == '\\')) ++p;
    std::size_t end = p;
    while (end < input.size() && input[end] != '/' && input[end] != '\\' && input[end] != '?' && input[end] != '#')
        ++end;
    std::string_view authority(input.data() + p, end - p);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
        if (authority.empty()) return false;
    }
    // The port follows the last colon outside brackets.
    std::string_view host = authority;
    std::string_view port;
    // Colons in brackets belong to an IPv6 literal: "[::1]:80" splits into "[::1]" and "80".
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        else if (authority[i] == ']') in_brackets = false;
        else if (authority[i] == ':' && !in_brackets) {
            host = authority.substr(0, i);
            port = authority.substr(i + 1);
            break;
        }
    }
    if (!valid_host(host)) return false;
    // An empty port, as in "host:", passes because the loop has nothing to check. Testing the
    // limit after each digit keeps the sum from overflowing, however many digits there are.
    std::uint32_t port_value = 0;
    for (char c : port) {
        if (!is_digit(c)) return false;
        port_value = port_value * 10 + static_cast<std::uint32_t>(c - '0');
        if (port_value > 65535) return false;
    }
    return true;
}

}  // namespace tsn::records
