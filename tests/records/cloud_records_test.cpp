// Account records, the cloud service's answers and the sync state file.
#include "records/account.hpp"
#include "records/cloud_records.hpp"
#include "records/sync_records.hpp"

#include <gtest/gtest.h>

namespace tr = tsn::records;
namespace json = tsn::json;

namespace {

// Both constants are raw JSON spliced into larger texts, so they must stay complete objects.
const char* const user = R"({"id":7,"email":"a@b.c","first_name":"","last_name":"L","avatar_url":""})";
// Leaves out images_used and bytes_limit on purpose: ReadingRules checks what those become when
// absent.
const char* const usage = R"({"sounds_used":1,"bytes_used":2,"max_sound_bytes":3,"max_image_bytes":4})";

// "ok" when the text reads as T, else the error text.
template <class T>
std::string read_text(const std::string& text) {
    // T appears in no parameter, so callers must name it. Success and failure become one string,
    // which lets the tables below hold both kinds of outcome.
    auto r = tr::from_text<T>(text);
    return r ? "ok" : r.error();
}

}  // namespace

TEST(AccountRecords, UserTokensAndSession) {
    // Covers an unknown field, which is ignored, and the largest signed 64-bit id, which must
    // survive the round trip without passing through a double.
    auto u = tr::from_text<tr::AuthUser>(std::string(R"({"created":"2020","id":9223372036854775807,)") +
                                         R"("email":"e","first_name":"F","last_name":"","avatar_url":""})");
    ASSERT_TRUE(u) << u.error();
    // to_text keeps the record's own field order, while to_value with write_compact, used further
    // down, gives the keys sorted by name.
    EXPECT_EQ(tr::to_text(*u), R"({"id":9223372036854775807,"email":"e","first_name":"F","last_name":"","avatar_url":""})");
    struct Case {
        std::string text;
        std::string outcome;
    };
    // The column is that of the last character read. In the second case the prefix {"id": takes 6
    // columns and the 19 digits end at 25; a missing field is reported at the closing brace. An
    // array is read by position and needs all five elements.
    const std::vector<Case> cases = {
        {R"({"id":-9223372036854775808,"email":"e","first_name":"","last_name":"","avatar_url":""})", "ok"},
        {R"({"id":9223372036854775808,"email":"e","first_name":"","last_name":"","avatar_url":""})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
        {R"({"id":42.0,"email":"e","first_name":"","last_name":"","avatar_url":""})",
         "invalid type: floating point `42.0`, expected i64 at line 1 column 10"},
        {R"({"id":"42","email":"e","first_name":"","last_name":"","avatar_url":""})",
         "invalid type: string \"42\", expected i64 at line 1 column 10"},
        {R"({"id":1,"email":"e","first_name":null,"last_name":"","avatar_url":""})",
         "invalid type: null, expected a string at line 1 column 37"},
        {R"({"id":1,"email":"e","first_name":"","last_name":""})", "missing field `avatar_url` at line 1 column 51"},
        {R"([1,"e","","",""])", "ok"},
        {R"([1,"e"])", "invalid length 2, expected struct AuthUser with 5 elements at line 1 column 7"},
    };
    // Compares the whole text, so a change in wording or column breaks these cases.
    for (const auto& c : cases) EXPECT_EQ(read_text<tr::AuthUser>(c.text), c.outcome) << c.text;

    // The quote inside the token shows that it is escaped on writing and restored on reading.
    const tr::Tokens t{"acc\"ess", "ref"};
    const std::string text = tr::to_text(t);
    EXPECT_EQ(text, R"({"access_token":"acc\"ess","refresh_token":"ref"})");
    // Whitespace after the value is accepted, so a text ending in a newline still reads; any other
    // trailing character is refused.
    EXPECT_EQ(*tr::from_text<tr::Tokens>(text + "\n"), t);
    EXPECT_FALSE(tr::from_text<tr::Tokens>(text + "x"));

    // Stored session: absent tokens are left out; null reads as absent.
    auto s = tr::from_value<tr::StoredSession>(json::Value::parse(std::string(R"({"access_token":null,"user":)") + user + "}"));
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE(s->access_token);
    EXPECT_EQ(json::write_compact(tr::to_value(*s)), std::string(R"({"user":{"avatar_url":"","email":"a@b.c",)") +
                                                         R"("first_name":"","id":7,"last_name":"L"}})");
    const tr::AuthSession session{"A", "R", s->user};
    // 40 is the exact length of the expected prefix, up to the comma before the user.
    EXPECT_EQ(json::write_compact(tr::to_value(tr::stored_with_tokens(session))).substr(0, 40),
              R"({"access_token":"A","refresh_token":"R",)");
    EXPECT_EQ(tr::session_from_stored(tr::stored_with_tokens(session)), session);
    // A session needs both tokens. With just a refresh token there is none, unless tokens are
    // passed in, and those win over the stored "old".
    tr::StoredSession half = tr::stored_without_tokens(session);
    half.refresh_token = "old";
    EXPECT_FALSE(tr::session_from_stored(half));
    EXPECT_EQ(tr::session_from_stored(half, tr::Tokens{"A2", "R2"}), (tr::AuthSession{"A2", "R2", s->user}));
    EXPECT_EQ(read_text<tr::StoredSession>(R"({"access_token":"a"})"), "missing field `user` at line 1 column 20");
}

TEST(AccountRecords, ActionErrorsAndTeams) {
    // Names come out in input order, B before A. Entries with a numeric name, without a name, or
    // that aren't objects are skipped without failing the rest.
    const tr::AccountActionError blocked{tr::AccountActionCode::TeamHasMembers,
                                         tr::blocking_team_names(json::Value::parse(
                                             R"({"teams":[{"name":"B"},{"name":2},"x",{"id":1},{"name":"A"}]})"))};
    EXPECT_EQ(json::write_compact(tr::to_value(blocked)), R"({"code":"team_has_members","teams":["B","A"]})");
    // An empty team list is still written, not left out.
    EXPECT_EQ(json::write_compact(tr::to_value(tr::AccountActionError{tr::AccountActionCode::Offline, {}})),
              R"({"code":"offline","teams":[]})");
    // A teams value that isn't an array, or an answer that isn't an object, gives an empty list
    // and no error.
    EXPECT_TRUE(tr::blocking_team_names(json::Value::parse(R"({"teams":{"name":"A"}})")).empty());
    EXPECT_TRUE(tr::blocking_team_names(json::Value::parse("[1]")).empty());
}

TEST(CloudRecords, ReadingRules) {
    struct Case {
        std::string text;
        std::string outcome;  // "ok" or a prefix of the error
    };
    // Has no closing brace, so the user of this tail adds it. It also lacks epoch, whose default
    // is checked below.
    const std::string page_tail = std::string(R"("next_since":5,"has_more":false,"usage":)") + usage;
    // A repeated field is an error even with equal values. The number -0 reads as the floating
    // -0.0 and so is no u64, and 18446744073709551616, one past the u64 maximum, also turns into
    // floating point. Unknown fields are skipped at any shape.
    const std::vector<Case> erased = {
        {R"({"epoch":7})", "ok"},
        {R"([7])", "ok"},
        {R"({"epoch":1,"x":{"a":[[],[{}]]}})", "ok"},
        {R"([])", "invalid length 0, expected struct Erased with 1 element"},
        {R"({})", "missing field `epoch`"},
        {R"({"epoch":1,"epoch":1})", "duplicate field `epoch`"},
        {R"({"epoch":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"epoch":7.0})", "invalid type: floating point `7.0`, expected u64"},
        {R"({"epoch":-0})", "invalid type: floating point `-0.0`, expected u64"},
        {R"({"epoch":18446744073709551616})", "invalid type: floating point"},
        {R"({"epoch":1} x)", "trailing characters"},
        {"", "EOF while parsing a value"},
    };
    for (const auto& c : erased) {
        const std::string got = read_text<tr::Erased>(c.text);
        // rfind from position 0 can match only at the start, which makes this a prefix test; the
        // line and column at the end of an error are not compared.
        EXPECT_EQ(got.rfind(c.outcome, 0), 0u) << c.text << " -> " << got;
    }
    // data is missing here too, yet the error names updated_at: data may be absent, the time may
    // not, even for a deleted record.
    EXPECT_EQ(read_text<tr::SyncRecord>(R"({"kind":"sound","key":"k","rev":1,"deleted":true,"seq":2})"),
              "missing field `updated_at` at line 1 column 57");
    auto deleted = tr::from_text<tr::SyncRecord>(
        R"({"kind":"sound","key":"k","data":null,"rev":1,"deleted":true,"seq":2,"updated_at":"t"})");
    ASSERT_TRUE(deleted);
    EXPECT_FALSE(deleted->data);
    // The positional form of the same record. A negative rev is accepted, and 1.0 inside data must
    // stay a float and not collapse to the integer 1.
    auto with_float = tr::from_text<tr::SyncRecord>(R"(["sound","k",{"v":1.0},-1,false,2,"t"])");
    ASSERT_TRUE(with_float) << with_float.error();
    EXPECT_TRUE((*with_float->data)["v"].is_number_float());

    auto page = tr::from_text<tr::ChangesPage>(std::string(R"({"records":[],"blobs":[],)") + page_tail + "}");
    ASSERT_TRUE(page) << page.error();
    // An older or shorter answer still reads: a missing epoch or images_used becomes 0, and a
    // missing bytes_limit stays absent.
    EXPECT_EQ(page->epoch, 0u);
    EXPECT_EQ(page->usage.images_used, 0u);
    EXPECT_FALSE(page->usage.bytes_limit);
    // Defaults fill in missing fields inside usage, but usage itself can't be null.
    EXPECT_EQ(read_text<tr::ChangesPage>(R"({"records":[],"blobs":[],"next_since":5,"has_more":false,"usage":null})")
                  .rfind("invalid type: null, expected struct SyncUsage", 0),
              0u);
    // Five elements are enough because epoch can be left off the end; seven are more than the
    // record holds.
    EXPECT_EQ(read_text<tr::ChangesPage>(std::string(R"([[],[],1,true,)") + usage + "]"), "ok");
    EXPECT_EQ(read_text<tr::ChangesPage>(std::string(R"([[],[],1,true,)") + usage + ",1,2]")
                  .rfind("invalid length 7, expected fewer elements in array", 0),
              0u);

    // Takes the extremes on purpose: a negative id and the largest u64 as size. A null upload
    // reads as absent.
    auto blob_request = tr::from_text<tr::BlobRequest>(
        R"({"blob":{"id":-5,"kind":"sound","sha256":"ab","size":18446744073709551615,"state":"ready"},"already_stored":true,"upload":null})");
    ASSERT_TRUE(blob_request) << blob_request.error();
    EXPECT_FALSE(blob_request->upload);
    // Unlike the epoch of a page, the optional upload can't be dropped from the positional form;
    // its place must be filled, if only with null.
    EXPECT_EQ(read_text<tr::BlobRequest>(R"([{"id":1,"kind":"k","sha256":"s","size":1,"state":"s"},true])")
                  .rfind("invalid length 2, expected struct BlobRequest with 3 elements", 0),
              0u);
    // headers is a map, so a repeated key is no error and the last value wins, in contrast to the
    // repeated struct field refused above. Its values must be strings, and an array can't stand in
    // for the map.
    auto upload = tr::from_text<tr::BlobUpload>(
        R"({"url":"u","method":"PUT","headers":{"A":"1","A":"2"},"expires_in":60})");
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->headers.at("A"), "2");
    EXPECT_NE(read_text<tr::BlobUpload>(R"({"url":"u","method":"PUT","headers":{"A":1},"expires_in":60})"), "ok");
    EXPECT_NE(read_text<tr::BlobUpload>(R"({"url":"u","method":"PUT","headers":[],"expires_in":60})"), "ok");

    // 126 nested arrays inside the outer object make 127 levels, the deepest accepted text. One
    // more array makes 128 and is refused, although x is an unknown field whose content is thrown
    // away.
    std::string deep;
    for (int i = 0; i < 126; ++i) deep += "[";
    for (int i = 0; i < 126; ++i) deep += "]";
    EXPECT_EQ(read_text<tr::Erased>(R"({"epoch":1,"x":)" + deep + "}"), "ok");  // 127 levels
    EXPECT_EQ(read_text<tr::Erased>(R"({"epoch":1,"x":[)" + deep + "]}").rfind("recursion limit exceeded", 0), 0u);
}

TEST(SyncStateFile, DefaultsAndWrittenForm) {
    // An empty object is a complete user state: each field takes its default. The unknown x is
    // ignored and doesn't reappear when the file is written.
    auto empty = tr::from_value<tr::SyncStateFile>(json::Value::parse(R"({"users":{"5":{}},"x":1})"));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->users.at("5"), tr::UserSyncState{});
    // Absent values are written as null here, whereas a stored session leaves its absent tokens
    // out. A new field in the user state must be added to this text.
    EXPECT_EQ(json::write_compact(tr::to_value(*empty)),
              R"({"last_user_id":null,"users":{"5":{"blobs":{},"confirmation_required":false,"confirmed_deletions":[],)"
              R"("conflicts":{},"current_profile_id":null,"cursor":0,"enabled":false,"epoch":null,"erased_elsewhere":false,)"
              R"("held_deletions":{},"last_synced_at":null,"not_synced":{},"pending_shortcuts":null,"profiles":{},)"
              R"("pulled":false,"records":{},"removed_shortcuts":[],"reupload_files":[],"unvalidated_profile":null,)"
              R"("usage":null}}})");

    struct Case {
        const char* user_state;
        bool reads;
    };
    // Three rules show up here. A missing field may default where null is refused, as with cursor
    // and records, while usage and pending_shortcuts take null. A record needs rev but not seq. A
    // removal reason may be an object with one known key, but the name is case-sensitive and an
    // empty object fails. The last case is a user state given by position, with the remaining
    // fields defaulted.
    const Case cases[] = {
        {R"({"records":{"sound/a":{"rev":7}}})", true},
        {R"({"records":{"sound/a":{"seq":7}}})", false},
        {R"({"cursor":null})", false},
        {R"({"enabled":1})", false},
        {R"({"epoch":-1})", false},
        {R"({"last_synced_at":1.5})", false},
        {R"({"records":null})", false},
        {R"({"usage":null,"pending_shortcuts":null})", true},
        {R"({"profiles":{"p":5,"q":"x"}})", true},
        {R"({"held_deletions":{"sound/a":{"kind":"sound","key":"a"}}})", false},
        {R"({"removed_shortcuts":[{"profile_id":"p","sound_id":"s","shortcut":"A","reason":{"already_used":null}}]})", true},
        {R"({"removed_shortcuts":[{"profile_id":"p","sound_id":"s","shortcut":"A","reason":"Already_used"}]})", false},
        {R"({"removed_shortcuts":[{"profile_id":"p","sound_id":"s","shortcut":"A","reason":{}}]})", false},
        {R"({"pending_shortcuts":{"profile_id":"p","shortcuts":{"s":1}}})", false},
        {R"({"conflicts":{"sound/a":["sound","a","A",null,{"v":1}]}})", true},
        {R"({"conflicts":{"sound/a":["sound","a","A",null]}})", false},
        {R"([true,false,-3])", true},
    };
    for (const auto& c : cases) {
        // The user's id is a number in last_user_id but a string as a key of users. Every fragment
        // is read inside a whole file, so one bad user state fails the entire read.
        const std::string file = std::string(R"({"last_user_id":5,"users":{"5":)") + c.user_state + "}}";
        EXPECT_EQ(tr::from_value<tr::SyncStateFile>(json::Value::parse(file)).ok(), c.reads) << c.user_state;
    }
    EXPECT_FALSE(tr::from_value<tr::SyncStateFile>(json::Value::parse(R"({"last_user_id":"42"})")));

    // Read as a set: the duplicate "a" disappears and the rest is written sorted, so the order in
    // the file carries no meaning.
    auto sets = tr::from_value<tr::UserSyncState>(json::Value::parse(R"({"reupload_files":["b","a","a"]})"));
    ASSERT_TRUE(sets);
    EXPECT_EQ(tr::to_value(*sets)["reupload_files"], json::Value::parse(R"(["a","b"])"));
    // The positions are base, server, rev and seq, which differs from the sorted order of the
    // written keys. seq may be left off the end and becomes 0.
    auto record = tr::from_value<tr::RecordState>(json::Value::parse(R"([null,{"a":1},3])"));
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->seq, 0);
    EXPECT_EQ(json::write_compact(tr::to_value(*record)), R"({"base":null,"rev":3,"seq":0,"server":{"a":1}})");
    // Stops before rev, which has no default, so the read fails.
    EXPECT_FALSE(tr::from_value<tr::RecordState>(json::Value::parse(R"([null,null])")));
}
