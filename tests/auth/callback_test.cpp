#include "application/auth.hpp"
#include "auth/ports.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using tsn::auth::CallbackResult;
using tsn::auth::CallbackSuccess;
using tsn::auth::percent_decode_bytes;
using tsn::auth::read_callback_target;
using namespace std::chrono_literals;

TEST(PercentDecode, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"%41%62", "Ab"},     {"a%2Fb+c", "a/b c"}, {"end%4", "end%"},   {"%zz1", "%1"},
        {"%C3%A9", "\xC3\xA9"}, {"100%", "100%"},    {"", ""},             {"%ff", "\xEF\xBF\xBD"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode_bytes(in), out) << in;
}

std::string outcome(const CallbackResult& r) {
    if (auto* ok = std::get_if<CallbackSuccess>(&r)) return "ok code=[" + ok->code + "] state=[" + ok->state + "]";
    return "fail " + std::get<std::string>(r);
}

TEST(CallbackTarget, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"/callback?code=abc&state=xyz", "ok code=[abc] state=[xyz]"},
        {"/callback?state=xyz&code=a%2Fb+c", "ok code=[a/b c] state=[xyz]"},
        {"/callback?code=a&code=b&state=s", "ok code=[b] state=[s]"},
        {"/callback?code=&state=", "ok code=[] state=[]"},
        {"/callback?code=a&state=s&error=x", "ok code=[a] state=[s]"},
        {"/callback?code&state=s", "fail Missing code or state parameter"},
        {"/callback?code=a?b&state=s", "fail Missing code or state parameter"},
        {"/callback?", "fail Missing code or state parameter"},
        {"/favicon.ico", "fail No query parameters in callback"},
        {"/callback?error=access_denied&error_description=The+user+said+no", "fail The user said no"},
        {"/callback?error=access_denied", "fail access_denied"},
    };
    for (const auto& [target, expected] : cases) EXPECT_EQ(outcome(read_callback_target(target)), expected) << target;
}

TEST(CallbackPage, IsTheFixedPage) {
    const auto page = tsn::auth::callback_page();
    EXPECT_EQ(page.size(), 586u);
    EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 17);
    EXPECT_NE(page.find("<h1>Sign in successful</h1>"), std::string_view::npos);
}

TEST(CallbackServer, AnswersTheFirstRequestWithThePage) {
    const auto port = auth_test::free_port();
    auto result = tsn::auth::start_callback_server(5s, port);
    httplib::Client browser("127.0.0.1", port);
    auto answer = browser.Get("/callback?code=c%2B1&state=s1");
    for (int i = 0; i < 200 && !answer; ++i) {
        std::this_thread::sleep_for(10ms);
        answer = browser.Get("/callback?code=c%2B1&state=s1");
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(answer->body, tsn::auth::callback_page());
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(outcome(result.get()), "ok code=[c+1] state=[s1]");
}

// A connection to the listener, once it accepts; -1 if it never did.
int connect_to(std::uint16_t port) {
    for (int i = 0; i < 500; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

// Idle connections, and one that sends half a request and stops, neither delay nor take the
// browser's callback; each is closed once its time is up.
TEST(CallbackServer, IdleAndSlowConnectionsDoNotHoldUpTheBrowser) {
    const auto port = auth_test::free_port();
    auto result = tsn::auth::start_callback_server(20s, port);
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(connect_to(port));
        ASSERT_GE(idle.back(), 0);
    }
    const std::string half = "GET /callback?code=slow&state=slow HTTP/1.1\r\nHost: localhost\r\n";
    ASSERT_EQ(::send(idle.front(), half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));

    const auto before = std::chrono::steady_clock::now();
    httplib::Client browser("127.0.0.1", port);
    auto answer = browser.Get("/callback?code=c1&state=s1");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, tsn::auth::callback_page());
    ASSERT_EQ(result.wait_for(1s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(outcome(result.get()), "ok code=[c1] state=[s1]");
    // The listener is gone and has closed them all.
    char byte;
    for (int fd : idle) {
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
        ::close(fd);
    }
}

// A request that is not HTTP gets a 400 and does not end the sign-in.
TEST(CallbackServer, AMalformedRequestIsRefusedAndNotTaken) {
    const auto port = auth_test::free_port();
    auto result = tsn::auth::start_callback_server(10s, port);
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    const std::string junk = "/callback?code=junk&state=junk\r\n\r\n";
    ASSERT_EQ(::send(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
    std::string reply(64, '\0');
    const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
    ::close(fd);
    EXPECT_EQ(reply.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0).rfind("HTTP/1.1 400 ", 0), 0u) << reply;
    EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);
    httplib::Client browser("127.0.0.1", port);
    ASSERT_TRUE(browser.Get("/callback?code=c2&state=s2"));
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(outcome(result.get()), "ok code=[c2] state=[s2]");
}

TEST(CallbackServer, TimesOutAndFreesThePort) {
    const auto port = auth_test::free_port();
    auto result = tsn::auth::start_callback_server(150ms, port);
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(outcome(result.get()), "fail Authentication timed out");
    httplib::Server again;
    EXPECT_TRUE(again.bind_to_port("127.0.0.1", port));
}

TEST(CallbackServer, APortInUseFailsAtOnce) {
    httplib::Server holder;
    const int port = holder.bind_to_any_port("127.0.0.1");
    auto result = tsn::auth::start_callback_server(10s, static_cast<std::uint16_t>(port));
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
    const auto text = outcome(result.get());
    EXPECT_EQ(text.rfind("fail Failed to start callback server: ", 0), 0u) << text;
}

}  // namespace
