// One machine of the sync tests: the real back end, as the window runs it but without the window,
// in the data folder of its environment (XDG_DATA_HOME), against the cloud service of
// TSN_CLOUD_API_BASE. Driven by JSON lines on standard input, one command at a time:
//   {"cmd": "sync_set_enabled", "args": {"enabled": true}}
//     → {"answer": {"ok": true, "value": ...}} or {"answer": {"ok": false, "error": ...}}
// Every event goes out as {"event": name, "payload": ...}. "machine_sign_in" signs in through the
// browser flow (the browser played by GETs that follow its redirects with its cookie), then tells sync as
// the sign-in command does. The session stays in "auth.json": the machines of one test share no
// credential store.
#include "application/auth/auth.hpp"
#include "application/sync/commands.hpp"
#include "infrastructure/log/logger.hpp"
#include "lib/app_core.hpp"

#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <mutex>
#include <string>

namespace {

using Json = nlohmann::json;

std::mutex g_out;

void say(const Json& line) {
    std::lock_guard lock(g_out);
    std::cout << line.dump() << std::endl;
}

class LineEmitter final : public tsn::lib::Emitter {
public:
    void emit(std::string_view event, std::string payload) override {
        auto value = Json::parse(payload, nullptr, false);
        say(Json{{"event", std::string(event)}, {"payload", value.is_discarded() ? Json(payload) : value}});
    }
};

class NoKeychain final : public tsn::auth::Keychain {
public:
    tsn::records::Result<std::optional<std::string>> get() override { return std::optional<std::string>{}; }
    tsn::sync::Error set(const std::string&) override { return std::string("no credential store here"); }
    tsn::sync::Error remove() override { return std::nullopt; }
};

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Follows the address as the browser would: the start address redirects to the provider with the
// sign-in's cookie, and the service sends the provider's step straight back to the callback, which
// wants that cookie.
tsn::sync::Error browse(const std::string& url) {
    const auto split = [](const std::string& address) {
        const auto path = address.find('/', address.find("://") + 3);
        return std::pair{address.substr(0, path), path == std::string::npos ? std::string("/") : address.substr(path)};
    };
    std::string next = url, cookie;
    for (int hop = 0; hop < 5; ++hop) {
        const auto [origin, target] = split(next);
        httplib::Client client(origin);
        client.set_connection_timeout(5);
        httplib::Headers headers;
        if (!cookie.empty()) headers.emplace("Cookie", cookie);
        auto res = client.Get(target, headers);
        for (int i = 0; i < 50 && !res; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the listener is starting
            res = client.Get(target, headers);
        }
        if (!res) return std::string("the sign-in page did not answer");
        if (res->status / 100 != 3 || !res->has_header("Location")) return std::nullopt;
        if (res->has_header("Set-Cookie")) {
            const std::string set = res->get_header_value("Set-Cookie");
            cookie = set.substr(0, set.find(';'));
        }
        next = res->get_header_value("Location");
    }
    return std::string("the sign-in page redirected too often");
}

tsn::lib::Reply invoke(tsn::lib::Dispatcher& dispatcher, const std::string& cmd, const Json& args) {
    std::promise<tsn::lib::Reply> answered;
    auto answer = answered.get_future();
    tsn::lib::Invocation invocation;
    invocation.command = cmd;
    invocation.arguments = args;
    invocation.responder = tsn::lib::Responder([&answered](tsn::lib::Reply r) { answered.set_value(std::move(r)); });
    dispatcher.dispatch(std::move(invocation));
    return answer.get();
}

}  // namespace

int main() {
    tsn::log::init_logging(stderr);
    tsn::auth::set_session_backing(
        tsn::auth::SessionBacking{std::make_shared<tsn::auth::AppAuthStore>(), std::make_shared<NoKeychain>()});
    LineEmitter emitter;
    auto core = std::make_unique<tsn::lib::AppCore>(emitter);
    if (auto error = core->setup()) {
        say(Json{{"ready", false}, {"error", *error}});
        std::_Exit(1);
    }
    say(Json{{"ready", true}});
    std::string line;
    while (std::getline(std::cin, line)) {
        auto request = Json::parse(line, nullptr, false);
        if (request.is_discarded() || !request.is_object()) continue;
        const std::string cmd = request.value("cmd", std::string());
        const Json args = request.value("args", Json::object());
        Json out;
        if (cmd == "machine_sign_in") {
            tsn::auth::LoginOptions options{tsn::cloud::cloud_api_base(), free_port(), std::chrono::seconds(20), browse};
            auto session = tsn::auth::login(core->app(), args.value("provider", std::string("google")), options);
            if (session) {
                tsn::sync::sync_on_sign_in(core->app());
                out = Json{{"ok", true}, {"value", session->user.id}};
            } else {
                out = Json{{"ok", false}, {"error", session.error()}};
            }
        } else {
            const tsn::lib::Reply reply = invoke(core->dispatcher(), cmd, args);
            auto value = Json::parse(reply.json, nullptr, false);
            out = reply.ok ? Json{{"ok", true}, {"value", value}} : Json{{"ok", false}, {"error", value}};
        }
        say(Json{{"answer", out}});
    }
    tsn::log::flush_logs(std::chrono::seconds(2));
    std::_Exit(0);
}
