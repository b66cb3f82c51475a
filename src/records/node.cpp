/*
 * Parses JSON text into a DocValue tree that records where each value ends, and lets Node read
 * either such a tree or a json::Value through the same calls. parse_document runs a fresh Parser
 * over the text; parse_value then converts the tree with Node::to_value, which drops the
 * positions. The parser is recursive: value calls itself for nested items and string, number and
 * literal for the rest. A failing step stores a message and returns false, and the callers pass
 * that up to document, which adds the line and column reached.
 */
#include "records/node.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace tsn::records {

// doc_ decides which source is read; tree_ is used only when doc_ is not set. Tree types without a
// case of their own count as Null.
Kind Node::kind() const {
    if (doc_) return doc_->kind;
    switch (tree_->type()) {
        case json::Value::value_t::boolean: return Kind::Bool;
        case json::Value::value_t::number_unsigned: return Kind::Unsigned;
        case json::Value::value_t::number_integer: return Kind::Signed;
        case json::Value::value_t::number_float: return Kind::Float;
        case json::Value::value_t::string: return Kind::String;
        case json::Value::value_t::array: return Kind::Array;
        case json::Value::value_t::object: return Kind::Object;
        default: return Kind::Null;
    }
}

// On a DocValue this and the next two accessors read the field of their kind without checking it,
// so test kind() first.
bool Node::boolean() const { return doc_ ? doc_->boolean : tree_->get<bool>(); }
std::uint64_t Node::u64() const { return doc_ ? doc_->u : tree_->get<std::uint64_t>(); }
std::int64_t Node::i64() const { return doc_ ? doc_->i : tree_->get<std::int64_t>(); }

// Accepts integers as well, so a float field can take 3. Integers above 2^53 may round:
// 9007199254740993 becomes 9007199254740992.
double Node::f64() const {
    switch (kind()) {
        case Kind::Unsigned: return static_cast<double>(u64());
        case Kind::Signed: return static_cast<double>(i64());
        default: return doc_ ? doc_->f : tree_->get<double>();
    }
}

// Returns a reference into the source, which must outlive its use.
const std::string& Node::str() const { return doc_ ? doc_->text : tree_->get_ref<const std::string&>(); }

// Scalars in a DocValue fall to the members branch and give 0, since the parser fills members only
// for objects.
std::size_t Node::size() const {
    if (doc_) return doc_->kind == Kind::Array ? doc_->items.size() : doc_->members.size();
    return tree_->size();
}

// For arrays only, with i below size().
Node Node::at(std::size_t i) const { return doc_ ? Node(doc_->items[i]) : Node((*tree_)[i]); }

// The keys are views into the source, so it must outlive the result. A DocValue gives its members
// in text order with repeated keys kept, which lets a reader notice duplicates.
std::vector<std::pair<std::string_view, Node>> Node::members() const {
    std::vector<std::pair<std::string_view, Node>> out;
    if (doc_) {
        out.reserve(doc_->members.size());
        for (const auto& [k, v] : doc_->members) out.emplace_back(k, Node(v));
    } else {
        out.reserve(tree_->size());
        for (auto it = tree_->begin(); it != tree_->end(); ++it) out.emplace_back(it.key(), Node(it.value()));
    }
    return out;
}

// The position is that of the value's last character. Nodes over a json::Value have none.
std::optional<Pos> Node::pos() const {
    if (doc_) return doc_->end;
    return std::nullopt;
}

json::Value Node::to_value() const {
    if (!doc_) return *tree_;
    switch (doc_->kind) {
        case Kind::Null: return nullptr;
        case Kind::Bool: return doc_->boolean;
        case Kind::Unsigned: return doc_->u;
        case Kind::Signed: return doc_->i;
        case Kind::Float: return doc_->f;
        case Kind::String: return doc_->text;
        case Kind::Array: {
            json::Value arr = json::Value::array();
            for (const auto& item : doc_->items) arr.push_back(Node(item).to_value());
            return arr;
        }
        case Kind::Object: {
            json::Value obj = json::Value::object();
            // Assigning by key makes the last duplicate win: {"a":1,"a":2} becomes a = 2.
            for (const auto& [k, v] : doc_->members) obj[k] = Node(v).to_value();
            return obj;
        }
    }
    return nullptr;
}

// Names the value found, for messages about a wrong type: 5 gives integer `5`. Arrays and objects
// are named by kind alone, without their contents.
std::string Node::unexpected() const {
    switch (kind()) {
        case Kind::Null: return "null";
        case Kind::Bool: return boolean() ? "boolean `true`" : "boolean `false`";
        case Kind::Unsigned: return "integer `" + std::to_string(u64()) + "`";
        case Kind::Signed: return "integer `" + std::to_string(i64()) + "`";
        case Kind::Float: return "floating point `" + json::f64_text(f64()) + "`";
        case Kind::String: return "string \"" + str() + "\"";
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "null";
}

namespace {

// Bounds the recursion of value and so its stack use. Depth counts from 0, so 127 nested brackets
// parse and the 128th fails.
constexpr int kMaxDepth = 127;  // levels of arrays and objects

// Single use: the offset, line, column and message only move forward, so each text needs its own
// Parser. It keeps a view, and the text must stay alive while it runs.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    std::optional<DocValue> document(std::string* error) {
        DocValue v;
        if (!value(v, 0)) return fail(error);
        skip_ws();
        if (p_ < s_.size()) {
            // Consumes the offending character first so the reported column is its own: "1 x"
            // fails at column 3.
            advance();
            set("trailing characters");
            return fail(error);
        }
        return v;
    }

private:
    // error may be null; the message is then dropped.
    std::optional<DocValue> fail(std::string* error) {
        if (error) *error = msg_ + " at line " + std::to_string(line_) + " column " + std::to_string(col_);
        return std::nullopt;
    }
    // Returns false so that a caller can record the message and fail in one return statement.
    bool set(const char* m) {
        msg_ = m;
        return false;
    }
    // Needs p_ inside the text. All consumption goes through here, which keeps line and column in
    // step with the offset. Columns count bytes, and 0 after a newline makes the next byte column
    // 1.
    void advance() {
        if (s_[p_] == '\n') {
            ++line_;
            col_ = 0;
        } else {
            ++col_;
        }
        ++p_;
    }
    void skip_ws() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) advance();
    }
    void mark_end(DocValue& v) { v.end = Pos{line_, col_}; }

    // Checks each character after consuming it, so a mismatch is reported at its own column. "nul"
    // ends as EOF, while "nulx" fails at column 4.
    bool literal(std::string_view word) {
        for (char c : word) {
            if (p_ >= s_.size()) return set("EOF while parsing a value");
            advance();
            if (s_[p_ - 1] != c) return set("expected ident");
        }
        return true;
    }

    // depth is the number of containers around this value. v must be freshly made: the false case
    // sets only the kind, and arrays and objects append to what is there.
    bool value(DocValue& v, int depth) {
        skip_ws();
        if (p_ >= s_.size()) return set("EOF while parsing a value");
        const char c = s_[p_];
        switch (c) {
            case 'n':
                if (!literal("null")) return false;
                v.kind = Kind::Null;
                break;
            case 't':
                if (!literal("true")) return false;
                v.kind = Kind::Bool;
                v.boolean = true;
                break;
            case 'f':
                if (!literal("false")) return false;
                v.kind = Kind::Bool;
                break;
            case '"':
                advance();
                if (!string(v.text)) return false;
                v.kind = Kind::String;
                break;
            case '[': {
                if (depth >= kMaxDepth) return set("recursion limit exceeded");
                advance();
                v.kind = Kind::Array;
                skip_ws();
                if (p_ < s_.size() && s_[p_] == ']') {
                    advance();
                    break;
                }
                for (;;) {
                    DocValue item;
                    if (!value(item, depth + 1)) {
                        // Renames the error after the container that was cut short. An outer
                        // container no longer finds the original text, so the innermost one is
                        // named: {"a":[1, reports a list.
                        if (msg_ == "EOF while parsing a value" && p_ >= s_.size()) msg_ = "EOF while parsing a list";
                        return false;
                    }
                    v.items.push_back(std::move(item));
                    skip_ws();
                    if (p_ >= s_.size()) return set("EOF while parsing a list");
                    advance();
                    if (s_[p_ - 1] == ']') break;
                    if (s_[p_ - 1] != ',') return set("expected `,` or `]`");
                    skip_ws();
                    // Looked for here because value would report the bracket in [1,] only as
                    // "expected value".
                    if (p_ < s_.size() && s_[p_] == ']') {
                        advance();
                        return set("trailing comma");
                    }
                }
                break;
            }
            case '{': {
                if (depth >= kMaxDepth) return set("recursion limit exceeded");
                advance();
                v.kind = Kind::Object;
                skip_ws();
                if (p_ < s_.size() && s_[p_] == '}') {
                    advance();
                    break;
                }
                for (;;) {
                    skip_ws();
                    if (p_ >= s_.size()) return set("EOF while parsing an object");
                    if (s_[p_] != '"') {
                        advance();
                        // An empty object was handled above, so a closing brace at this point can
                        // only follow a comma.
                        return set(s_[p_ - 1] == '}' ? "trailing comma" : "key must be a string");
                    }
                    advance();
                    std::string key;
                    if (!string(key)) return false;
                    skip_ws();
                    if (p_ >= s_.size()) return set("EOF while parsing an object");
                    advance();
                    if (s_[p_ - 1] != ':') return set("expected `:`");
                    DocValue member;
                    if (!value(member, depth + 1)) {
                        if (msg_ == "EOF while parsing a value" && p_ >= s_.size()) msg_ = "EOF while parsing an object";
                        return false;
                    }
                    // Duplicate keys are kept in order; which one counts is left to the reader of
                    // the tree.
                    v.members.emplace_back(std::move(key), std::move(member));
                    skip_ws();
                    if (p_ >= s_.size()) return set("EOF while parsing an object");
                    advance();
                    if (s_[p_ - 1] == '}') break;
                    if (s_[p_ - 1] != ',') return set("expected `,` or `}`");
                }
                break;
            }
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    if (!number(v)) return false;
                    break;
                }
                advance();
                return set("expected value");
        }
        // Reached by every successful case, with the closing quote, bracket or last digit just
        // consumed.
        mark_end(v);
        return true;
    }

    bool number(DocValue& v) {
        const std::size_t start = p_;
        // Cleared by a fraction or exponent, so 1.0 and 1e2 become Float even though their values
        // are whole.
        bool integer = true;
        if (s_[p_] == '-') advance();
        if (p_ >= s_.size()) return set("EOF while parsing a value");
        if (s_[p_] == '0') {
            advance();
            // A leading zero must stand alone: 01 is rejected, while 0 and 0.5 pass.
            if (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') {
                advance();
                return set("invalid number");
            }
        } else if (s_[p_] >= '1' && s_[p_] <= '9') {
            while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') advance();
        } else {
            advance();
            return set("invalid number");
        }
        if (p_ < s_.size() && s_[p_] == '.') {
            integer = false;
            advance();
            if (p_ >= s_.size() || !(s_[p_] >= '0' && s_[p_] <= '9')) {
                if (p_ < s_.size()) advance();
                return set(p_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
            }
            while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') advance();
        }
        if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
            integer = false;
            advance();
            if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) advance();
            if (p_ >= s_.size() || !(s_[p_] >= '0' && s_[p_] <= '9')) {
                if (p_ < s_.size()) advance();
                return set(p_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
            }
            while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') advance();
        }
        const std::string_view digits = s_.substr(start, p_ - start);
        // "-0" is read as the float -0.0, so that no integer field takes it.
        if (integer && digits != "-0") {
            // Signed comes only from a minus sign, so a parsed Signed is below zero. An integer
            // that does not fit leaves this block and is read as a float: 18446744073709551616
            // becomes about 1.8e19.
            if (digits.front() == '-') {
                std::int64_t i = 0;
                auto r = std::from_chars(digits.data(), digits.data() + digits.size(), i);
                if (r.ec == std::errc()) {
                    v.kind = Kind::Signed;
                    v.i = i;
                    return true;
                }
            } else {
                std::uint64_t u = 0;
                auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
                if (r.ec == std::errc()) {
                    v.kind = Kind::Unsigned;
                    v.u = u;
                    return true;
                }
            }
        }
        const std::string copy(digits);
        // strtod sets errno on a range error but does not clear it, so an old value would be
        // mistaken for one.
        errno = 0;
        const double d = std::strtod(copy.c_str(), nullptr);
        // ERANGE can also mean underflow. Only overflow fails: 1e400 is refused, while 1e-400
        // passes as a value at or near 0.
        if (errno == ERANGE && (d > 1.0 || d < -1.0)) return set("number out of range");
        v.kind = Kind::Float;
        v.f = d;
        return true;
    }

    bool hex4(unsigned& out) {
        out = 0;
        for (int k = 0; k < 4; ++k) {
            if (p_ >= s_.size()) return set("EOF while parsing a string");
            const char c = s_[p_];
            advance();
            // Makes room for the next digit: 20AC builds up as 0x2, 0x20, 0x20A, 0x20AC.
            out <<= 4;
            if (c >= '0' && c <= '9') out |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') out |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') out |= static_cast<unsigned>(c - 'A' + 10);
            else return set("invalid escape");
        }
        return true;
    }

    // After the opening quote.
    bool string(std::string& out) {
        for (;;) {
            if (p_ >= s_.size()) return set("EOF while parsing a string");
            // Unsigned, because with a signed char the bytes of multi-byte UTF-8 would be negative
            // and fail the control character test below.
            const unsigned char c = static_cast<unsigned char>(s_[p_]);
            advance();
            if (c == '"') return true;
            if (c < 0x20) return set("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                continue;
            }
            if (p_ >= s_.size()) return set("EOF while parsing a string");
            const char e = s_[p_];
            advance();
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    unsigned cp = 0;
                    if (!hex4(cp)) return false;
                    // A low surrogate is valid only as the second half of a pair, which the next
                    // block reads.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return set("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (p_ + 1 >= s_.size() || s_[p_] != '\\' || s_[p_ + 1] != 'u') {
                            if (p_ >= s_.size()) return set("EOF while parsing a string");
                            return set("unexpected end of hex escape");
                        }
                        advance();
                        advance();
                        unsigned low = 0;
                        if (!hex4(low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF) return set("lone leading surrogate in hex escape");
                        // Joins the ten payload bits of each half: D83D and DE00 give 0x10000 +
                        // 0xF400 + 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    json::append_utf8(out, cp);
                    break;
                }
                default: return set("invalid escape");
            }
        }
    }

    std::string_view s_;
    std::size_t p_ = 0;
    std::size_t line_ = 1;
    std::size_t col_ = 0;
    std::string msg_;
};

}  // namespace

// On success error is left untouched, so judge the outcome by the returned optional.
std::optional<DocValue> parse_document(std::string_view text, std::string* error) {
    return Parser(text).document(error);
}

std::optional<json::Value> parse_value(std::string_view text, std::string* error) {
    auto doc = parse_document(text, error);
    if (!doc) return std::nullopt;
    return Node(*doc).to_value();
}

}  // namespace tsn::records
