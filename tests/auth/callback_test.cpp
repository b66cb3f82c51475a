#include "application/auth.hpp"
#include "auth/ports.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>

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
