/*
 * Checks which addresses count as public, how a fetch refuses or answers, and how bytes become
 * base64. The first tests call the address check and http_fetch directly and need no server. The
 * fixture then makes a certificate, starts an HTTPS server on a loopback port and hands http_fetch
 * a policy that trusts that certificate and admits that address. http_fetch returns a variant, a
 * FetchResponse on success or an error string, so tests look at which one it holds before reading
 * it.
 */
#include "platform/desktop/http_fetch.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace tsn::desktop {
namespace {

namespace fs = std::filesystem;

// The text must be a numeric address, since inet_pton looks up no names. Port and padding stay
// zero.
sockaddr_in v4(const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

sockaddr_in6 v6(const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

TEST(PublicAddress, RefusesLoopbackPrivateAndLinkLocal) {
    struct Case {
        const char* ip;
        bool allowed;
    } cases[] = {
        {"93.184.216.34", true}, {"8.8.8.8", true},        {"127.0.0.1", false},    {"127.5.5.5", false},
        {"10.1.2.3", false},     {"172.16.0.1", false},    {"172.31.255.255", false}, {"172.32.0.1", true},
        {"192.168.1.1", false},  {"169.254.169.254", false}, {"100.64.0.1", false},  {"0.0.0.0", false},
        {"224.0.0.1", false},    {"255.255.255.255", false}, {"2001:4860:4860::8888", true}, {"::1", false},
        {"::", false},           {"fe80::1", false},       {"fd00::1", false},      {"ff02::1", false},
        {"::ffff:127.0.0.1", false}, {"::ffff:8.8.8.8", true}, {"64:ff9b::10.0.0.1", false},
    };
    for (const auto& c : cases) {
        bool got;
        // A colon occurs in every IPv6 literal and in no IPv4 one, so it picks the socket
        // structure to build.
        if (std::string_view(c.ip).find(':') != std::string_view::npos) {
            auto a = v6(c.ip);
            got = is_public_address(reinterpret_cast<sockaddr*>(&a));
        } else {
            auto a = v4(c.ip);
            got = is_public_address(reinterpret_cast<sockaddr*>(&a));
        }
        EXPECT_EQ(got, c.allowed) << c.ip;
    }
}

TEST(HttpFetch, RefusesBeforeConnectingToAnythingButPublicHttps) {
    // None of these opens a connection: the refusal comes from the address checks.
    struct Case {
        const char* url;
        const char* error;
    } cases[] = {
        {"http://example.com/", "Only https addresses can be fetched: http://example.com/"},
        {"file:///etc/passwd", "Only https addresses can be fetched: file:///etc/passwd"},
        {"https://127.0.0.1/", "The address is not on the public internet: https://127.0.0.1/"},
        {"https://localhost:8443/x", "The address is not on the public internet: https://localhost:8443/x"},
        {"https://[::1]/", "The address is not on the public internet: https://[::1]/"},
        {"https://169.254.169.254/latest/meta-data", "The address is not on the public internet: https://169.254.169.254/latest/meta-data"},
        {"https://10.0.0.1/", "The address is not on the public internet: https://10.0.0.1/"},
        {"https://192.168.0.10/", "The address is not on the public internet: https://192.168.0.10/"},
        {"not a url", "Invalid address: not a url"},
    };
    for (const auto& c : cases) {
        // No policy is passed, so the default rules apply.
        auto r = http_fetch({c.url});
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.url;
        EXPECT_EQ(std::get<std::string>(r), c.error);
    }
}

TEST(Base64, EncodesWithPadding) {
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");
    // The length is explicit because the text holds a zero byte, where a plain C string would end.
    // The bytes ff 00 10 split into the six-bit values 63, 48, 0 and 16, which are the characters
    // / w A Q.
    EXPECT_EQ(base64_encode(std::string("\xff\x00\x10", 3)), "/wAQ");
}

// An HTTPS server on 127.0.0.1 with a certificate made for the test; the policy admits that
// address alone, so a redirect to another loopback address shows the per-hop check.
class LoopbackHttps : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/tsn-fetch.XXXXXX";
        dir = mkdtemp(tmpl);
        // The key has no passphrase, so the server can load it unattended. The address is also a
        // subject alternative name of type IP, because the tests connect by number and not by host
        // name.
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                          "subjectAltName=IP:127.0.0.1 -keyout " + (dir / "key.pem").string() + " -out " +
                          (dir / "cert.pem").string() + " >/dev/null 2>&1";
        // The skip leaves SetUp here, yet TearDown still runs, with no server and no thread.
        if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl could not make a certificate";
        server = std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
        server->Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
            // A status other than the usual 200 shows that the server's own value is passed on.
            res.status = 201;
            res.set_header("X-Test", "yes");
            // Echoing X-Ask puts a request header into the body, where a test can see whether it
            // survived the redirect.
            res.set_content("hi " + req.get_header_value("X-Ask"), "text/plain");
        });
        server->Get("/big", [](const httplib::Request&, httplib::Response& res) {
            // One byte over the limit; /exact below sends precisely the limit.
            res.set_content(std::string(10u * 1024 * 1024 + 1, 'x'), "application/octet-stream");
        });
        server->Get("/exact", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(10u * 1024 * 1024, 'x'), "application/octet-stream");
        });
        server->Get("/hop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
        server->Get("/away", [this](const httplib::Request&, httplib::Response& res) {
            // The port is read when a request comes, not here, where it is still 0.
            res.set_redirect("https://127.0.0.2:" + std::to_string(port) + "/hello");
        });
        // Binding comes before the thread starts, so the port is known to url() and the connection
        // is ready to be accepted.
        port = server->bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server->listen_after_bind(); });
        while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The certificate is self-signed, so it serves as its own authority.
        policy.ca_file = (dir / "cert.pem").string();
        policy.address_allowed = [](const sockaddr* a) {
            // The address is stored in network order; ntohl makes it comparable with 0x7F000001,
            // which is 127.0.0.1.
            return a->sa_family == AF_INET &&
                   ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) == 0x7F000001;
        };
    }
    void TearDown() override {
        // stop() makes the listening call return, without which join() would wait for ever.
        if (server) server->stop();
        if (thread.joinable()) thread.join();
        fs::remove_all(dir);
    }
    std::string url(const char* path) { return "https://127.0.0.1:" + std::to_string(port) + path; }

    fs::path dir;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
    FetchPolicy policy;
};

TEST_F(LoopbackHttps, AnswersStatusHeadersAndBodyFollowingRedirects) {
    FetchRequest req{url("/hop")};
    req.headers = {{"X-Ask", "there"}};
    auto r = http_fetch(req, policy);
    // The error text is read only when the assertion fails, and then the variant does hold a
    // string.
    ASSERT_TRUE(std::holds_alternative<FetchResponse>(r)) << std::get<std::string>(r);
    const auto& res = std::get<FetchResponse>(r);
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.body, "hi there");
    // The answer carries the address of the last hop, not the one asked for.
    EXPECT_EQ(res.url, url("/hello"));
    bool header = false;
    for (const auto& [k, v] : res.headers) header |= (k == "X-Test" && v == "yes");
    EXPECT_TRUE(header);
}

TEST_F(LoopbackHttps, CapsBodiesAtTenMebibytes) {
    auto exact = http_fetch({url("/exact")}, policy);
    ASSERT_TRUE(std::holds_alternative<FetchResponse>(exact));
    EXPECT_EQ(std::get<FetchResponse>(exact).body.size(), 10u * 1024 * 1024);
    auto big = http_fetch({url("/big")}, policy);
    ASSERT_TRUE(std::holds_alternative<std::string>(big));
    EXPECT_EQ(std::get<std::string>(big), "The response is larger than 10 MiB");
}

TEST_F(LoopbackHttps, ChecksTheAddressOfEveryRedirect) {
    auto r = http_fetch({url("/away")}, policy);
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), "The address is not on the public internet: https://127.0.0.2:" +
                                            std::to_string(port) + "/hello");
}

}  // namespace
}  // namespace tsn::desktop
