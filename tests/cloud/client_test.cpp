#include "application/cloud/client.hpp"
#include "cloud/fake_cloud.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using cloud_test::FakeAnswer;
using cloud_test::FakeCloud;
using cloud_test::SeenRequest;
using tsn::cloud::ApiClient;
using tsn::cloud::ApiError;
using tsn::cloud::ApiResult;
using tsn::cloud::HttpResponse;
using Kind = ApiError::Kind;

// Hands out "t0" and then "t1", "t2", ... for each refresh; counts the calls.
class CountingSource final : public tsn::cloud::AccessTokenSource {
public:
    std::atomic<int> current_calls{0};
    std::atomic<int> refresh_calls{0};
    std::optional<ApiError> refresh_error;
    std::chrono::milliseconds delay{0};
    std::vector<std::string> rejected;

    ApiResult<std::string> current_access_token() override {
        ++current_calls;
        std::this_thread::sleep_for(delay);
        return std::string("t0");
    }
    ApiResult<std::string> refresh_after_rejection(const std::string& token) override {
        const int n = ++refresh_calls;
        rejected.push_back(token);
        if (refresh_error) return *refresh_error;
        return "t" + std::to_string(n);
    }
};

struct ClientFixture : ::testing::Test {
    FakeCloud cloud;
    std::shared_ptr<CountingSource> source = std::make_shared<CountingSource>();
    std::shared_ptr<ApiClient> client = *ApiClient::create(cloud.api_base(), source);
};

HttpResponse response(std::uint16_t status, std::string body) { return HttpResponse{status, {}, std::move(body), {}}; }

const char* kRecord = R"({"kind":"sound","key":"abc","data":{"n":1},"rev":4,"deleted":false,"seq":9,"updated_at":"t"})";

TEST(ApiErrorDecode, StatusAndCodeChooseTheVariant) {
    struct Case {
        std::uint16_t status;
        std::string body;
        Kind kind;
        std::string code;
    };
    const Case cases[] = {
        {409, R"({"code":"blob_missing"})", Kind::FileNotStored, ""},
        {409, R"({"code":"other_thing"})", Kind::Api, "other_thing"},
        {409, "<html>conflict</html>", Kind::Api, ""},
        {409, R"({"code":"Rev_Conflict"})", Kind::Api, "Rev_Conflict"},
        {502, R"({"code":"rev_conflict"})", Kind::StorageUnavailable, ""},
        {503, R"({"code":"x"})", Kind::Server, ""},
        {500, "", Kind::Server, ""},
        {404, R"({"code":"not_found"})", Kind::Api, "not_found"},
        {400, R"({"code":5})", Kind::Api, ""},
        {403, R"([1,2])", Kind::Api, ""},
    };
    for (const auto& c : cases) {
        const ApiError e = ApiClient::decode_error(response(c.status, c.body));
        EXPECT_EQ(e.kind, c.kind) << c.status << " " << c.body;
        EXPECT_EQ(e.code(), c.code) << c.status << " " << c.body;
        if (c.kind == Kind::Api || c.kind == Kind::Server) {
            EXPECT_EQ(e.status, c.status);
        }
    }
    EXPECT_EQ(ApiClient::decode_error(response(409, "<html>")).message(), "API error 409: ");
}

TEST(ApiErrorDecode, ConflictCarriesTheCurrentRecordWhenItReads) {
    auto with = ApiClient::decode_error(response(409, std::string(R"({"code":"rev_conflict","current":)") + kRecord + "}"));
    ASSERT_EQ(with.kind, Kind::RecordChanged);
    ASSERT_TRUE(with.current);
    EXPECT_EQ(with.current->key, "abc");
    EXPECT_EQ(with.current->rev, 4);

    for (const char* body : {R"({"code":"rev_conflict"})",
                             R"({"code":"rev_conflict","current":{"kind":"sound","key":"a","rev":1,"seq":1,"updated_at":"t"}})"}) {
        auto without = ApiClient::decode_error(response(409, body));
        EXPECT_EQ(without.kind, Kind::RecordChanged) << body;
        EXPECT_FALSE(without.current) << body;
    }
}

TEST(ApiErrorDecode, ErasedEpochTeamsAndSizes) {
    const std::pair<const char*, std::uint64_t> epochs[] = {
        {R"({"code":"account_erased","epoch":7})", 7},
        {R"({"code":"account_erased","epoch":-1})", 0},
        {R"({"code":"account_erased","epoch":7.5})", 0},
        {R"({"code":"account_erased"})", 0},
    };
    for (const auto& [body, epoch] : epochs) {
        auto e = ApiClient::decode_error(response(409, body));
        EXPECT_EQ(e.kind, Kind::AccountErased) << body;
        EXPECT_EQ(e.epoch, epoch) << body;
    }

    auto teams = ApiClient::decode_error(response(
        409, R"({"code":"team_has_members","teams":[{"name":"A"},{},{"name":2},{"name":"B"}]})"));
    EXPECT_EQ(teams.kind, Kind::TeamHasMembers);
    EXPECT_EQ(teams.teams, (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(ApiClient::decode_error(response(409, R"({"code":"team_has_members","teams":{"name":"A"}})"))
                    .teams.empty());

    auto big = ApiClient::decode_error(response(413, R"({"code":"quota","limit":100,"used":90,"requested":1.5})"));
    EXPECT_EQ(big.kind, Kind::TooLarge);
    EXPECT_EQ(big.limit, 100u);
    EXPECT_EQ(big.used, 90u);
    EXPECT_FALSE(big.requested);
    EXPECT_EQ(big.message(), "refused with 413: quota");
}

TEST(ApiErrorText, EachVariantHasItsText) {
    const std::pair<ApiError, const char*> cases[] = {
        {ApiError::network("boom"), "network failure: boom"},
        {ApiError::session_expired(), "the session expired"},
        {ApiError::other_account(), "another account signed in"},
        {ApiError::sync_toggled(), "sync was turned off or on again"},
        {ApiError::storage_unavailable(), "the storage is unavailable"},
        {ApiError::server(503), "server error 503"},
        {ApiError::account_erased(9), "the cloud data of this account was erased"},
        {ApiError::team_has_members({"A"}), "the account owns teams with other members"},
        {ApiError::record_changed(std::nullopt), "the record changed on the server"},
        {ApiError::file_not_stored(), "a file of this record is not stored"},
        {ApiError::too_large("c", 1, 2, 3), "refused with 413: c"},
        {ApiError::api(409, ""), "API error 409: "},
        {ApiError::transfer_refused(403), "file transfer refused with status 403"},
        {ApiError::local_file("gone"), "local file error: gone"},
        {ApiError::invalid_response("bad"), "invalid response: bad"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(ApiAddresses, SegmentsAreEncodedUnderTheTrimmedBase) {
    auto source = std::make_shared<CountingSource>();
    auto client = *ApiClient::create("https://cloud.example/api///", source);
    EXPECT_EQ(*client->url({"records", "sound", "a/b?c%d"}), "https://cloud.example/api/sync/records/sound/a%2Fb%3Fc%25d");
    EXPECT_EQ(*client->endpoint_url({"auth", "me"}), "https://cloud.example/api/auth/me");
    // The base's query and fragment stay; query pairs join the query.
    auto keyed = *ApiClient::create("https://cloud.example/api/?k=1#f", source);
    EXPECT_EQ(*keyed->url({"changes"}), "https://cloud.example/api/sync/changes?k=1#f");
    EXPECT_EQ(tsn::cloud::with_query(*keyed->url({"changes"}), {{"since", "0"}}),
              "https://cloud.example/api/sync/changes?k=1&since=0#f");

    auto bad = (*ApiClient::create("not an address", source))->url({"changes"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, Kind::InvalidResponse);
    EXPECT_EQ(bad.error().text.rfind("Invalid API URL: ", 0), 0u) << bad.error().text;
}

TEST_F(ClientFixture, ConcurrentFirstRequestsAskTheSourceOnce) {
    source->delay = std::chrono::milliseconds(100);
    cloud.answer_all(200, R"({"epoch":1})");
    auto a = std::async(std::launch::async, [&] { return client->erase_account_data(); });
    auto b = std::async(std::launch::async, [&] { return client->erase_account_data(); });
    ASSERT_TRUE(a.get());
    ASSERT_TRUE(b.get());
    EXPECT_EQ(source->current_calls, 1);
    const auto seen = cloud.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer t0");
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer t0");
}

TEST_F(ClientFixture, OneRefreshAfterA401AndTheNewTokenIsKept) {
    cloud.answer([](const SeenRequest& r) {
        return r.header("Authorization") == "Bearer t0" ? FakeAnswer{401, "{}"} : FakeAnswer{200, R"({"epoch":3})"};
    });
    auto erased = client->erase_account_data();
    ASSERT_TRUE(erased) << erased.error().message();
    EXPECT_EQ(erased->epoch, 3u);
    ASSERT_TRUE(client->erase_account_data());
    EXPECT_EQ(source->current_calls, 1);
    EXPECT_EQ(source->refresh_calls, 1);
    EXPECT_EQ(source->rejected, (std::vector<std::string>{"t0"}));
    EXPECT_EQ(cloud.seen().back().header("Authorization"), "Bearer t1");
}

TEST_F(ClientFixture, A401AfterTheRefreshEndsTheSession) {
    cloud.answer_all(401, R"({"code":"nope"})");
    auto erased = client->erase_account_data();
    ASSERT_FALSE(erased);
    EXPECT_EQ(erased.error().kind, Kind::SessionExpired);
    EXPECT_EQ(source->refresh_calls, 1);
    EXPECT_EQ(cloud.seen().size(), 2u);
}

TEST_F(ClientFixture, AFailedRefreshKeepsTheRejectedToken) {
    source->refresh_error = ApiError::other_account();
    cloud.answer_all(401, "");
    auto first = client->complete_blob(1);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, Kind::OtherAccount);
    (void)client->complete_blob(1);
    EXPECT_EQ(cloud.seen().back().header("Authorization"), "Bearer t0");
    EXPECT_EQ(source->current_calls, 1);
}

TEST_F(ClientFixture, ACappedAnswerIsCutOffAndMarked) {
    const std::string big(64 * 1024, 'x');
    cloud.answer_all(200, big);
    const auto url = *client->endpoint_url({"web-sounds", "search"});
    auto cut = client->send_authorized(tsn::cloud::HttpMethod::Get, url, nullptr, 1000);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->too_large);
    EXPECT_LE(cut->body.size(), 1000u);
    auto whole = client->send_authorized(tsn::cloud::HttpMethod::Get, url, nullptr, big.size());
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->too_large);
    EXPECT_EQ(whole->body, big);
}

TEST_F(ClientFixture, NoTokenSendsNothing) {
    class Nobody final : public tsn::cloud::AccessTokenSource {
        ApiResult<std::string> current_access_token() override { return ApiError::other_account(); }
        ApiResult<std::string> refresh_after_rejection(const std::string&) override { return ApiError::other_account(); }
    };
    auto lonely = *ApiClient::create(cloud.api_base(), std::make_shared<Nobody>());
    auto page = lonely->changes(0, 500);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), "another account signed in");
    EXPECT_TRUE(cloud.seen().empty());
}

TEST_F(ClientFixture, OperationsOnTheWire) {
    const std::string usage = R"({"sounds_used":1,"bytes_used":2,"max_sound_bytes":3,"max_image_bytes":4})";
    cloud.answer([&](const SeenRequest& r) -> FakeAnswer {
        if (r.path == "/api/sync/changes")
            return {200, R"({"records":[],"blobs":[],"next_since":5,"has_more":false,"usage":)" + usage + "}"};
        if (r.path.rfind("/api/sync/records/", 0) == 0) return {200, kRecord};
        if (r.path == "/api/sync/blobs")
            return {200, R"({"blob":{"id":1,"kind":"sound","sha256":"s","size":2,"state":"pending"},"already_stored":true})"};
        if (r.path == "/api/sync/blobs/42/complete") return {200, R"({"id":42,"kind":"sound","sha256":"s","size":2})"};
        if (r.path == "/api/sync/blobs/-3/download")
            return {200, R"({"url":"https://store/x","expires_in":60,"sha256":"s","size":2})"};
        return {404, R"({"code":"no_route"})"};
    });

    auto page = client->changes(-1, 500);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->next_since, 5);
    EXPECT_EQ(page->epoch, 0u);
    ASSERT_TRUE(client->put_record("sound", "a/b", -3, tsn::json::Value{{"z", 1}, {"a", 2}}, 7));
    ASSERT_TRUE(client->put_record("sound", "abc", 4, std::nullopt, 7));
    auto blob = client->request_blob("sound", "s", 2, 7);
    ASSERT_TRUE(blob);
    EXPECT_FALSE(blob->upload);
    auto completed = client->complete_blob(42);  // the answer lacks `state`
    ASSERT_FALSE(completed);
    EXPECT_EQ(completed.error().message(), "invalid response: error decoding response body");
    auto download = client->blob_download(-3);
    ASSERT_TRUE(download) << download.error().message();
    EXPECT_EQ(download->url, "https://store/x");
    EXPECT_EQ(download->size, 2u);

    const auto seen = cloud.seen();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/sync/changes?since=-1&limit=500");
    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].target, "/api/sync/records/sound/a%2Fb");
    EXPECT_EQ(seen[1].body, R"({"base_rev":-3,"data":{"a":2,"z":1},"epoch":7})");
    EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[2].body, R"({"base_rev":4,"deleted":true,"epoch":7})");
    EXPECT_EQ(seen[3].method, "POST");
    EXPECT_EQ(seen[3].body, R"({"epoch":7,"kind":"sound","sha256":"s","size":2})");
    EXPECT_EQ(seen[4].method, "POST");
    EXPECT_EQ(seen[4].body, "");
    EXPECT_FALSE(seen[4].has_header("Content-Type"));
    EXPECT_EQ(seen[5].method, "GET");
    EXPECT_EQ(seen[5].header("Authorization"), "Bearer t0");
}

TEST_F(ClientFixture, RefusalsComeBackDecoded) {
    cloud.answer([](const SeenRequest& r) -> FakeAnswer {
        if (r.path == "/api/sync/records/sound/abc")
            return {409, std::string(R"({"code":"rev_conflict","current":)") + kRecord + "}"};
        if (r.path == "/api/auth/me" && r.method == "DELETE")
            return {409, R"({"code":"team_has_members","teams":[{"name":"Crew"}]})"};
        if (r.path == "/api/sync/account-data") return {200, ""};
        return {500, ""};
    });
    auto put = client->put_record("sound", "abc", 1, tsn::json::Value(1), 0);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind, Kind::RecordChanged);
    ASSERT_TRUE(put.error().current);
    EXPECT_EQ(put.error().current->seq, 9);

    auto removed = client->delete_account();
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().teams, std::vector<std::string>{"Crew"});

    auto erased = client->erase_account_data();
    ASSERT_FALSE(erased);
    EXPECT_EQ(erased.error().kind, Kind::InvalidResponse);

    cloud.answer_all(204, "");
    EXPECT_TRUE(client->delete_account());
    EXPECT_EQ(cloud.seen().back().target, "/api/auth/me");
}

TEST(ApiNetwork, FailureTextsLeaveTheAddressOut) {
    int port = 0;
    {
        FakeCloud gone;  // a port that nobody listens on any more
        port = gone.port();
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/api";
    auto client = *ApiClient::create(base, std::make_shared<CountingSource>());
    auto page = client->changes(0, 500);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind, Kind::Network);
    EXPECT_EQ(page.error().message().find(base), std::string::npos) << page.error().message();

    auto fetched = client->download_file("http://127.0.0.1:" + std::to_string(port) + "/signed?sig=secret", "/tmp/x");
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().kind, Kind::Network);
    EXPECT_EQ(fetched.error().message().find("secret"), std::string::npos) << fetched.error().message();
}

struct TransferFixture : ClientFixture {
    fs::path dir = fs::path(::testing::TempDir()) / ("transfer-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    TransferFixture() { fs::create_directories(dir); }
    ~TransferFixture() override { fs::remove_all(dir); }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
};

TEST_F(TransferFixture, UploadSendsTheFileWithTheGivenHeadersOnly) {
    std::string content(10000, 'x');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    write(dir / "sound.bin", content);
    cloud.answer_all(200, "");
    tsn::records::BlobUpload upload{cloud.base() + "/store/abc?sig=1", "PUT",
                                    {{"Content-Length", std::to_string(content.size())}, {"X-Sig", "s1"}}, 60};
    auto sent = client->upload_file(upload, dir / "sound.bin");
    ASSERT_TRUE(sent) << sent.error().message();
    const auto seen = cloud.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].target, "/store/abc?sig=1");
    EXPECT_EQ(seen[0].body, content);
    EXPECT_EQ(seen[0].header("X-Sig"), "s1");
    EXPECT_FALSE(seen[0].has_header("Authorization"));
    EXPECT_FALSE(seen[0].has_header("Content-Type"));

    cloud.answer_all(403, "<Error>denied</Error>");
    auto refused = client->upload_file(upload, dir / "sound.bin");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "file transfer refused with status 403");
}

TEST_F(TransferFixture, UploadChecksTheMethodBeforeTheFile) {
    tsn::records::BlobUpload upload{cloud.base() + "/store", "", {}, 60};
    auto no_method = client->upload_file(upload, dir / "missing.bin");
    ASSERT_FALSE(no_method);
    EXPECT_EQ(no_method.error().message(), "invalid response: invalid HTTP method");

    upload.method = "PUT";
    auto no_file = client->upload_file(upload, dir / "missing.bin");
    ASSERT_FALSE(no_file);
    EXPECT_EQ(no_file.error().kind, Kind::LocalFile);
    EXPECT_TRUE(cloud.seen().empty());
}

// Header names and values from the server are sent only when they cannot break the request head.
TEST_F(TransferFixture, UploadRefusesHeadersThatCouldSplitTheRequest) {
    write(dir / "sound.bin", "abc");
    cloud.answer_all(200, "");
    const std::pair<std::string, std::string> bad[] = {
        {"X-Sig", "s1\r\nX-Injected: 1"}, {"X-Sig", "s1\nX-Injected: 1"}, {"X-Sig", std::string("s1\0x", 4)},
        {"X-Sig\r\nX-Injected", "1"},     {"X Sig", "1"},                   {"", "1"},
    };
    for (const auto& [name, value] : bad) {
        tsn::records::BlobUpload upload{cloud.base() + "/store", "PUT", {{name, value}}, 60};
        auto sent = client->upload_file(upload, dir / "sound.bin");
        ASSERT_FALSE(sent) << name;
        EXPECT_EQ(sent.error().message(), "invalid response: invalid upload header");
    }
    EXPECT_TRUE(cloud.seen().empty());
    tsn::records::BlobUpload fine{cloud.base() + "/store", "PUT", {{"X-Sig", "a\tb c"}}, 60};
    ASSERT_TRUE(client->upload_file(fine, dir / "sound.bin"));
    EXPECT_EQ(cloud.seen().at(0).header("X-Sig"), "a\tb c");
}

TEST_F(TransferFixture, DownloadReplacesTheFileOnlyOnSuccess) {
    const fs::path target = dir / "old.bin";
    write(target, "old content that is longer");
    cloud.answer_all(404, "missing");
    auto refused = client->download_file(cloud.base() + "/blob/1", target);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::TransferRefused);
    EXPECT_EQ(refused.error().status, 404);
    EXPECT_EQ(read(target), "old content that is longer");

    cloud.answer_all(200, "new");
    ASSERT_TRUE(client->download_file(cloud.base() + "/blob/1", target));
    EXPECT_EQ(read(target), "new");
    EXPECT_FALSE(cloud.seen().back().has_header("Authorization"));

    cloud.answer_all(200, "");
    ASSERT_TRUE(client->download_file(cloud.base() + "/blob/2", dir / "empty.bin"));
    EXPECT_TRUE(fs::exists(dir / "empty.bin"));
    EXPECT_EQ(fs::file_size(dir / "empty.bin"), 0u);
}

// Storage addresses come from the service; one that is not a web address must never reach a file
// or another host.
TEST_F(TransferFixture, StorageAddressesAreHttpsOrLoopbackHttpOnly) {
    const fs::path victim = dir / "victim.txt";
    write(victim, "user data");
    write(dir / "sound.bin", "sound bytes");
    cloud.answer_all(200, "served");
    const std::string file_url = "file://" + victim.string();
    const struct {
        std::string url;
        std::string text;
    } refused[] = {
        {file_url, "storage address refused: the scheme file is not allowed"},
        {"FILE://" + victim.string(), "storage address refused: the scheme file is not allowed"},
        {"ftp://127.0.0.1:" + std::to_string(cloud.port()) + "/x", "storage address refused: the scheme ftp is not allowed"},
        {"http://10.1.2.3:" + std::to_string(cloud.port()) + "/x", "storage address refused: it is not https"},
        {"http://localhost:" + std::to_string(cloud.port()) + "/x", "storage address refused: it is not https"},
        {"/relative/path", "storage address refused: it is not an absolute address"},
    };
    for (const auto& c : refused) {
        auto up = client->upload_file({c.url, "PUT", {}, 60}, dir / "sound.bin");
        ASSERT_FALSE(up) << c.url;
        EXPECT_EQ(up.error().kind, Kind::AddressRefused) << c.url;
        EXPECT_EQ(up.error().message(), c.text) << c.url;
        auto down = client->download_file(c.url, victim);
        ASSERT_FALSE(down) << c.url;
        EXPECT_EQ(down.error().message(), c.text) << c.url;
    }
    EXPECT_EQ(read(victim), "user data");
    EXPECT_TRUE(cloud.seen().empty());

    // Loopback http is for a service on this computer only: a client of an https service refuses it.
    auto remote = *ApiClient::create("https://cloud.example/api", source);
    auto down = remote->download_file(cloud.base() + "/blob/1", dir / "other.bin");
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message(), "storage address refused: it is not https");
    EXPECT_TRUE(cloud.seen().empty());
    ASSERT_TRUE(client->download_file("http://[::1]:1/x", dir / "other.bin").error().kind == Kind::Network);
}

// A storage service may redirect, but never to a scheme other than http or https.
TEST_F(TransferFixture, RedirectsStayOnTheWeb) {
    const fs::path victim = dir / "victim.txt";
    write(victim, "user data");
    cloud.answer([&](const SeenRequest&) {
        FakeAnswer a;
        a.status = 302;
        a.location = "file://" + victim.string();
        return a;
    });
    auto down = client->download_file(cloud.base() + "/blob/1", dir / "got.bin");
    ASSERT_FALSE(down);
    EXPECT_FALSE(fs::exists(dir / "got.bin"));
    EXPECT_EQ(cloud.seen().size(), 1u);
    write(dir / "sound.bin", "sound bytes");
    auto up = client->upload_file({cloud.base() + "/store", "PUT", {}, 60}, dir / "sound.bin");
    ASSERT_FALSE(up);
    EXPECT_EQ(read(victim), "user data");
}

}  // namespace
