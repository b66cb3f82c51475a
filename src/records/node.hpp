#pragma once
// A read-only view of a JSON value, over either a parsed value tree (object keys in byte order,
// a repeated key already collapsed to its last value) or a document parsed from text (keys in
// document order, repeats kept, and the position of every value for error messages).

#include "json/json_text.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tsn::records {

enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

struct Pos {
    std::size_t line = 1;
    std::size_t column = 0;
};

struct DocMember;

// One value parsed from text.
struct DocValue {
    // Declared here, defined once DocMember is complete.
    DocValue();
    DocValue(const DocValue&);
    DocValue(DocValue&&) noexcept;
    DocValue& operator=(const DocValue&);
    DocValue& operator=(DocValue&&) noexcept;
    ~DocValue();

    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string text;
    std::vector<DocValue> items;
    std::vector<DocMember> members;
    Pos end;  // position of the value's last character
};

// A key and its value.
struct DocMember : std::pair<std::string, DocValue> {
    using std::pair<std::string, DocValue>::pair;
};

inline DocValue::DocValue() = default;
inline DocValue::DocValue(const DocValue&) = default;
inline DocValue::DocValue(DocValue&&) noexcept = default;
inline DocValue& DocValue::operator=(const DocValue&) = default;
inline DocValue& DocValue::operator=(DocValue&&) noexcept = default;
inline DocValue::~DocValue() = default;

class Node {
public:
    explicit Node(const json::Value& tree) : tree_(&tree) {}
    explicit Node(const DocValue& doc) : doc_(&doc) {}

    Kind kind() const;
    bool boolean() const;
    std::uint64_t u64() const;
    std::int64_t i64() const;
    double f64() const;  // any number kind
    const std::string& str() const;

    std::size_t size() const;  // arrays and objects
    Node at(std::size_t i) const;
    // Object members in source order (byte order for trees, document order for text).
    std::vector<std::pair<std::string_view, Node>> members() const;

    std::optional<Pos> pos() const;
    json::Value to_value() const;

    // What a failed read says was found: "null", "integer `1`", "string \"x\"", "map", ...
    std::string unexpected() const;

private:
    const json::Value* tree_ = nullptr;
    const DocValue* doc_ = nullptr;
};

struct ParseError {
    std::string message;  // with " at line L column C"
};

// Parses JSON text into a document. Syntax errors read as, for example,
// "expected value at line 1 column 1" or "trailing characters at line 1 column 5".
std::optional<DocValue> parse_document(std::string_view text, std::string* error);

// Parses JSON text into a value tree (a repeated key keeps its last value).
std::optional<json::Value> parse_value(std::string_view text, std::string* error);

}  // namespace tsn::records
