/*
 * Runs token refresh, sign-out and sign-in over loopback HTTP against a fake cloud service, with
 * the session kept in memory. A sign-in asks the service for the provider's address and a state,
 * hands a local start address to the opener, waits for the callback, exchanges its code and saves
 * the session. The base fixture installs the stores and registers the commands; the derived one
 * adds a thread that acts as the browser. Tests then compare the returned value, the stored
 * session and the requests the service saw. The session backing is set outside the fixtures, so
 * each one installs its own and withdraws it at the end.
 */
#include "application/auth/auth.hpp"
#include "application/auth/commands.hpp"
#include "auth/memory_stores.hpp"
#include "auth/ports.hpp"
#include "cloud/fake_cloud.hpp"
#include "dispatch/harness.hpp"
#include "host/log_capture.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <regex>
#include <thread>

namespace {

using auth_test::MemoryAuthStore;
using auth_test::MemoryKeychain;
using auth_test::sample_session;
using cloud_test::FakeAnswer;
using cloud_test::FakeCloud;
using cloud_test::SeenRequest;
using tsn::auth::AuthSession;
using tsn::cloud::ApiError;
using tsn::json::Value;
using Kind = ApiError::Kind;
using namespace std::chrono_literals;

// Differs from the a1 and r1 of sample_session, so a test can tell a renewed pair from the old
// one.
const char* kPair = R"({"access":"a2","refresh":"r2"})";

// A dispatcher with the account commands, in-memory session stores and a fake cloud service.
struct SessionFixture : ::testing::Test {
    // Declared before the harness and so destroyed after it: the service is still there while the
    // dispatcher goes down.
    FakeCloud cloud;
    std::shared_ptr<MemoryAuthStore> store = std::make_shared<MemoryAuthStore>();
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
    tsn::test::DispatchHarness harness;
    // Atomic, so that a notice arriving on another thread than the test's is counted correctly.
    std::atomic<int> signed_in{0}, session_changed{0}, signed_out{0};
    std::uint16_t command_port = auth_test::free_port();  // the sign-in command's

    // The commands are given no service address, so the environment variable leads them to the
    // fake one. It overwrites the value of the fixture before, whose service is gone.
    SessionFixture() {
        ::setenv("TSN_CLOUD_API_BASE", cloud.api_base().c_str(), 1);
        tsn::auth::set_session_backing(tsn::auth::SessionBacking{store, keychain});
        tsn::auth::SyncNotices notices;
        notices.signed_in = [this](tsn::lib::AppHandle) { ++signed_in; };
        notices.session_changed = [this](tsn::lib::AppHandle) { ++session_changed; };
        notices.signed_out = [this](tsn::lib::AppHandle) { ++signed_out; };
        // Takes the default options and replaces just the callback port, so a test knows the
        // redirect address before the command runs.
        tsn::auth::register_auth_commands(harness.registry(), notices, [this] {
            auto o = tsn::auth::default_login_options();
            o.callback_port = command_port;
            return o;
        });
    }
    // Without this the next test would start with this fixture's stores still installed.
    ~SessionFixture() override { tsn::auth::set_session_backing(std::nullopt); }

    tsn::lib::AppHandle app() { return harness.dispatcher.app(); }
    // save_session returns an error or nothing, so false means saved. The ASSERT leaves this
    // helper, not the calling test.
    void store_session(const AuthSession& s) { ASSERT_FALSE(tsn::auth::save_session(app(), s)); }
    // Dereferences the load's result unchecked, so get_error must be clear when this is called. An
    // empty optional means nobody is signed in.
    std::optional<AuthSession> stored() { return *tsn::auth::load_session(app()); }
    // A source is bound to one user id; the default 7 is that of sample_session.
    tsn::auth::SessionTokenSource source(std::int64_t user = 7) { return {app(), user, cloud.api_base()}; }
};

// ---- the token source ----

TEST_F(SessionFixture, RejectionsOfOneTokenShareOneRefresh) {
    store_session(sample_session());
    // The slow answer keeps the first refresh open while the second caller arrives with the same
    // rejected token. A second caller that comes late finds a2 stored instead of a1, so one
    // request is right in either order.
    cloud.answer([](const SeenRequest&) {
        std::this_thread::sleep_for(100ms);
        return FakeAnswer{200, kPair};
    });
    auto a = source(), b = source();
    auto first = std::async(std::launch::async, [&] { return a.refresh_after_rejection("a1"); });
    auto second = std::async(std::launch::async, [&] { return b.refresh_after_rejection("a1"); });
    EXPECT_EQ(*first.get(), "a2");
    EXPECT_EQ(*second.get(), "a2");
    EXPECT_EQ(cloud.count("/api/auth/refresh/"), 1u);
    const auto sent = cloud.seen().front();
    EXPECT_EQ(sent.body, R"({"refresh":"r1"})");
    // The access token has just been rejected, so the refresh token in the body is the sole
    // credential sent.
    EXPECT_FALSE(sent.has_header("Authorization"));
    EXPECT_EQ(*stored(), sample_session(7, "a2", "r2"));  // same user, new pair
}

TEST_F(SessionFixture, NoRequestWhenTheRejectedTokenIsNoLongerStored) {
    store_session(sample_session());
    auto s = source();
    EXPECT_EQ(*s.current_access_token(), "a1");
    // The stored a1 is not the rejected token, which means it was replaced in the meantime: it is
    // handed out as it is, without a refresh.
    EXPECT_EQ(*s.refresh_after_rejection("older"), "a1");
    EXPECT_TRUE(cloud.seen().empty());
}

TEST_F(SessionFixture, AnotherAccountOrNoneGetsNoToken) {
    // The first round stores user 99 under a source for user 7, the second clears the session.
    // Both must look the same to the source.
    for (bool signed_in_other : {true, false}) {
        if (signed_in_other) store_session(sample_session(99));
        else ASSERT_FALSE(tsn::auth::clear_session(app()));
        auto s = source(7);
        EXPECT_EQ(s.current_access_token().error().kind, Kind::OtherAccount);
        // "zzz" is not the stored token either, a case that otherwise answers with the stored one.
        // The account check has to win, or user 7's source would get user 99's a1.
        EXPECT_EQ(s.refresh_after_rejection("zzz").error().kind, Kind::OtherAccount);
    }
    EXPECT_TRUE(cloud.seen().empty());
}

TEST_F(SessionFixture, RefusedRefreshTokenEndsTheSession) {
    for (int status : {400, 401}) {
        // Stored anew in each round, because the refusal in the round before deleted it.
        store_session(sample_session());
        cloud.answer_all(status, R"({"detail":"bad"})");
        auto s = source();
        EXPECT_EQ(s.refresh_after_rejection("a1").error().kind, Kind::SessionExpired) << status;
        EXPECT_FALSE(stored()) << status;
    }
}

TEST_F(SessionFixture, OtherRefreshFailuresKeepTheSession) {
    // These answers do not show that the refresh token is dead, so the user stays signed in. The
    // last three are 200 replies with refresh missing, null, and access given twice. Texts are
    // compared as prefixes, since the parser's own detail follows them.
    const std::pair<FakeAnswer, std::string> cases[] = {
        {{403, "{}"}, "network failure: Backend returned error: 403 Forbidden"},
        {{429, "{}"}, "network failure: Backend returned error: 429 Too Many Requests"},
        {{500, "{}"}, "network failure: Backend returned error: 500 Internal Server Error"},
        {{200, R"({"access":"a2"})"}, "network failure: Failed to parse refresh response: "},
        {{200, R"({"access":"a2","refresh":null})"}, "network failure: Failed to parse refresh response: "},
        {{200, R"({"access":"a2","access":"a3","refresh":"r2"})"}, "network failure: Failed to parse refresh response: "},
    };
    // Stored once for all rounds: a case that changed the session would fail its own comparison
    // below.
    store_session(sample_session());
    for (const auto& [answer, text] : cases) {
        cloud.answer_all(answer.status, answer.body);
        auto s = source();
        auto got = s.refresh_after_rejection("a1");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message().rfind(text, 0), 0u) << got.error().message();
        EXPECT_EQ(*stored(), sample_session());
    }
    // Field order and unknown fields do not matter, unlike the duplicate key above.
    cloud.answer_all(200, R"({"refresh":"r2","extra":[1],"access":"a2"})");
    EXPECT_EQ(*source().refresh_after_rejection("a1"), "a2");
}

TEST_F(SessionFixture, StoreFailuresComeBackAsTheirTexts) {
    store_session(sample_session());
    auto s = source();

    // A store that cannot be read stops everything before the network. The source wraps the text
    // as a local file error, while the commands answer with the bare text.
    store->get_error = "disk gone";
    EXPECT_EQ(s.current_access_token().error(), ApiError::local_file("disk gone"));
    EXPECT_EQ(s.refresh_after_rejection("a1").error(), ApiError::local_file("disk gone"));
    EXPECT_EQ(harness.error_of("auth_refresh_token"), "disk gone");
    EXPECT_EQ(harness.error_of("auth_get_session"), "disk gone");
    EXPECT_TRUE(cloud.seen().empty());
    store->get_error.reset();

    cloud.answer_all(200, kPair);
    // Here the refresh itself succeeds and saving the new pair fails. The store changes nothing on
    // failure, so a1 and r1 remain and the command after it goes through the same steps again.
    store->set_error = "read-only";
    EXPECT_EQ(s.refresh_after_rejection("a1").error(), ApiError::local_file("read-only"));
    EXPECT_EQ(harness.error_of("auth_refresh_token"), "read-only");
    store->set_error.reset();

    cloud.answer_all(401, "");
    store->remove_error = "locked";
    // Passes the token that is stored right now, so that the source really asks the service. The
    // 401 then calls for deleting the session, and that is the step that fails.
    EXPECT_EQ(s.refresh_after_rejection(stored()->access_token).error(), ApiError::local_file("locked"));
    EXPECT_EQ(harness.error_of("auth_refresh_token"), "locked");
    // None of the failures so far ended the session, so nobody was told of a change.
    EXPECT_EQ(session_changed, 0);

    EXPECT_EQ(harness.error_of("auth_logout"), "locked");
    EXPECT_EQ(signed_out, 1);  // told before, not after the failed sign-out
    store->remove_error.reset();

    // An unreadable session is deleted without a sign-out request.
    store->get_error = "disk gone";
    // Compared before and after, because the refreshes above have already left requests in the
    // list.
    const auto sent = cloud.seen().size();
    EXPECT_EQ(harness.call("auth_logout").json, "null");
    EXPECT_EQ(cloud.seen().size(), sent);
    // Cleared first, since stored() needs a readable store.
    store->get_error.reset();
    EXPECT_FALSE(stored());
}

// ---- the commands ----

TEST_F(SessionFixture, GetSessionAnswersTheUserOrNull) {
    EXPECT_EQ(harness.call("auth_get_session").json, "null");
    EXPECT_FALSE(store->value);  // answering creates nothing
    store_session(sample_session());
    // The exact comparison also shows that neither token is part of the answer.
    EXPECT_EQ(harness.call("auth_get_session").json,
              R"({"id":7,"email":"ada@example.com","first_name":"Ada","last_name":"L","avatar_url":"https://img/a.png"})");
}

TEST_F(SessionFixture, RefreshCommand) {
    // With no session there is nothing to send: the command reports the end and gives the notice
    // without a request.
    EXPECT_EQ(harness.error_of("auth_refresh_token"), "session_ended");
    EXPECT_EQ(session_changed, 1);
    EXPECT_TRUE(cloud.seen().empty());

    store_session(sample_session());
    cloud.answer_all(500, "");
    // The command answers with the service's text alone, without the "network failure" prefix that
    // the token source's message carries.
    EXPECT_EQ(harness.error_of("auth_refresh_token"), "Backend returned error: 500 Internal Server Error");
    EXPECT_EQ(*stored(), sample_session());
    EXPECT_EQ(session_changed, 1);

    cloud.answer_all(200, kPair);
    const auto ok = harness.call("auth_refresh_token");
    ASSERT_TRUE(ok.ok) << ok.json;
    // The caller learns who is signed in, not the new access token.
    EXPECT_EQ(ok.json.find("a2"), std::string::npos);
    EXPECT_EQ(Value::parse(ok.json)["email"], "ada@example.com");

    cloud.answer_all(401, "");
    EXPECT_EQ(harness.error_of("auth_refresh_token"), "session_ended");
    // One notice from the call without a session and one from this 401; neither the 500 nor the
    // successful refresh added any.
    EXPECT_EQ(session_changed, 2);
    EXPECT_EQ(harness.call("auth_get_session").json, "null");
}

TEST_F(SessionFixture, LogoutSendsBothTokensAndAlwaysClears) {
    store_session(sample_session());
    // The failing answer is deliberate: signing out locally does not depend on the service
    // accepting it.
    cloud.answer_all(500, "");
    EXPECT_EQ(harness.call("auth_logout").json, "null");
    ASSERT_EQ(cloud.seen().size(), 1u);
    const auto sent = cloud.seen().front();
    EXPECT_EQ(sent.path, "/api/auth/logout/");
    EXPECT_EQ(sent.header("Authorization"), "Bearer a1");
    EXPECT_EQ(sent.body, R"({"refresh":"r1"})");
    EXPECT_FALSE(stored());
    // A completed sign-out is told twice, before and after; one whose removal fails is told just
    // the first time.
    EXPECT_EQ(signed_out, 2);

    EXPECT_EQ(harness.call("auth_logout").json, "null");  // nobody signed in: no request
    EXPECT_EQ(cloud.seen().size(), 1u);
}

TEST_F(SessionFixture, LogoutWithTheServiceUnreachable) {
    store_session(sample_session());
    int port = 0;
    {
        // Lives just long enough to yield a port number. After the block nothing of this test
        // listens there, so the sign-out request cannot be delivered.
        FakeCloud gone;
        port = gone.port();
    }
    EXPECT_FALSE(tsn::auth::logout(app(), "http://127.0.0.1:" + std::to_string(port) + "/api"));
    EXPECT_FALSE(stored());
}

TEST_F(SessionFixture, LogoutWaitsForARunningRefresh) {
    store_session(sample_session());
    // Delays the refresh alone, so that the sign-out is issued while it is still running.
    cloud.answer([](const SeenRequest& r) {
        if (r.path == "/api/auth/refresh/") std::this_thread::sleep_for(200ms);
        return FakeAnswer{200, kPair};
    });
    auto refresh = std::async(std::launch::async, [&] { return source().refresh_after_rejection("a1"); });
    while (cloud.count("/api/auth/refresh/") == 0) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(tsn::auth::logout(app(), cloud.api_base()));
    EXPECT_EQ(*refresh.get(), "a2");
    // A sign-out that had not waited would have sent a1, the token stored when it was called.
    EXPECT_EQ(cloud.seen().back().header("Authorization"), "Bearer a2");
}

// ---- sign-in ----

// A browser that takes the start address (for its redirect and cookie) and comes back to the
// callback with `query`, in which "{state}" stands for the state the service handed out, in up to
// `tries` tries. `meanwhile` runs first, on its thread.
struct SignIn : SessionFixture {
    // Separate from command_port, which belongs to the sign-in command.
    std::uint16_t port = auth_test::free_port();
    // The code is percent-encoded on purpose: the%2Bcode has to reach the exchange as the+code.
    std::string query = "code=the%2Bcode&state={state}";
    std::string state = "st-123";
    std::vector<std::string> opened;
    std::function<void(std::uint16_t port)> meanwhile;
    int tries = 200;
    std::chrono::milliseconds callback_timeout = 5s;
    // Started by the opener in options(). It must be joined before another sign-in with that
    // opener, since assigning to a joinable std::thread ends the program.
    std::thread browser;

    // Covers tests that do not join themselves; destroying a joinable thread would end the
    // program. This runs before the base fixture is torn down.
    ~SignIn() override {
        if (browser.joinable()) browser.join();
    }

    tsn::auth::LoginOptions options() {
        tsn::auth::LoginOptions o;
        o.api_base = cloud.api_base();
        o.callback_port = port;
        o.callback_timeout = callback_timeout;
        o.open_url = [this](const std::string& url) -> tsn::auth::Error {
            opened.push_back(url);
            const std::string q = std::regex_replace(query, std::regex("\\{state\\}"), state);
            // Keeps the path alone, as the client below already has host and port. A URL without
            // /start/ would make substr throw.
            const std::string start = url.substr(url.find("/start/"));
            // Takes copies of the members, so the thread does not read the fixture while the test
            // goes on.
            browser = std::thread([port = port, q, start, meanwhile = meanwhile, tries = tries] {
                if (meanwhile) meanwhile(port);
                httplib::Client client("127.0.0.1", port);
                // The client does not follow redirects by default, so the provider's address is
                // never contacted. Any other answer ends the thread, and the sign-in then runs
                // into its timeout.
                const auto redirect = client.Get(start);
                if (!redirect || redirect->status != 302) return;
                const std::string set = redirect->get_header_value("Set-Cookie");
                // A browser sends back name=value without the attributes, so everything from the
                // first semicolon on is cut off.
                const httplib::Headers cookie{{"Cookie", set.substr(0, set.find(';'))}};
                for (int i = 0; i < tries; ++i) {
                    // Any answer ends the loop, whatever its status; just a request that got none
                    // is tried again, after 10 ms.
                    if (client.Get("/callback?" + q, cookie)) return;
                    std::this_thread::sleep_for(10ms);
                }
            });
            return std::nullopt;
        };
        return o;
    }
    void service(FakeAnswer address, FakeAnswer exchange) {
        // Captures both answers by value, because the service uses them after this call has
        // returned. Requests for the address end in /url/; everything else is taken as the
        // exchange.
        cloud.answer([=](const SeenRequest& r) { return r.path.ends_with("/url/") ? address : exchange; });
    }
    FakeAnswer address_ok() const {
        // Carries an unknown field, which the sign-in has to ignore.
        return {200, R"({"auth_url":"https://id.example/auth?x=1","state":")" + state + R"(","extra":true})"};
    }
    // Gives the same user as sample_session, so a stored result can be compared with
    // sample_session(7, "a9", "r9").
    static FakeAnswer exchange_ok() {
        return {200, R"({"access":"a9","refresh":"r9","created":false,"user":{"id":7,"email":"ada@example.com",)"
                     R"("first_name":"Ada","last_name":"L","avatar_url":"https://img/a.png","joined":"2020"}})"};
    }
    tsn::auth::Result<AuthSession> login(const std::string& provider = "google") {
        // Options are built anew for each call, so changes to query, tries or callback_timeout
        // made before it take effect.
        return tsn::auth::login(app(), provider, options());
    }
};

TEST_F(SignIn, StoresTheSessionFromTheExchange) {
    service(address_ok(), exchange_ok());
    auto session = login("discord");
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(*session, sample_session(7, "a9", "r9"));
    EXPECT_EQ(*stored(), *session);
    // The browser is handed the listener's one-time start address, which leads on to the provider.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(std::regex_match(opened[0], std::regex("http://localhost:" + std::to_string(port) + "/start/[0-9a-f]{32}")))
        << opened[0];

    const auto seen = cloud.seen();
    ASSERT_EQ(seen.size(), 2u);
    const std::string redirect = "http://localhost:" + std::to_string(port) + "/callback";
    EXPECT_EQ(seen[0].method, "GET");
    // The redirect address travels as a query value, so its colons and slashes are encoded; in the
    // exchange body below it appears plain.
    EXPECT_EQ(seen[0].target, "/api/auth/discord/url/?redirect_uri=http%3A%2F%2Flocalhost%3A" + std::to_string(port) +
                                  "%2Fcallback");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].path, "/api/auth/discord/callback/");
    EXPECT_EQ(seen[1].body, R"({"code":"the+code","redirect_uri":")" + redirect + R"("})");
    EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
}

TEST_F(SignIn, FailuresBeforeTheBrowser) {
    // Provider names are case-sensitive, and an unknown one is turned down before any request.
    EXPECT_EQ(login("Google").error(), "Unsupported provider: Google");
    EXPECT_TRUE(cloud.seen().empty());

    service({500, "{}"}, exchange_ok());
    EXPECT_EQ(login().error(), "Backend returned error: 500 Internal Server Error");
    // Valid JSON without the state. Without it no callback could be matched, so the sign-in stops
    // here.
    service({200, R"({"auth_url":"https://id.example"})"}, exchange_ok());
    EXPECT_EQ(login().error().rfind("Failed to parse OAuth URL response: ", 0), 0u);
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(stored());
}

// Requests without the state the service handed out, whoever sends them, neither end nor
// take the sign-in: the browser's callback that follows them completes it.
TEST_F(SignIn, StrayRequestsLeaveTheCallbackToTheBrowser) {
    service(address_ok(), exchange_ok());
    std::vector<std::string> answers;
    meanwhile = [&answers](std::uint16_t port) {
        httplib::Client stray("127.0.0.1", port);
        // An unknown path gets 404. The callbacks with a missing or different state get 400, and
        // that includes the refusal, which would otherwise let a stranger cancel the sign-in.
        for (const char* target : {"/", "/callback?code=x", "/callback?code=x&state=st-124", "/callback?error=access_denied"}) {
            auto answer = stray.Get(target);
            for (int i = 0; i < 200 && !answer; ++i) {
                std::this_thread::sleep_for(10ms);
                answer = stray.Get(target);
            }
            answers.push_back(std::string(target) + " " + (answer ? std::to_string(answer->status) : "none"));
        }
    };
    auto session = login();
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(*stored(), sample_session(7, "a9", "r9"));
    EXPECT_EQ(cloud.seen().back().body,
              R"({"code":"the+code","redirect_uri":"http://localhost:)" + std::to_string(port) + R"(/callback"})");
    // The thread fills answers, so it has to be finished before they are compared.
    browser.join();
    EXPECT_EQ(answers, (std::vector<std::string>{"/ 404", "/callback?code=x 400", "/callback?code=x&state=st-124 400",
                                                 "/callback?error=access_denied 400"}));
}

// Many idle connections to the port, more than the listener holds, do not keep the browser out:
// its first try goes through.
TEST_F(SignIn, IdleConnectionsDoNotKeepTheBrowserOut) {
    // Both ends of each connection are in this process: 1,100 connections take about 2,200
    // descriptors, more than a common limit of 1,024.
    ASSERT_TRUE(auth_test::allow_descriptors(4096));
    service(address_ok(), exchange_ok());
    // With retries a callback that was turned away at first could still pass; a single try makes
    // that visible.
    tries = 1;
    callback_timeout = 60s;  // a busy machine makes the 1,100 connections slowly
    std::vector<int> idle;
    meanwhile = [&idle](std::uint16_t port) {
        // connect_to waits for the listener to appear. Nothing is sent on these connections, and
        // they stay open until the end of the test.
        for (int i = 0; i < 1100; ++i)
            if (const int fd = auth_test::connect_to(port); fd >= 0) idle.push_back(fd);
    };
    auto session = login();
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(*stored(), sample_session(7, "a9", "r9"));
    browser.join();
    // Shows that the load was really there; fewer connections would make the success above mean
    // less.
    EXPECT_EQ(idle.size(), 1100u);
    for (int fd : idle) ::close(fd);
}

TEST_F(SignIn, AWrongStateAloneEndsInTheTimeout) {
    service(address_ok(), exchange_ok());
    // Differs from the issued st-123 in the last digit. The browser gets an answer and stops
    // trying, so nothing but the timeout can end the wait.
    query = "code=c&state=st-124";
    auto o = options();
    o.callback_timeout = 1s;
    EXPECT_EQ(tsn::auth::login(app(), "google", o).error(), "Authentication timed out");
    // The code that came with the wrong state was not passed on to the service.
    EXPECT_EQ(cloud.count("/api/auth/google/callback/"), 0u);
    EXPECT_FALSE(stored());
}

TEST_F(SignIn, TheProviderRefuses) {
    service(address_ok(), exchange_ok());
    // With the right state a refusal does end the sign-in, and the provider's error text becomes
    // the result.
    query = "error=access_denied&state={state}";
    EXPECT_EQ(login().error(), "access_denied");
    EXPECT_FALSE(stored());
}

TEST_F(SignIn, ExchangeFailures) {
    // A refused exchange passes the service's body on unchanged, even when it is empty. The last
    // case is a 200 whose user lacks avatar_url, so it fails in parsing, with the parser's detail
    // after the prefix.
    const std::pair<FakeAnswer, std::string> cases[] = {
        {{400, R"({"detail":"bad code"})"}, R"(Authentication failed: {"detail":"bad code"})"},
        {{400, ""}, "Authentication failed: "},
        {{200, R"({"access":"a","refresh":"r","created":true,"user":{"id":7,"email":"e","first_name":"",)"
               R"("last_name":""}})"},
         "Failed to parse callback response: "},
    };
    // Each on the port of the one before: a failed sign-in frees it at once.
    for (const auto& [exchange, text] : cases) {
        service(address_ok(), exchange);
        const auto error = login().error();
        // The next round assigns a new thread to browser, which needs this one joined.
        if (browser.joinable()) browser.join();
        EXPECT_EQ(error.rfind(text, 0), 0u) << error;
        EXPECT_FALSE(stored());
    }
    // A good exchange on the same port shows that the last failure left the listener's address
    // free.
    service(address_ok(), exchange_ok());
    ASSERT_TRUE(login());
}

TEST_F(SignIn, BrowserTimeoutAndStoreFailures) {
    service(address_ok(), exchange_ok());
    auto quiet = options();
    quiet.callback_timeout = 300ms;
    // The opener's own text is kept behind a fixed prefix.
    quiet.open_url = [](const std::string&) -> tsn::auth::Error { return std::string("no browser here"); };
    EXPECT_EQ(tsn::auth::login(app(), "google", quiet).error(), "Failed to open browser: no browser here");

    // This opener reports success but nobody visits the start address, so the wait runs its full
    // 300 ms.
    quiet.open_url = [](const std::string&) -> tsn::auth::Error { return std::nullopt; };
    EXPECT_EQ(tsn::auth::login(app(), "google", quiet).error(), "Authentication timed out");

    // Everything up to the exchange works here and saving fails: the sign-in must report the
    // store's text and not a success.
    store->set_error = "Failed to save auth store: disk full";
    EXPECT_EQ(login().error(), "Failed to save auth store: disk full");
    store->set_error.reset();
    EXPECT_FALSE(stored());
}

// The log tells each step with the user's e-mail, never a token.
TEST_F(SignIn, TokensNeverReachTheLog) {
    auto& log = host_test::LogCapture::instance();
    // Drops what earlier tests logged, so that the take below returns this test's records alone.
    log.take(tsn::auth::kAuthTarget);
    cloud.answer([&](const SeenRequest& r) -> FakeAnswer {
        if (r.path.ends_with("/url/")) return address_ok();
        // Each token the service hands out contains SECRET, so a single search finds any of them
        // in a message or field.
        if (r.path == "/api/auth/refresh/") return {200, R"({"access":"acc-SECRET-2","refresh":"ref-SECRET-2"})"};
        if (r.path == "/api/auth/logout/") return {500, ""};
        return {200, R"({"access":"acc-SECRET-1","refresh":"ref-SECRET-1","created":true,"user":{"id":7,)"
                     R"("email":"ada@example.com","first_name":"Ada","last_name":"L","avatar_url":""}})"};
    });
    ASSERT_TRUE(login());
    ASSERT_TRUE(harness.call("auth_refresh_token").ok);
    ASSERT_TRUE(harness.call("auth_logout").ok);

    std::vector<std::string> lines;
    for (const auto& record : log.take(tsn::auth::kAuthTarget)) {
        std::string line = record.message;
        // Fields are searched along with the message. Dumping a string value adds the quotes seen
        // in the expected lines.
        for (const auto& field : record.fields) line += " " + field.name + "=" + field.value.dump();
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
        lines.push_back(line);
    }
    // The full comparison fixes order and number as well. The sign-out line appears although the
    // service answered 500.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"(Starting OAuth login flow provider="google")",
                         "Browser opened for OAuth authorization",
                         "OAuth callback received, exchanging code",
                         R"(OAuth login successful user_email="ada@example.com")",
                         "Access token refreshed successfully",
                         R"(User logged out user_email="ada@example.com")",
                     }));
}

}  // namespace

namespace {

// The command, on a port of its own, with a URL opener program that plays the browser.
TEST_F(SessionFixture, LoginCommandTellsTheSyncSide) {
    ::setenv("TSN_URL_OPENER", TSN_SIGNIN_PEER, 1);
    // Can be built ahead because the fixture chose the command's port itself.
    const std::string redirect = "http://localhost:" + std::to_string(command_port) + "/callback";
    // The fake service plays the provider too: the address it gives points back to its own
    // /provider, which redirects to the callback with code c1 and the same state s1.
    cloud.answer([this, redirect](const SeenRequest& r) {
        if (r.path.ends_with("/url/"))
            return FakeAnswer{200, R"({"auth_url":")" + cloud.base() + R"(/provider","state":"s1"})"};
        if (r.path == "/provider") return FakeAnswer{302, "", "text/plain", redirect + "?code=c1&state=s1"};
        return FakeAnswer{200, R"({"access":"a9","refresh":"r9","created":true,"user":{"id":7,"email":"ada@example.com",)"
                               R"("first_name":"Ada","last_name":"L","avatar_url":"https://img/a.png"}})"};
    });
    EXPECT_EQ(harness.error_of("auth_login", R"({"provider":"Google"})"), "Unsupported provider: Google");
    // A provider refused at the start must not look like a sign-in to the sync side.
    EXPECT_EQ(signed_in, 0);

    const auto reply = harness.call("auth_login", R"({"provider":"google"})");
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(reply.json,
              R"({"id":7,"email":"ada@example.com","first_name":"Ada","last_name":"L","avatar_url":"https://img/a.png"})");
    EXPECT_EQ(signed_in, 1);
    // The tokens go to the store, while the reply above holds just the user.
    EXPECT_EQ(stored()->access_token, "a9");
    EXPECT_EQ(cloud.seen().back().body, R"({"code":"c1","redirect_uri":")" + redirect + R"("})");
}

}  // namespace
