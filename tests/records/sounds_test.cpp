// Sound and folder records: picked content, cleaned origins, addresses, ordering and names.
#include "records/sounds.hpp"
#include "records/web_address.hpp"

#include <gtest/gtest.h>

namespace tr = tsn::records;
namespace json = tsn::json;

namespace {

// Checks the rules that decide which parts of a sound or folder record are kept, compared, ordered
// and shown. Most cases are JSON texts parsed by J, run through one function and compared with an
// expected value or verdict. The rules build on each other: a cleaned origin is part of the picked
// sound fields, an origin needs an http or https address, and the comparison form is a narrower
// pick of the same record. Expected values list the surviving keys in full, so a key that newly
// passes through makes a test fail.
json::Value J(const char* text) { return json::Value::parse(text); }

// Appends n copies of s, so a multi-byte character counts once towards n but several times towards
// the byte size. The length tests below rely on that difference.
std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Starts from an origin that passes on its own, then adds or replaces one key, so a change in the
// outcome can only come from that key.
json::Value origin_with(const char* key, json::Value value) {
    json::Value o = J(R"({"provider":"youtube","url":"https://youtu.be/x"})");
    o[key] = std::move(value);
    return o;
}

}  // namespace

TEST(WebAddress, MatchesTheUrlStandard) {
    // Expected values as a WHATWG URL parser gives them (absolute, scheme http or https).
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"https://example.com", true},
        {"http://example.com/a?b#c", true},
        {"HTTP://EXAMPLE.COM", true},
        {"ftp://example.com", false},
        {"example.com", false},
        {"//example.com", false},
        {"https://", false},
        {"https:///", false},
        {"http:example.com", true},
        {"https:\\\\example.com", true},
        {" https://x.io ", true},
        {"https://exa\tmple.com", true},
        {"https://user:pw@host", true},
        {"https://user@", false},
        {"https://@host", true},
        {"https://host:80", true},
        {"https://host:65535", true},
        {"https://host:65536", false},
        {"https://host:8a", false},
        {"https://host:", true},
        {"https://a b.com", false},
        {"https://a%20b.com", false},
        {"https://a%zz.com", false},
        {"https://a<b.com", false},
        {"https://a^b.com", false},
        {"https://a|b.com", false},
        {"https://[::1]/", true},
        {"https://[::1", false},
        {"https://[1:2:3:4:5:6:7:8]", true},
        {"https://[1:2:3:4:5:6:7:8:9]", false},
        {"https://[::ffff:1.2.3.4]", true},
        {"https://[::1.2.3.256]", false},
        {"https://[1::2::3]", false},
        {"https://1.2.3.4", true},
        {"https://1.2.3.256", false},
        {"https://0x7f.1", true},
        {"https://999999999999", false},
        {"https://4294967295", true},
        {"https://4294967296", false},
        {"https://1.2.3.4.5", false},
        {"https://example.123", false},
        {"https://123.example", true},
        {"https://0x", true},
        {"https://0xg.com", true},
        {"https://a..b", true},
        {"https://.", true},
        {"https://ex%41mple.com", true},
        {"https://exämple.com/ü", true},
        {"https://a/b c", true},
        {"mailto:a@b.com", false},
        {"https:?x", false},
        {"https:#x", false},
        {"javascript:alert(1)", false},
        {"1http://x", false},
        {"h-t+t.p://x", false},
        {"https://a:b@c:d@e.com", true},
        {"https://xn--nxasmq6b.com", true},
        {"https://ex%00ample.com", false},
        {"https://a\x7f""b.com", false},
        {"https://0300.0250.0.1", true},
        {"https://08.1.1.1", false},
        {"https://1.2.3.4.", true},
        {"https://[0:0::0:0:0:0:0]", true},
        {"https://[::1]:99999", false},
    };
    // The case with \x7f is written as two joined literals because a hex escape takes in as many
    // hex digits as follow, and the b of b.com would become part of it.
    for (const auto& c : cases) EXPECT_EQ(tr::is_http_url(c.text), c.ok) << c.text;
}

TEST(SoundContent, PicksAcceptedKindsAndSortsFolders) {
    // Mixes accepted and refused values: name, hue, emoji and trimEnd are dropped because their
    // values are of the wrong kind, extra because it is not a known field, and id, path and hotkey
    // although their values are good texts.
    const json::Value entry = J(R"({"id":"abc","path":"/s/abc.wav","hotkey":"Ctrl+A","name":null,"hue":"200",)"
                                R"("order":3,"emoji":5,"volume":0.8,"extra":1,"trimStart":0.5,"trimEnd":"x",)"
                                R"("folderIds":[3,"b","a",null,"b"],"addedAt":17,"duration":2.5})");
    // In folderIds the entries that are not texts come first in their given order, then the sorted
    // texts with duplicates kept: [3,"b","a",null,"b"] becomes [3,null,"a","b","b"]. Lists that
    // differ only in the order of their texts therefore become equal.
    EXPECT_EQ(tr::local_sound_fields(entry),
              J(R"({"order":3,"volume":0.8,"trimStart":0.5,"folderIds":[3,null,"a","b","b"],"addedAt":17,"duration":2.5})"));
    // A folderIds that is not an array passes through unchanged, unlike other fields of the wrong
    // kind.
    EXPECT_EQ(tr::local_sound_fields(J(R"({"hue":200.5,"emoji":"x","folderIds":"f"})")),
              J(R"({"hue":200.5,"emoji":"x","folderIds":"f"})"));
    EXPECT_EQ(tr::local_sound_fields(J("[1]")), json::Value::object());

    // The comparison form never holds what stays on this machine or the times.
    const json::Value cmp = tr::comparable_record_data("sound", entry);
    for (const char* key : {"addedAt", "duration", "id", "path", "hotkey"}) EXPECT_FALSE(cmp.contains(key)) << key;
    // Folders keep createdAt in the comparison form, unlike addedAt for sounds, so a different
    // creation time counts as a difference.
    EXPECT_EQ(tr::comparable_record_data("folder", J(R"({"id":"folder-1","name":"A","createdAt":5,"x":1})")),
              J(R"({"name":"A","createdAt":5})"));
    EXPECT_EQ(tr::comparable_record_data("device_profile", J(R"({"a":1})")), J(R"({"a":1})"));

    EXPECT_EQ(tr::local_folder_fields("folder-9", J(R"({"name":"N","createdAt":9,"id":"other"})")),
              J(R"({"id":"folder-9","name":"N","createdAt":9})"));
    // The cloud data carries a hotkey and a path, but both are ignored. The path comes from the
    // argument, and with nullopt no hotkey key is written.
    EXPECT_EQ(tr::local_sound_from_cloud("abc", J(R"({"name":"N","hotkey":"X","path":"/elsewhere","volume":1})"),
                                         "/s/abc.wav", std::nullopt),
              J(R"({"id":"abc","path":"/s/abc.wav","name":"N","volume":1})"));
    EXPECT_EQ(tr::local_sound_from_cloud("abc", J("{}"), "/p", "Ctrl+B")["hotkey"], "Ctrl+B");
}

TEST(SoundOrigin, Cleaning) {
    const json::Value base = J(R"({"provider":"youtube","url":"https://youtu.be/x"})");
    // The unknown key x is removed while the empty author stays, since an empty text is still a
    // text.
    EXPECT_EQ(tr::sanitize_sound_origin(J(R"({"provider":"web","url":"http://a.b/c","title":"T","author":"",)"
                                          R"("license":{"code":"cc","name":"CC","url":"https://l"},)"
                                          R"("attribution":"by","x":1})")),
              J(R"({"provider":"web","url":"http://a.b/c","title":"T","author":"",)"
                R"("license":{"code":"cc","name":"CC","url":"https://l"},"attribution":"by"})"));
    // Dropped whole.
    for (const char* bad : {R"({"provider":"YouTube","url":"https://youtu.be/x"})",
                            R"({"provider":"vimeo","url":"https://youtu.be/x"})",
                            R"({"provider":"web"})", R"({"provider":"web","url":"ftp://x.y/"})",
                            R"({"url":"https://youtu.be/x"})", R"("web")"})
        EXPECT_FALSE(tr::sanitize_sound_origin(J(bad))) << bad;
    EXPECT_FALSE(tr::sanitize_sound_origin(origin_with("url", "https://a.b/" + repeat("x", 489))));
    EXPECT_TRUE(tr::sanitize_sound_origin(origin_with("url", "https://a.b/" + repeat("x", 488))));

    // A title of 600 three-byte characters keeps 500 characters; the attribution keeps 1000.
    auto title = tr::sanitize_sound_origin(origin_with("title", repeat("\u20ac", 600)));
    ASSERT_TRUE(title);
    // The limit counts characters, not bytes: the kept title is 1500 bytes long. A cut by bytes
    // could split a character.
    EXPECT_EQ((*title)["title"], repeat("\u20ac", 500));
    auto attribution = tr::sanitize_sound_origin(origin_with("attribution", repeat("a", 1200)));
    ASSERT_TRUE(attribution);
    EXPECT_EQ((*attribution)["attribution"], repeat("a", 1000));
    // A title of the wrong kind costs only the title; the origin itself is still returned.
    EXPECT_FALSE(tr::sanitize_sound_origin(origin_with("title", 5))->contains("title"));

    // Licences: both texts needed; a bad address becomes null.
    EXPECT_FALSE(tr::sanitize_sound_origin(origin_with("license", J(R"({"code":"c","name":3})")))->contains("license"));
    EXPECT_EQ((*tr::sanitize_sound_origin(origin_with("license", J(R"({"code":"c","name":"n","url":"ftp://l"})"))))["license"],
              J(R"({"code":"c","name":"n","url":null})"));
    EXPECT_EQ((*tr::sanitize_sound_origin(origin_with("license", J(R"({"code":"c","name":"n"})"))))["license"],
              J(R"({"code":"c","name":"n","url":null})"));

    // The compact text of the cleaned origin may be at most 4096 bytes (multi-byte texts, so no
    // field is cut).
    json::Value big = base;
    // 500 four-byte and 1000 two-byte characters make 2000 bytes each while just staying within
    // the character limits.
    big["title"] = repeat("\U0001F600", 500);
    big["attribution"] = repeat("\u00e9", 1000);
    big["author"] = "";
    // The empty author is already in place, so its key and quotes are counted and each added
    // letter is exactly one byte. Keys, punctuation and the short values take 89 bytes beside the
    // 4000, so room is 4096 - 4089 = 7.
    const std::size_t room = 4096 - json::write_compact(big).size();
    // room is unsigned: had the text already passed 4096 bytes, the subtraction would wrap to a
    // huge number. This check ends the test before repeat tries to build a text of that size.
    ASSERT_LE(room, 500u);
    big["author"] = repeat("a", room);
    EXPECT_TRUE(tr::sanitize_sound_origin(big));
    big["author"] = repeat("a", room + 1);
    EXPECT_FALSE(tr::sanitize_sound_origin(big));
    // A bad origin is left out of the sound content, the rest stays.
    EXPECT_EQ(tr::local_sound_fields(J(R"({"name":"n","origin":{"provider":"web","url":"nope"}})")), J(R"({"name":"n"})"));
}

TEST(SoundRecords, AddedAtKeyAndOrder) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* sound;
        std::int64_t key;
    };
    // Numbers beyond the signed range are held at the nearest limit, and fractions are cut towards
    // zero, so -2.9 gives -2. A missing value or one that is not a number gives the maximum, which
    // sorts such sounds last.
    const Case cases[] = {
        {R"({"addedAt":1700000000000})", 1700000000000}, {R"({"addedAt":-5})", -5},
        {R"({"addedAt":18446744073709551615})", max},    {R"({"addedAt":1.7e300})", max},
        {R"({"addedAt":-1.7e300})", min},                {R"({"addedAt":-2.9})", -2},
        {R"({"addedAt":"12"})", max},                    {R"({})", max},
        {R"({"addedAt":null})", max},
    };
    for (const auto& c : cases) EXPECT_EQ(tr::added_at_key(J(c.sound)), c.key) << c.sound;

    const json::Value sounds = J(R"({"a":{"addedAt":5},"b":{},"c":{"addedAt":"x"},"d":{"addedAt":1},"e":{"addedAt":5}})");
    // d has key 1, e and a share 5 and stay in their given order, and b and c share the maximum.
    // An id without a sound goes to the front, unlike a sound without a usable addedAt.
    std::vector<std::string> ids{"b", "e", "a", "missing", "c", "d"};
    tr::order_by_added_at(ids, sounds);
    EXPECT_EQ(ids, (std::vector<std::string>{"missing", "d", "e", "a", "b", "c"}));
}

TEST(SoundRecords, NamesShortcutsImagesAndFileNames) {
    // customName wins when it is a text, otherwise name is used when it is a text. Null and
    // numbers count as absent.
    const struct {
        const char* sound;
        std::optional<std::string> name;
    } names[] = {
        {R"({"name":"n","customName":"c"})", "c"},
        {R"({"name":"n"})", "n"},
        {R"({"name":"n","customName":null})", "n"},
        {R"({"name":"n","customName":5})", "n"},
        {R"({"customName":"c","name":null})", "c"},
        {R"({"name":7,"customName":null})", std::nullopt},
        {R"({})", std::nullopt},
        {R"("n")", std::nullopt},
    };
    for (const auto& c : names) EXPECT_EQ(tr::display_name(J(c.sound)), c.name) << c.sound;
    const json::Value unnamed = J(R"({"customName":5,"name":null})");
    const json::Value local = J(R"({"customName":null,"name":"n"})");
    const json::Value cloud = J(R"({"name":"cloud"})");
    // Sources are tried in the order given and the first usable name wins, so local beats cloud
    // here. Null pointers and sources without a name are skipped.
    EXPECT_EQ(tr::conflict_display_name({nullptr, &unnamed, &local, &cloud}), "n");
    EXPECT_EQ(tr::conflict_display_name({&unnamed, &cloud}), "cloud");

    // Only b has a usable image: c has a number as localPath, and d has a text where an object
    // belongs. The empty hotkey of c and the number in d are left out of the map as well.
    const json::Value sounds = J(R"({"b":{"hotkey":"Ctrl+B","image":{"localPath":"b.png"}},"a":{"hotkey":"Ctrl+A"},)"
                                 R"("c":{"hotkey":"","image":{"localPath":3}},"d":{"hotkey":7,"image":"x.png"}})");
    EXPECT_EQ(tr::sound_hotkey_map(sounds), (std::map<std::string, std::string>{{"a", "Ctrl+A"}, {"b", "Ctrl+B"}}));
    EXPECT_EQ(tr::pad_images_in_use(sounds), (std::set<std::string>{"b.png"}));

    const std::string hex(64, 'a');
    struct Case {
        std::string name;
        bool ok;
    };
    // Letters, digits, dash, underscore and dot are accepted, but not a dot in front, which also
    // rules out "..". Both slashes, blanks and non-ASCII letters are refused.
    const Case cases[] = {{hex, true},          {"a-b_c.9.png", true}, {"", false},   {".hidden", false},
                          {"a b", false},        {"a/b", false},        {"..", false}, {"caf\u00e9", false},
                          {"a\\b", false}};
    for (const auto& c : cases) EXPECT_EQ(tr::is_valid_file_name(c.name), c.ok) << c.name;
}

TEST(SoundRecords, CloseJsonValues) {
    struct Case {
        const char* a;
        const char* b;
        bool close;
    };
    // The tolerance grows with the numbers: 1000000 and 1000000.5 differ by 0.5, a ratio of 5e-7,
    // and are close, while 1 and 1.00001 are not. 0.800000011920929 is 0.8 after a trip through a
    // 32-bit float. The -1 case catches a cast to unsigned, which would turn it into
    // 18446744073709551615.
    const Case cases[] = {
        {"0.8", "0.800000011920929", true}, {"1", "1.0", true},      {"1000000", "1000000.5", true},
        {"1", "1.00001", false},            {"1", "2", false},       {"-1", "18446744073709551615", false},
        {"-3", "-3", true},                 {"[1,2]", "[1,2.0]", true}, {"[1,2]", "[2,1]", false},
        {R"({"a":1,"b":[true]})", R"({"b":[true],"a":1.0})", true}, {R"({"a":1})", R"({"a":1,"b":2})", false},
        {"null", "null", true},             {"\"a\"", "\"a\"", true}, {"\"1\"", "1", false}, {"null", "false", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tr::json_values_close(J(c.a), J(c.b)), c.close) << c.a << " vs " << c.b;
        // Runs the case with the sides swapped, because the answer must not depend on which value
        // the tolerance is taken from.
        EXPECT_EQ(tr::json_values_close(J(c.b), J(c.a)), c.close) << c.b << " vs " << c.a;
    }
}
