// The generic reading and writing rules, on small records of the test's own.
#include "records/codec.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tr = tsn::records;

namespace {

enum class Colour { Red, Green, Blue };
// Two names are enough to reach the "`one` or `two`" wording, which differs from the "one of" list
// used for three.
enum class Pair { One, Two };

struct Inner {
    std::uint32_t count = 0;
    bool operator==(const Inner&) const = default;
};

// The members cover the field kinds the codec knows: required, optional, defaulted, nested list,
// and one left out of the text when absent.
struct Sample {
    std::string name;
    std::optional<std::string> note;
    std::uint32_t size = 0;
    float gain = 1.0f;
    Colour colour = Colour::Red;
    std::vector<Inner> items;
    std::optional<double> ratio;
};

struct Link {
    std::string url;
};
struct Clip {
    std::string id;
    double start = 0;
};
using Request = std::variant<Link, Clip>;

}  // namespace

// The unnamed namespace is closed around these specialisations because a template of another
// namespace cannot be specialised inside it. They must also come before the first read or write
// that uses them.
template <>
struct tr::Enum<Colour> {
    // The order here is the order in which an "unknown variant" error lists the names.
    static constexpr std::array<std::pair<Colour, std::string_view>, 3> names{
        {{Colour::Red, "red"}, {Colour::Green, "green"}, {Colour::Blue, "blue"}}};
};
template <>
struct tr::Enum<Pair> {
    static constexpr std::array<std::pair<Pair, std::string_view>, 2> names{{{Pair::One, "one"}, {Pair::Two, "two"}}};
};
template <>
struct tr::Record<Inner> {
    static constexpr std::string_view name = "Inner";
    static auto fields() { return std::make_tuple(required("count", &Inner::count)); }
};
template <>
struct tr::Record<Sample> {
    static constexpr std::string_view name = "Sample";
    // The order of this tuple matters three times: it is the key order in written text, the
    // position of each value in the array form, and the order in which missing fields are
    // reported.
    static auto fields() {
        return std::make_tuple(required("name", &Sample::name), optional("note", &Sample::note),
                               required("size", &Sample::size), with_default("gain", &Sample::gain, 1.0f),
                               with_default("colour", &Sample::colour, Colour::Red),
                               with_default("items", &Sample::items, std::vector<Inner>{}),
                               omit_when_absent(optional("ratio", &Sample::ratio)));
    }
};
template <>
struct tr::Record<Link> {
    static constexpr std::string_view name = "Link";
    static auto fields() { return std::make_tuple(required("url", &Link::url)); }
};
template <>
struct tr::Record<Clip> {
    static constexpr std::string_view name = "Clip";
    static auto fields() { return std::make_tuple(required("id", &Clip::id), required("start", &Clip::start)); }
};
template <>
struct tr::Tagged<Request> {
    static constexpr std::string_view name = "Request";
    // Tags match the variant's alternatives by position: "link" is index 0 (Link), "clip" is index
    // 1 (Clip). Reordering one list without the other would read the wrong type.
    static constexpr std::array<std::string_view, 2> tags{"link", "clip"};
};

namespace {

// Reads through a parsed tree, so the messages carry no line or column. A successful read returns
// an empty string, which matches none of the expected errors.
std::string value_error(const char* json) {
    auto r = tr::from_value<Sample>(tsn::json::Value::parse(json));
    return r ? "" : r.error();
}

TEST(RecordReader, ErrorTexts) {
    struct Case { const char* json; const char* error; };
    // No value is coerced: 48000.0 is refused for an integer although it is whole, and 4294967296
    // is one past the u32 range. A default stands in for a missing key, not for null, so a null
    // gain fails. In the array form the error gives the number of elements found.
    const Case cases[] = {
        {R"({})", "missing field `name`"},
        {R"({"name":"a"})", "missing field `size`"},
        {R"({"size":1})", "missing field `name`"},
        {R"({"name":1,"size":1})", "invalid type: integer `1`, expected a string"},
        {R"({"name":"a","size":48000.0})", "invalid type: floating point `48000.0`, expected u32"},
        {R"({"name":"a","size":4.8e4})", "invalid type: floating point `48000.0`, expected u32"},
        {R"({"name":"a","size":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"name":"a","size":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"name":"a","size":"1"})", "invalid type: string \"1\", expected u32"},
        {R"({"name":"a","size":1,"gain":null})", "invalid type: null, expected f32"},
        {R"({"name":"a","size":1,"gain":true})", "invalid type: boolean `true`, expected f32"},
        {R"({"name":"a","size":1,"colour":"Red"})", "unknown variant `Red`, expected one of `red`, `green`, `blue`"},
        {R"({"name":"a","size":1,"colour":{"red":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"name":"a","size":1,"colour":{}})", "invalid value: map, expected map with a single key"},
        {R"({"name":"a","size":1,"colour":2})", "invalid type: integer `2`, expected string or map"},
        {R"({"name":"a","size":1,"items":{}})", "invalid type: map, expected a sequence"},
        {R"({"name":"a","size":1,"items":[{"count":1},{}]})", "missing field `count`"},
        {R"("x")", "invalid type: string \"x\", expected struct Sample"},
        {R"(null)", "invalid type: null, expected struct Sample"},
        {R"(["a"])", "invalid length 1, expected struct Sample with 7 elements"},
        {R"(["a",null])", "invalid length 2, expected struct Sample with 7 elements"},
        {R"(["a",null,1,1,"red",[],null,9])", "invalid length 8, expected fewer elements in array"},
        // Tree reads visit keys in byte order: `name` sorts before `size`.
        {R"({"size":true,"name":false})", "invalid type: boolean `false`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error(c.json), c.error) << c.json;
}

TEST(RecordReader, DefaultsOptionalsAndExtras) {
    // An unknown key is ignored, and an integer is accepted where a float is expected.
    auto r = tr::from_value<Sample>(tsn::json::Value::parse(R"({"size":3,"name":"n","extra":[1],"gain":2})"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->name, "n");
    EXPECT_FALSE(r->note);
    EXPECT_EQ(r->size, 3u);
    EXPECT_EQ(r->gain, 2.0f);
    EXPECT_EQ(r->colour, Colour::Red);

    // In the array form defaults fill the tail, but an optional field without a default must be there.
    auto short_arr = tr::from_value<Sample>(tsn::json::Value::parse(R"(["a",null,5])"));
    // Positions 3 to 5 have defaults, but `ratio` at position 6 has none, so three elements are
    // too few. The message gives the length found, not the position that failed.
    EXPECT_EQ(short_arr.error(), "invalid length 3, expected struct Sample with 7 elements");
    auto arr = tr::from_value<Sample>(tsn::json::Value::parse(R"(["a",null,5,2,"blue",[],null])"));
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->size, 5u);
    EXPECT_EQ(arr->colour, Colour::Blue);

    // A variant may also be written as a map with one key, provided the value is null.
    auto map_form = tr::from_value<Sample>(tsn::json::Value::parse(R"({"name":"a","size":1,"colour":{"blue":null}})"));
    ASSERT_TRUE(map_form);
    EXPECT_EQ(map_form->colour, Colour::Blue);
}

TEST(RecordReader, RepeatedKeys) {
    // A parsed tree keeps the last value; a text read refuses the repetition.
    auto tree = tr::parse_value(R"({"name":"a","size":1,"size":2})", nullptr);
    ASSERT_TRUE(tree);
    auto r = tr::from_value<Sample>(*tree);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size, 2u);
    // A text read meets the keys one at a time, so it can notice the second `size`, which the tree
    // has already folded into one.
    auto t = tr::from_text<Sample>(R"({"name":"a","size":1,"size":2})");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "duplicate field `size` at line 1 column 29");
}

TEST(RecordReader, TextReadsUseDocumentOrderAndPositions) {
    struct Case { const char* text; const char* error; };
    // A wrong type is placed at the last character of the value: `true` ends in column 12. Syntax
    // errors win over record errors, since `[1] x` is reported for its trailing text although
    // `[1]` does not fit the record either.
    const Case cases[] = {
        {"{\"size\":true,\"name\":false}", "invalid type: boolean `true`, expected u32 at line 1 column 12"},
        {"{\n  \"name\": \"a\"\n}", "missing field `size` at line 3 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"name\":\"a\",}", "trailing comma at line 1 column 13"},
        {"{\"name\" \"a\"}", "expected `:` at line 1 column 9"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"{\"name\":\"a", "EOF while parsing a string at line 1 column 10"},
        {"x", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto r = tr::from_text<Sample>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    auto ok = tr::from_text<Sample>(R"({"name":"caf\u00e9 \ud83d\ude00","size":7})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->name, "café 😀");
}

TEST(RecordWriter, TwoRoutes) {
    Sample s;
    s.name = "b";
    s.size = 4;
    s.gain = 0.8f;
    s.items = {Inner{1}};
    // The absent note is written as null, while the absent ratio leaves no key at all.
    EXPECT_EQ(tr::to_text(s), R"({"name":"b","note":null,"size":4,"gain":0.8,"colour":"red","items":[{"count":1}]})");
    // The tree sorts its keys and holds doubles, so the float 0.8 appears widened. The direct text
    // route keeps declared order and the short float form.
    EXPECT_EQ(tsn::json::write_compact(tr::to_value(s)),
              R"({"colour":"red","gain":0.800000011920929,"items":[{"count":1}],"name":"b","note":null,"size":4})");
    // A NaN ratio is present, so its key is written, with null as the value. Leaving a key out
    // depends on absence, not on whether the number can be written.
    s.ratio = std::numeric_limits<double>::quiet_NaN();
    s.gain = std::numeric_limits<float>::infinity();
    EXPECT_EQ(tr::to_text(s), R"({"name":"b","note":null,"size":4,"gain":null,"colour":"red","items":[{"count":1}],"ratio":null})");
    EXPECT_TRUE(tr::to_value(s)["gain"].is_null());

    // Written through the tree and read back, a 32-bit value is unchanged.
    s.gain = 0.1f;
    s.ratio.reset();
    // Gain had to be finite again before this step: infinity becomes null in the tree, and a null
    // gain is refused on reading. Widening a float to double loses nothing, so narrowing it back
    // gives the same 0.1f.
    auto back = tr::from_value<Sample>(tr::to_value(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->gain, 0.1f);
}

TEST(TaggedEnum, ReadsAndWrites) {
    struct Case { const char* json; const char* error; };
    // The tag is checked first and is case-sensitive; after that, errors come from the chosen
    // record, as with the missing `start`. A value that is not an object is refused under the name
    // of the whole enum.
    const Case cases[] = {
        {R"({"url":"x"})", "missing field `kind`"},
        {R"({"kind":"Link","url":"x"})", "unknown variant `Link`, expected `link` or `clip`"},
        {R"({"kind":"clip","id":"a"})", "missing field `start`"},
        {R"("link")", "invalid type: string \"link\", expected internally tagged enum Request"},
        {R"(3)", "invalid type: integer `3`, expected internally tagged enum Request"},
    };
    for (const auto& c : cases) {
        auto r = tr::from_value<Request>(tsn::json::Value::parse(c.json));
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error(), c.error);
    }
    // The tag does not have to come first, and the extra key is ignored.
    auto r = tr::from_value<Request>(tsn::json::Value::parse(R"({"start":1.5,"extra":0,"id":"q","kind":"clip"})"));
    ASSERT_TRUE(r) << r.error();
    // The index is asserted first because std::get throws when the variant holds the other type.
    ASSERT_EQ(r->index(), 1u);
    EXPECT_EQ(std::get<Clip>(*r).start, 1.5);
    // The tag is written ahead of the record's own fields, whatever order the input had.
    EXPECT_EQ(tr::to_text(*r), R"({"kind":"clip","id":"q","start":1.5})");
    EXPECT_EQ(tr::to_text(Request{Link{"u"}}), R"({"kind":"link","url":"u"})");
}

TEST(PlainEnum, ExpectedListForms) {
    auto two = tr::from_value<Pair>(tsn::json::Value("three"));
    EXPECT_EQ(two.error(), "unknown variant `three`, expected `one` or `two`");
}

}  // namespace
