/*
 * Checks the sign-in callback from its text parsing up to a real listener on the loopback
 * addresses. Most server tests share one route: listen_on starts the listener and gives it the
 * expected state, start_visit fetches the start address and keeps its cookie, and
 * browser_completes brings state and cookie back and reads the listener's result. The order
 * matters, because a callback is refused until the state is set and the start address has been
 * visited. The remaining tests press on that route with stray requests, idle connections,
 * exhausted descriptors, timeouts and occupied ports.
 */
#include "application/auth/auth.hpp"
#include "auth/ports.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using tsn::auth::CallbackResult;
using tsn::auth::CallbackSuccess;
using tsn::auth::percent_decode_bytes;
using tsn::auth::read_callback_target;
using namespace std::chrono_literals;

// A broken escape keeps its percent sign and loses up to two characters after it: "%zz1" gives
// "%1", "end%4" gives "end%", and "100%" has nothing to lose. A plus becomes a space, and a byte
// that is not valid UTF-8, such as %ff, becomes the three bytes of U+FFFD.
TEST(PercentDecode, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"%41%62", "Ab"},     {"a%2Fb+c", "a/b c"}, {"end%4", "end%"},   {"%zz1", "%1"},
        {"%C3%A9", "\xC3\xA9"}, {"100%", "100%"},    {"", ""},             {"%ff", "\xEF\xBF\xBD"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode_bytes(in), out) << in;
}

// Flattens either alternative into one string so that tables can compare whole results; the
// brackets keep empty values visible.
std::string outcome(const CallbackResult& r) {
    if (auto* ok = std::get_if<CallbackSuccess>(&r)) return "ok code=[" + ok->code + "] state=[" + ok->state + "]";
    return "fail " + std::get<std::string>(r);
}

// Pins the precedence rules: the last of two equal parameters wins, code with state outranks an
// error, and error_description outranks error. An empty value counts as present, but a name
// without an equals sign does not.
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

// The byte and newline counts tie the test to the exact page, so an edit that changes its length
// must update them too.
TEST(CallbackPage, IsTheFixedPage) {
    const auto page = tsn::auth::callback_page();
    EXPECT_EQ(page.size(), 586u);
    EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 17);
    EXPECT_NE(page.find("<h1>Sign in successful</h1>"), std::string_view::npos);
}

// Where the start address must redirect. start_visit compares the whole string, so the query has
// to arrive unaltered.
constexpr const char* kProvider = "https://id.example/auth?x=1&state=s1";

// A listener that waits for the state "s1".
tsn::auth::CallbackListener listen_on(std::uint16_t port, std::chrono::milliseconds timeout) {
    // The listener runs before it knows the state; until set() is called it answers even a
    // well-formed callback with 400.
    auto listener = tsn::auth::start_callback_server(timeout, port);
    listener.expected->set("s1", kProvider);
    return listener;
}

// The browser's visit to the start address: on to the provider, with the cookie it brings back
// ("name=value"); empty when refused.
std::string start_visit(const tsn::auth::CallbackListener& listener, std::uint16_t port) {
    httplib::Client browser("127.0.0.1", port);
    // The client does not follow redirects by default, so the 302 itself can be inspected and no
    // request goes to the provider.
    auto answer = browser.Get(listener.expected->start_path());
    if (!answer || answer->status != 302 || answer->get_header_value("Location") != kProvider) return {};
    const auto set = answer->get_header_value("Set-Cookie");
    // Lax matters here: the provider sends the browser back by a top-level navigation from another
    // site, on which a Strict cookie would be withheld. The path limits the cookie to the
    // callback, and it lasts 600 seconds.
    EXPECT_NE(set.find("; Path=/callback; Max-Age=600; HttpOnly; SameSite=Lax"), std::string::npos) << set;
    // Keeps the text before the first semicolon, since a Cookie request header carries the pair
    // without its attributes.
    return set.substr(0, set.find(';'));
}

// The browser that began the sign-in comes back to `target`, gets the page, and the listener's
// result is `expected`.
void browser_completes(tsn::auth::CallbackListener& listener, std::uint16_t port, const char* target,
                       const char* expected) {
    // The visit must come first, as it yields the cookie without which the callback is refused.
    const auto cookie = start_visit(listener, port);
    ASSERT_FALSE(cookie.empty());
    httplib::Client browser("127.0.0.1", port);
    // An unrelated cookie goes in front, so the listener has to search the header rather than
    // compare it whole.
    auto answer = browser.Get(target, {{"Cookie", "other=1; " + cookie}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(answer->body, tsn::auth::callback_page());
    // The result is delivered from the listener's side, so having the page in hand does not prove
    // it is ready yet; hence the bounded wait.
    ASSERT_EQ(listener.result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(outcome(listener.result.get()), expected);
}

TEST(CallbackServer, AnswersTheCallbackWithThePage) {
    const auto port = auth_test::free_port();
    auto listener = listen_on(port, 5s);
    ::close(auth_test::connect_to(port));
    // The connection just opened and closed without a request must not use up the wait. %2B
    // decodes to a literal plus, where a bare plus would have become a space.
    browser_completes(listener, port, "/callback?code=c%2B1&state=s1", "ok code=[c+1] state=[s1]");
}

// The first line of the answer to `request`, sent whole on a connection of its own.
std::string status_line_of(std::uint16_t port, const std::string& request) {
    const int fd = auth_test::connect_to(port);
    // Failure is returned as text, so the caller's comparison fails with a readable message.
    if (fd < 0) return "no connection";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[1024];
    // Reads until the listener closes the connection or an error occurs; the reply's length is not
    // parsed, so the loop relies on that close.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return reply.substr(0, reply.find("\r\n"));
}

// Whatever reaches the port without the expected state (a page's stray request, a forged or
// stale callback, junk) is refused, and the listener goes on waiting for the real callback.
TEST(CallbackServer, RefusesWhatDoesNotBringTheStateAndWaitsOn) {
    const auto port = auth_test::free_port();
    // Started without listen_on, to leave a moment in which no state is expected yet.
    auto listener = tsn::auth::start_callback_server(20s, port);
    const std::string early = "GET /callback?code=c&state=s1 HTTP/1.1\r\n\r\n";
    EXPECT_EQ(status_line_of(port, early), "HTTP/1.1 400 Bad Request") << "before the state is known";
    listener.expected->set("s1", kProvider);
    // Opened ahead of the strays and left silent, so it is pending while each of them is answered.
    const int idle = auth_test::connect_to(port);
    // A wrong path or method gets 404; the right path without exactly the expected state gets 400.
    // "s1x" rules out a prefix match, and in the doubled parameter the last value, "s2", is the
    // one that counts. The final entry has no method at all.
    const std::pair<const char*, const char*> strays[] = {
        {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /favicon.ico HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /callback/x?code=c&state=s1 HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"POST /callback?code=c&state=s1 HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /callback HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /callback?code=x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /callback?error=access_denied HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /callback?code=x&state=wrong HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /callback?code=x&state=s1x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /callback?code=x&state= HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /callback?code=x&state=s1&state=s2 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"/callback?code=junk&state=s1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& [request, status] : strays) EXPECT_EQ(status_line_of(port, request), status) << request;
    EXPECT_EQ(listener.result.wait_for(0s), std::future_status::timeout);

    // An idle connection is closed once its time to send a request is up, and the wait goes on.
    ASSERT_GE(idle, 0);
    // Bounds the wait for the close: if the listener kept the connection open, recv would return
    // -1 after ten seconds, while 0 means the other end closed it.
    timeval patience{10, 0};
    ::setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    char byte;
    EXPECT_EQ(::recv(idle, &byte, 1, 0), 0);
    ::close(idle);
    EXPECT_EQ(listener.result.wait_for(0s), std::future_status::timeout);

    // "s%31" decodes to "s1", so the state is compared after decoding, and the parameters may come
    // in either order.
    browser_completes(listener, port, "/callback?state=s%31&code=c2", "ok code=[c2] state=[s1]");
}

// The start address works once; the callback counts only with the state and the cookie that the
// start address gave the browser.
TEST(CallbackServer, TheCallbackMustComeFromTheBrowserThatBegan) {
    const auto port = auth_test::free_port();
    auto listener = listen_on(port, 20s);
    const std::string start = listener.expected->start_path();
    EXPECT_EQ(listener.start_url(), "http://localhost:" + std::to_string(port) + start);
    // Differs from the real address in its last character only and always differs: a final "0"
    // becomes "1", anything else becomes "0".
    const std::string wrong_start = start.substr(0, start.size() - 1) + (start.back() == '0' ? "1" : "0");
    // A wrong guess must not spend the one visit either; start_visit below still has to succeed.
    EXPECT_EQ(status_line_of(port, "GET " + wrong_start + " HTTP/1.1\r\n\r\n"), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(status_line_of(port, "GET /callback?code=c&state=s1 HTTP/1.1\r\n\r\n"), "HTTP/1.1 400 Bad Request")
        << "before the start address was visited";
    const auto cookie = start_visit(listener, port);
    ASSERT_FALSE(cookie.empty());
    // The second visit is refused, so nobody else can obtain a cookie from an address already
    // used.
    EXPECT_EQ(status_line_of(port, "GET " + start + " HTTP/1.1\r\n\r\n"), "HTTP/1.1 400 Bad Request") << "twice";
    const std::string wrong_cookie = cookie.substr(0, cookie.size() - 1) + (cookie.back() == '0' ? "1" : "0");
    // In turn: no cookie, a wrong value of the right length, a longer name, a longer value, and
    // the right pair under another header. Each would slip through a comparison looser than exact
    // name and value.
    for (const std::string& header : {std::string(), "Cookie: " + wrong_cookie + "\r\n", "Cookie: x" + cookie + "\r\n",
                                      "Cookie: " + cookie + "0\r\n", "X-Cookie: " + cookie + "\r\n"})
        EXPECT_EQ(status_line_of(port, "GET /callback?code=c&state=s1 HTTP/1.1\r\n" + header + "\r\n"),
                  "HTTP/1.1 400 Bad Request")
            << header;
    EXPECT_EQ(listener.result.wait_for(0s), std::future_status::timeout);
    // The same cookie in an untidy but acceptable form: lower-case header name, extra spaces, and
    // a preceding pair with no space after its semicolon.
    EXPECT_EQ(status_line_of(port, "GET /callback?code=c&state=s1 HTTP/1.1\r\ncookie:  a=b;" + cookie + " \r\n\r\n"),
              "HTTP/1.1 200 OK");
    ASSERT_EQ(listener.result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(outcome(listener.result.get()), "ok code=[c] state=[s1]");
}

// With the state, the provider's refusal ends the sign-in with its text.
TEST(CallbackServer, TakesTheProvidersRefusalWithTheState) {
    const auto port = auth_test::free_port();
    auto listener = listen_on(port, 5s);
    const auto cookie = start_visit(listener, port);
    // The same error without the state is refused with 400 in the stray-request test. Here state
    // and cookie are both present, so it is final, and without a description the error code
    // becomes the text.
    EXPECT_EQ(status_line_of(port, "GET /callback?error=access_denied&state=s1 HTTP/1.1\r\nCookie: " + cookie +
                                       "\r\n\r\n"),
              "HTTP/1.1 200 OK");
    ASSERT_EQ(listener.result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(outcome(listener.result.get()), "fail access_denied");
}

// Idle connections, and one that sends half a request and stops, neither delay nor take the
// browser's callback; each is closed by the time the listener is gone.
TEST(CallbackServer, IdleAndSlowConnectionsDoNotHoldUpTheBrowser) {
    const auto port = auth_test::free_port();
    auto listener = listen_on(port, 20s);
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(auth_test::connect_to(port));
        ASSERT_GE(idle.back(), 0);
    }
    // The blank line that ends the headers is left out, so this request never becomes complete
    // even though its state is right.
    const std::string half = "GET /callback?code=slow&state=s1 HTTP/1.1\r\nHost: localhost\r\n";
    ASSERT_EQ(::send(idle.back(), half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));

    browser_completes(listener, port, "/callback?code=c1&state=s1", "ok code=[c1] state=[s1]");
    char byte;
    for (int fd : idle) {
        // Zero is an orderly close by the listener; a connection that was reset would give -1
        // instead.
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
        ::close(fd);
    }
}

// The CPU time of this process; the listener is the only thread that runs meanwhile.
std::chrono::nanoseconds process_cpu() {
    // This clock adds up the CPU time of all threads, so a listener spinning in its own thread
    // shows even while the test thread sleeps.
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// At the descriptor limit connections wait in the backlog while the listener rests, instead of
// trying to accept them over and over; once descriptors are free the callback goes through.
TEST(CallbackServer, AtTheDescriptorLimitItWaitsWithoutSpinning) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Only the soft limit is lowered. The hard limit is kept, because an unprivileged process
    // could not raise it again when restoring.
    rlimit low = saved;
    // At most 1024, so that filling the table stays quick, and never above the hard limit, which
    // setrlimit would reject.
    low.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const auto port = auth_test::free_port();
    // Started while descriptors are still available, as its own sockets need some.
    auto listener = listen_on(port, 30s);
    ::close(auth_test::connect_to(port));

    std::vector<int> filler;
    // Opens until the table is full; the errno check after it confirms that the process limit, not
    // some other error, ended the loop.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    // Room for a few connections on this side only.
    std::vector<int> waiting;
    // Each pass frees one descriptor and spends it on a client socket, so the table is full again
    // afterwards and the listener, in the same process, has none left to accept with.
    for (int i = 0; i < 8; ++i) {
        ::close(filler.back());
        filler.pop_back();
        // Non-blocking, so connect returns at once; the kernel can finish the handshake and queue
        // the connection without an accept.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        waiting.push_back(fd);
    }
    const auto cpu = process_cpu();
    const auto wall = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    // CPU seconds per second of wall time. Over the two-second sleep the 0.05 limit allows about
    // 0.1 s of CPU, where a busy accept loop would come near 1.0.
    const double share = std::chrono::duration<double>(process_cpu() - cpu) /
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - wall);
    // Descriptors and limit are restored before the browser runs, since both ends of its
    // connections need descriptors from this process.
    for (int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_LT(share, 0.05) << "of a core while out of descriptors";
    std::printf("listener at the descriptor limit: %.2f %% of a core\n", share * 100);

    EXPECT_EQ(listener.result.wait_for(0s), std::future_status::timeout);
    // The eight silent connections are still open and came first, so the callback has to get past
    // them as well.
    browser_completes(listener, port, "/callback?code=c3&state=s1", "ok code=[c3] state=[s1]");
    for (int fd : waiting) ::close(fd);
}

TEST(CallbackServer, TimesOutAndFreesThePort) {
    const auto port = auth_test::free_port();
    auto listener = listen_on(port, 150ms);
    ASSERT_EQ(listener.result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(outcome(listener.result.get()), "fail Authentication timed out");
    // Stopping after the timeout must be harmless, and the bind that follows shows the port was
    // given up.
    listener.stop();
    httplib::Server again;
    EXPECT_TRUE(again.bind_to_port("127.0.0.1", port));
}

// Stopped, or gone, the listener frees both addresses at once.
TEST(CallbackServer, StoppingFreesThePortAtOnce) {
    const auto port = auth_test::free_port();
    {
        // The long timeout ensures that the port is freed by stop() and not by the wait running
        // out.
        auto first = listen_on(port, 60s);
        ASSERT_TRUE(first.listening());
        first.stop();
        // `first` is still in scope, so this start succeeds only if stop() itself released the
        // port. `second` is not stopped; leaving the block must free its port for the binds below.
        auto second = listen_on(port, 60s);
        EXPECT_TRUE(second.listening());
    }
    for (const char* host : {"127.0.0.1", "::1"}) {
        httplib::Server again;
        EXPECT_TRUE(again.bind_to_port(host, port)) << host;
    }
}

// Either address held by another listener: the failure is there when the start returns.
TEST(CallbackServer, AnAddressInUseFailsAtOnce) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        httplib::Server holder;
        // Only one address family is occupied while the listener wants both, so a single failed
        // bind has to fail the whole start.
        const int port = holder.bind_to_any_port(host);
        ASSERT_GT(port, 0) << host;
        auto listener = listen_on(static_cast<std::uint16_t>(port), 10s);
        EXPECT_FALSE(listener.listening());
        // With a zero wait, a failure reported later from another thread would not pass.
        ASSERT_EQ(listener.result.wait_for(0s), std::future_status::ready);
        const auto text = outcome(listener.result.get());
        // rfind from position 0 is a prefix test, so further detail may follow the error text.
        EXPECT_EQ(text.rfind("fail Failed to start callback server: Address already in use", 0), 0u) << text;
    }
}

// The owner of a loopback connection's other end: this process's user, for both addresses.
TEST(CallbackServer, TellsTheOwnerOfAConnection) {
    for (bool v6 : {false, true}) {
        const int server = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed storage large enough for either family. Port 0 lets the system choose, and
        // getsockname later writes the chosen port into the same variable for connect to use.
        sockaddr_storage addr{};
        socklen_t len;
        if (v6) {
            auto& a = reinterpret_cast<sockaddr_in6&>(addr);
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            len = sizeof a;
        } else {
            auto& a = reinterpret_cast<sockaddr_in&>(addr);
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof a;
        }
        ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), len), 0);
        ASSERT_EQ(::listen(server, 4), 0);
        ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
        const int client = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The kernel completes the handshake in the listen queue, so one thread can connect first
        // and accept afterwards.
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), len), 0);
        sockaddr_storage peer{}, local{};
        socklen_t plen = sizeof peer, llen = sizeof local;
        const int accepted = ::accept(server, reinterpret_cast<sockaddr*>(&peer), &plen);
        ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &llen);
        // The addresses are given as the accepting side sees them: `peer` is the client's end,
        // whose owner is wanted, and `local` is the server's.
        EXPECT_EQ(tsn::auth::loopback_peer_uid(peer, local), ::getuid()) << v6;
        ::close(client);  // closed by its owner: it names nobody
        EXPECT_EQ(tsn::auth::loopback_peer_uid(peer, local), std::nullopt) << v6;
        ::close(accepted);
        ::close(server);
    }
}

}  // namespace
