// The sign-in against another local user (uid 65534 through setpriv): a listener of theirs on
// either loopback address, a reader of every command line who sends their own code with what
// they see, and a flood of idle connections. Needs root; skipped otherwise.
#include "application/auth/auth.hpp"
#include "auth/memory_stores.hpp"
#include "auth/ports.hpp"
#include "cloud/fake_cloud.hpp"
#include "dispatch/harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

extern char** environ;

namespace {

using cloud_test::FakeAnswer;
using cloud_test::FakeCloud;
using cloud_test::SeenRequest;
using namespace std::chrono_literals;

constexpr const char* kState = "user-state-5f3a";

// A process of the test with its standard input and output on pipes.
class Peer {
public:
    Peer(std::vector<std::string> args, bool other_user) {
        if (other_user)
            args.insert(args.begin(), {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"});
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = ::fdopen(out[0], "r");
    }
    ~Peer() {
        end();
        if (from_) std::fclose(from_);
    }
    // The next line it printed, without its line feed; empty at its end.
    std::string line() {
        char buf[4096];
        if (!from_ || !std::fgets(buf, sizeof buf, from_)) return {};
        std::string l = buf;
        if (!l.empty() && l.back() == '\n') l.pop_back();
        output_ += l + "\n";
        return l;
    }
    // Lines up to one that starts with `prefix`; false at its end.
    bool wait_for(const std::string& prefix) {
        for (std::string l; !(l = line()).empty();)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    void send_line() {
        (void)!::write(to_, "\n", 1);
    }
    // Everything it printed, to its end.
    std::string rest() {
        while (!line().empty()) {
        }
        return output_;
    }
    void end() {
        if (to_ >= 0) ::close(to_);
        to_ = -1;
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    std::FILE* from_ = nullptr;
    std::string output_;
};

struct OtherUser : ::testing::Test {
    FakeCloud cloud;
    std::shared_ptr<auth_test::MemoryAuthStore> store = std::make_shared<auth_test::MemoryAuthStore>();
    std::shared_ptr<auth_test::MemoryKeychain> keychain = std::make_shared<auth_test::MemoryKeychain>();
    tsn::test::DispatchHarness harness;
    std::uint16_t port = auth_test::free_port();
    std::vector<std::string> opened;
    std::unique_ptr<Peer> browser;
    int slow_ms = 0;
    std::function<void()> before_browser;  // runs before the browser goes on from its start-up

    void SetUp() override {
        if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
        tsn::auth::set_session_backing(tsn::auth::SessionBacking{store, keychain});
        cloud.answer([this](const SeenRequest& r) -> FakeAnswer {
            const std::string redirect = "http://localhost:" + std::to_string(port) + "/callback";
            if (r.path.ends_with("/url/"))
                return {200, R"({"auth_url":")" + cloud.base() + "/provider/authorize?state=" + kState +
                                 R"(","state":")" + kState + R"("})"};
            if (r.path == "/provider/authorize") {
                FakeAnswer to_app{302, ""};
                to_app.location = redirect + "?code=user-code&state=" + kState;
                return to_app;
            }
            const std::string id = r.body.find(R"("code":"user-code")") != std::string::npos ? "7"
                                   : r.body.find(R"("code":"intruder-code")") != std::string::npos ? "666"
                                                                                                      : "";
            if (id.empty()) return {400, R"({"detail":"bad code"})"};
            return {200, R"({"access":"a-)" + id + R"(","refresh":"r-)" + id + R"(","created":false,"user":{"id":)" + id +
                             R"(,"email":"u)" + id + R"(@example.com","first_name":"","last_name":"","avatar_url":""}})"};
        });
    }
    void TearDown() override { tsn::auth::set_session_backing(std::nullopt); }

    tsn::auth::Result<tsn::auth::AuthSession> login() {
        tsn::auth::LoginOptions o;
        o.api_base = cloud.api_base();
        o.callback_port = port;
        o.callback_timeout = 20s;
        o.open_url = [this](const std::string& url) -> tsn::auth::Error {
            opened.push_back(url);
            browser = std::make_unique<Peer>(
                std::vector<std::string>{TSN_SIGNIN_PEER, "browse", url, std::to_string(slow_ms)}, false);
            if (before_browser) before_browser();
            browser->send_line();
            return std::nullopt;
        };
        return tsn::auth::login(harness.dispatcher.app(), "google", o);
    }
    Peer intruder(std::vector<std::string> args) {
        args.insert(args.begin(), TSN_SIGNIN_PEER);
        return Peer(std::move(args), true);
    }
    std::optional<std::int64_t> stored_user() {
        auto s = *tsn::auth::load_session(harness.dispatcher.app());
        if (!s) return std::nullopt;
        return s->user.id;
    }
    std::size_t exchanges_of(const std::string& code) {
        std::size_t n = 0;
        for (const auto& r : cloud.seen()) n += r.path.ends_with("/callback/") && r.body.find(code) != std::string::npos;
        return n;
    }
};

// Another user's listener on either address the name reaches: the sign-in fails before the
// browser opens, and the retry, once it is gone, signs the user in.
TEST_F(OtherUser, ListenerOnTheCallbackPortFailsTheSignInBeforeTheBrowser) {
    for (const char* mode : {"listen6", "hold4"}) {
        opened.clear();
        const auto asked = cloud.count("/api/auth/google/url/");
        auto holder = intruder({mode, std::to_string(port)});
        ASSERT_TRUE(holder.wait_for("ready")) << mode;
        const auto failed = login();
        ASSERT_FALSE(failed) << mode;
        EXPECT_EQ(failed.error().rfind("Failed to start callback server: Address already in use", 0), 0u) << failed.error();
        EXPECT_TRUE(opened.empty()) << mode;
        EXPECT_EQ(cloud.count("/api/auth/google/url/"), asked) << mode;
        holder.end();
        EXPECT_EQ(holder.rest().find("got "), std::string::npos) << mode;

        auto retry = login();
        ASSERT_TRUE(retry) << mode << ": " << retry.error();
        EXPECT_EQ(stored_user(), 7) << mode;
        EXPECT_EQ(browser->rest(), "status 200\n");
        ASSERT_TRUE(store->value);
        store->value.reset();
    }
}

// Another user reads every command line while the sign-in runs and sends their own code with every
// state they see, to both addresses, before the browser goes on: they see no state, get nothing
// from the start address, bind nothing, and the user's sign-in completes as the user's.
TEST_F(OtherUser, ReaderOfCommandLinesCannotForgeOrTakeTheSignIn) {
    auto reader = intruder({"snoop", std::to_string(port), "intruder-code"});
    ASSERT_TRUE(reader.wait_for("ready"));
    before_browser = [&] {
        EXPECT_TRUE(reader.wait_for("done http://localhost:" + std::to_string(port) + "/start/"));
        reader.end();  // the port is free again once the sign-in is over
    };
    const auto session = login();
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(stored_user(), 7);
    EXPECT_EQ(browser->rest(), "status 200\n");
    const std::string seen = reader.rest();
    EXPECT_EQ(seen.find(kState), std::string::npos) << seen;
    EXPECT_EQ(seen.find("user-code"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("bound"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("answer 302"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("callback 200"), std::string::npos) << seen;
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].find("state"), std::string::npos) << opened[0];
    EXPECT_EQ(exchanges_of("intruder-code"), 0u);
    EXPECT_EQ(exchanges_of("user-code"), 1u);
}

// About 100 new idle connections a second from another user's 8 threads: a browser that waits
// 500 ms between connecting and sending each request still signs in.
TEST_F(OtherUser, FloodOfIdleConnectionsLeavesASlowCallbackAnswered) {
    ASSERT_TRUE(auth_test::allow_descriptors(4096));
    auto flood = intruder({"flood", std::to_string(port), "4"});
    slow_ms = 500;
    // The flood begins once the port is there: the sign-in binds it first.
    before_browser = [&] { ASSERT_TRUE(flood.wait_for("ready")); };
    const auto session = login();
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(stored_user(), 7);
    EXPECT_EQ(browser->rest(), "status 200\n");
    const std::string made = flood.rest();
    std::printf("%s", made.c_str());
    const auto at = made.find("opened ");
    ASSERT_NE(at, std::string::npos);
    // The browser's two slow requests alone take a second, all of it under the flood.
    EXPECT_GT(std::stoi(made.substr(at + 7)), 40) << "connections the flood made while the port was open";
}

}  // namespace
