#include "application/auth.hpp"

#include "application/sync/client_http.hpp"
#include "infrastructure/log.hpp"
#include "records/json_text.hpp"

#include <httplib.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace tsn::auth {

using records::OAuthCallbackResponse;
using records::OAuthUrlResponse;
using records::TokenRefreshResponse;

namespace {

constexpr const char* kPage =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head>\n"
    "    <title>Tessarindo - Sign In</title>\n"
    "    <style>\n"
    "        body { font-family: -apple-system, BlinkMacSystemFont, sans-serif; display: flex; justify-content: "
    "center; align-items: center; height: 100vh; margin: 0; background: #0a0a0f; color: #fff; }\n"
    "        .container { text-align: center; }\n"
    "        h1 { color: #9d4edd; margin-bottom: 8px; }\n"
    "        p { color: #888899; }\n"
    "    </style>\n"
    "</head>\n"
    "<body>\n"
    "    <div class=\"container\">\n"
    "        <h1>Sign in successful</h1>\n"
    "        <p>You can close this tab and return to Tessarindo.</p>\n"
    "    </div>\n"
    "</body>\n"
    "</html>";

std::mutex backing_mu;
std::optional<SessionBacking> backing_override;

SessionBacking current_backing() {
    std::lock_guard lock(backing_mu);
    if (backing_override) return *backing_override;
    return {std::make_shared<AppAuthStore>(), std::make_shared<OsKeychain>()};
}

// Runs one token-store call on the blocking pool and waits for it.
template <class R, class F>
R on_blocking_pool(lib::AppHandle app, F f, R (*failed)(std::string)) {
    try {
        return app.runtime().blocking(std::move(f)).get();
    } catch (const std::exception& e) {
        return failed(std::string("Session task failed: ") + e.what());
    } catch (...) {
        return failed("Session task failed: unknown failure");
    }
}

std::string json_body(std::initializer_list<std::pair<const char*, std::string>> members) {
    std::string out = "{";
    for (const auto& [name, value] : members) {
        if (out.size() > 1) out += ',';
        json::append_string(out, name);
        out += ':';
        json::append_string(out, value);
    }
    return out + "}";
}

bool success(int status) { return status >= 200 && status <= 299; }

// Valid UTF-8 of `bytes`, each broken sequence replaced with U+FFFD.
std::string utf8_lossy(const std::string& bytes) {
    std::string out;
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (ok && len > 1) {
            std::uint32_t cp = c & (0xFF >> (len + 1));
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
            const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
            ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (!ok) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(bytes, i, len);
        i += len;
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void callback_server_thread(std::promise<CallbackResult> sender, std::chrono::milliseconds timeout,
                            std::uint16_t port) {
    const auto started = std::chrono::steady_clock::now();
    httplib::Server server;
    server.set_keep_alive_max_count(1);
    // No port sharing: a port that another listener holds must fail the bind.
    server.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> target;
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        res.status = 200;
        res.set_content(kPage, "text/html; charset=utf-8");
        std::lock_guard lock(mu);
        if (!target) {
            target = req.target;
            cv.notify_all();
        }
        return httplib::Server::HandlerResponse::Handled;
    });
    errno = 0;
    if (!server.bind_to_port("127.0.0.1", port)) {
        const int err = errno;
        sender.set_value(std::string("Failed to start callback server: ") +
                         (err ? std::strerror(err) : "the address could not be bound"));
        return;
    }
    std::atomic<bool> listen_ended{false};
    std::thread listener([&] {
        server.listen_after_bind();
        listen_ended = true;
        std::lock_guard lock(mu);
        cv.notify_all();
    });
    // stop() only reaches a server that is already accepting.
    while (!server.is_running() && !listen_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::optional<std::string> taken;
    bool server_failed = false;
    {
        std::unique_lock lock(mu);
        cv.wait_until(lock, started + timeout, [&] { return target.has_value() || listen_ended.load(); });
        taken = target;
        server_failed = !taken && listen_ended;
    }
    server.stop();  // waits for the answer to the taken request to be written
    listener.join();
    if (!taken) {
        sender.set_value(std::string(server_failed ? "Server error: the server stopped accepting requests"
                                                   : "Authentication timed out"));
        return;
    }
    sender.set_value(read_callback_target(*taken));
}

}  // namespace

// ---- the session lock ----

void SessionLock::lock() {
    std::unique_lock lock(mu_);
    const std::uint64_t ticket = next_++;
    cv_.wait(lock, [&] { return serving_ == ticket; });
}

void SessionLock::unlock() {
    {
        std::lock_guard lock(mu_);
        ++serving_;
    }
    cv_.notify_all();
}

SessionLock& session_lock() {
    static auto* lock = new SessionLock;  // never destroyed: detached work may still use it
    return *lock;
}

// ---- the session on the blocking pool ----

void set_session_backing(std::optional<SessionBacking> backing) {
    std::lock_guard lock(backing_mu);
    backing_override = std::move(backing);
}

Result<std::optional<AuthSession>> load_session(lib::AppHandle app) {
    using R = Result<std::optional<AuthSession>>;
    return on_blocking_pool<R>(
        app,
        [b = current_backing()] { return token_store::load(*b.store, *b.keychain); }, &R::failure);
}

Error save_session(lib::AppHandle app, const AuthSession& session) {
    return on_blocking_pool<Error>(
        app, [b = current_backing(), session] { return token_store::save(*b.store, *b.keychain, session); },
        +[](std::string text) -> Error { return text; });
}

Error clear_session(lib::AppHandle app) {
    return on_blocking_pool<Error>(
        app, [b = current_backing()] { return token_store::clear(*b.store, *b.keychain); },
        +[](std::string text) -> Error { return text; });
}

// ---- the callback listener ----

std::string_view callback_page() { return kPage; }

std::string percent_decode_bytes(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%') {
            if (i + 2 < text.size()) {
                const int hi = hex_value(text[i + 1]);
                const int lo = hex_value(text[i + 2]);
                bytes += (hi >= 0 && lo >= 0) ? static_cast<char>(hi * 16 + lo) : '%';
                i += 2;
            } else {
                bytes += '%';
                i = text.size();  // the one character left, if any, is dropped
            }
        } else {
            bytes += c;
        }
    }
    return utf8_lossy(bytes);
}

CallbackResult read_callback_target(std::string_view target) {
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return std::string("No query parameters in callback");
    std::string_view query = target.substr(mark + 1);
    if (const auto second = query.find('?'); second != std::string_view::npos) query = query.substr(0, second);

    std::optional<std::string_view> code, state, error, description;
    while (true) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (const auto eq = piece.find('='); eq != std::string_view::npos) {
            const auto key = piece.substr(0, eq);
            const auto value = piece.substr(eq + 1);
            if (key == "code") code = value;
            else if (key == "state") state = value;
            else if (key == "error") error = value;
            else if (key == "error_description") description = value;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    if (code && state) return CallbackSuccess{percent_decode_bytes(*code), percent_decode_bytes(*state)};
    if (description) return percent_decode_bytes(*description);
    if (error) return percent_decode_bytes(*error);
    return std::string("Missing code or state parameter");
}

std::future<CallbackResult> start_callback_server(std::chrono::milliseconds timeout, std::uint16_t port) {
    std::promise<CallbackResult> sender;
    auto receiver = sender.get_future();
    try {
        std::thread(callback_server_thread, std::move(sender), timeout, port).detach();
    } catch (const std::system_error&) {
        // The sender went down with the failed start: the receiver sees a broken channel.
    }
    return receiver;
}

// ---- sign-in ----

Error open_in_browser(const std::string& url) {
    const char* env = std::getenv("TSN_URL_OPENER");
    const std::string program = env && *env ? env : "xdg-open";
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    if (const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0)
        return program + ": " + std::strerror(rc);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return program + ": " + std::strerror(errno);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return program + " exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return std::nullopt;
}

LoginOptions default_login_options() {
    return LoginOptions{cloud::cloud_api_base(), kCallbackPort, kCallbackTimeout, open_in_browser};
}

Result<AuthSession> login(lib::AppHandle app, const std::string& provider) {
    return login(app, provider, default_login_options());
}

Result<AuthSession> login(lib::AppHandle app, const std::string& provider, const LoginOptions& options) {
    using R = Result<AuthSession>;
    if (provider != "google" && provider != "discord") return R::failure("Unsupported provider: " + provider);
    TSN_INFO_F(kAuthTarget, (log::Fields{{"provider", provider}}), "Starting OAuth login flow");

    auto callback = start_callback_server(options.callback_timeout, options.callback_port);
    const std::string redirect_uri = "http://localhost:" + std::to_string(options.callback_port) + "/callback";
    const cloud::http::Limits defaults{0, 0, 0, true};

    cloud::http::Request address;
    address.url = cloud::with_query(options.api_base + "/auth/" + provider + "/url/", {{"redirect_uri", redirect_uri}});
    address.limits = defaults;
    auto answer = cloud::http::perform(address);
    if (!answer.answered) return R::failure("Failed to get OAuth URL: " + answer.error.value_or("no answer"));
    if (!success(answer.status)) return R::failure("Backend returned error: " + cloud::http::status_line(answer.status));
    if (answer.error) return R::failure("Failed to parse OAuth URL response: " + *answer.error);
    auto oauth = records::from_text<OAuthUrlResponse>(answer.body);
    if (!oauth) return R::failure("Failed to parse OAuth URL response: " + oauth.error());
    const std::string expected_state = oauth->state;

    if (auto err = options.open_url(oauth->auth_url)) return R::failure("Failed to open browser: " + *err);
    TSN_INFO(kAuthTarget, "Browser opened for OAuth authorization");

    CallbackResult result;
    try {
        result = callback.get();
    } catch (const std::future_error&) {
        return R::failure("Callback channel closed unexpectedly");
    }
    if (auto* failure = std::get_if<std::string>(&result)) return R::failure(*failure);
    const auto& returned = std::get<CallbackSuccess>(result);
    if (returned.state != expected_state) return R::failure("OAuth state mismatch - possible CSRF attack");
    TSN_INFO(kAuthTarget, "OAuth callback received, exchanging code");

    cloud::http::Request exchange;
    exchange.method = "POST";
    exchange.url = options.api_base + "/auth/" + provider + "/callback/";
    exchange.headers.emplace_back("Content-Type", "application/json");
    exchange.body = json_body({{"code", returned.code}, {"redirect_uri", redirect_uri}});
    exchange.limits = defaults;
    answer = cloud::http::perform(exchange);
    if (!answer.answered) return R::failure("Failed to exchange code: " + answer.error.value_or("no answer"));
    if (!success(answer.status))
        return R::failure("Authentication failed: " + (answer.error ? std::string("Unknown error") : utf8_lossy(answer.body)));
    if (answer.error) return R::failure("Failed to parse callback response: " + *answer.error);
    auto signed_in = records::from_text<OAuthCallbackResponse>(answer.body);
    if (!signed_in) return R::failure("Failed to parse callback response: " + signed_in.error());

    AuthSession session{signed_in->access, signed_in->refresh, signed_in->user};
    Error saved;
    {
        std::lock_guard lock(session_lock());
        saved = save_session(app, session);
    }
    if (saved) return R::failure(*saved);
    TSN_INFO_F(kAuthTarget, (log::Fields{{"user_email", session.user.email}}), "OAuth login successful");
    return session;
}

// ---- refresh ----

std::string AuthError::message() const {
    switch (kind) {
        case Kind::SessionExpired:
        case Kind::NoActiveSession: return "session_ended";
        case Kind::Request:
        case Kind::Storage: return text;
    }
    return text;
}

RefreshOutcome refresh_session(lib::AppHandle app) { return refresh_session(app, cloud::cloud_api_base()); }

RefreshOutcome refresh_session(lib::AppHandle app, const std::string& api_base) {
    using K = AuthError::Kind;
    auto loaded = load_session(app);
    if (!loaded) return AuthError{K::Storage, loaded.error()};
    if (!*loaded) return AuthError{K::NoActiveSession, {}};
    const AuthSession& current = **loaded;

    cloud::http::Request request;
    request.method = "POST";
    request.url = api_base + "/auth/refresh/";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json_body({{"refresh", current.refresh_token}});
    request.limits = cloud::http::Limits{0, 0, 0, true};
    const auto answer = cloud::http::perform(request);
    if (!answer.answered) return AuthError{K::Request, "Failed to refresh token: " + answer.error.value_or("no answer")};

    if (success(answer.status)) {
        if (answer.error) return AuthError{K::Request, "Failed to parse refresh response: " + *answer.error};
        auto pair = records::from_text<TokenRefreshResponse>(answer.body);
        if (!pair) return AuthError{K::Request, "Failed to parse refresh response: " + pair.error()};
        AuthSession fresh{pair->access, pair->refresh, current.user};
        if (auto err = save_session(app, fresh)) return AuthError{K::Storage, *err};
        TSN_INFO(kAuthTarget, "Access token refreshed successfully");
        return fresh;
    }
    if (answer.status == 400 || answer.status == 401) {
        if (auto err = clear_session(app)) return AuthError{K::Storage, *err};
        return AuthError{K::SessionExpired, {}};
    }
    return AuthError{K::Request, "Backend returned error: " + cloud::http::status_line(answer.status)};
}

cloud::ApiResult<std::string> SessionTokenSource::current_access_token() {
    auto loaded = load_session(app_);
    if (!loaded) return cloud::ApiError::local_file(loaded.error());
    if (!*loaded || (*loaded)->user.id != user_id_) return cloud::ApiError::other_account();
    return (*loaded)->access_token;
}

cloud::ApiResult<std::string> SessionTokenSource::refresh_after_rejection(const std::string& rejected) {
    std::lock_guard lock(session_lock());
    auto loaded = load_session(app_);
    if (!loaded) return cloud::ApiError::local_file(loaded.error());
    if (!*loaded) return cloud::ApiError::other_account();
    if ((*loaded)->access_token != rejected) {
        // Another holder of the lock replaced the pair meanwhile.
        if ((*loaded)->user.id != user_id_) return cloud::ApiError::other_account();
        return (*loaded)->access_token;
    }
    auto outcome = refresh_session(app_, api_base_);
    if (auto* fresh = std::get_if<AuthSession>(&outcome)) {
        if (fresh->user.id != user_id_) return cloud::ApiError::other_account();
        return fresh->access_token;
    }
    const auto& error = std::get<AuthError>(outcome);
    switch (error.kind) {
        case AuthError::Kind::SessionExpired: return cloud::ApiError::session_expired();
        case AuthError::Kind::NoActiveSession: return cloud::ApiError::other_account();
        case AuthError::Kind::Request: return cloud::ApiError::network(error.text);
        case AuthError::Kind::Storage: return cloud::ApiError::local_file(error.text);
    }
    return cloud::ApiError::network(error.text);
}

// ---- sign-out ----

Error logout(lib::AppHandle app) { return logout(app, cloud::cloud_api_base()); }

Error logout(lib::AppHandle app, const std::string& api_base) {
    std::lock_guard lock(session_lock());
    auto loaded = load_session(app);
    if (loaded && *loaded) {
        const AuthSession& session = **loaded;
        cloud::http::Request request;
        request.method = "POST";
        request.url = api_base + "/auth/logout/";
        request.headers.emplace_back("Authorization", "Bearer " + session.access_token);
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = json_body({{"refresh", session.refresh_token}});
        request.limits = cloud::http::Limits{0, 0, 0, true};
        (void)cloud::http::perform(request);  // the answer does not change what follows
        TSN_INFO_F(kAuthTarget, (log::Fields{{"user_email", session.user.email}}), "User logged out");
    }
    return clear_session(app);
}

}  // namespace tsn::auth
