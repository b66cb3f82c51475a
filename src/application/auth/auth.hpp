#pragma once
// Account sign-in: the browser sign-in with its loopback callback listener, the session calls on
// the blocking pool, the process-wide session lock, the access-token source of the cloud client
// with the token refresh, and sign-out.
//
//   auto session = auth::login(app, "google");             // blocks until the browser came back
//   auto source = std::make_shared<auth::SessionTokenSource>(app, user.id);
//   auto client = cloud::ApiClient::create(cloud::cloud_api_base(), source);
//
// Every call blocks the calling task. Tokens are never logged and never leave the back end.

#include "application/cloud/client.hpp"
#include "application/auth/token_store.hpp"
#include "lib/dispatcher.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <sys/socket.h>

namespace tsn::auth {

inline constexpr const char* kAuthTarget = "tessarindo_lib::application::auth";
inline constexpr std::uint16_t kCallbackPort = 18019;
inline constexpr const char* kRedirectUri = "http://localhost:18019/callback";
inline constexpr std::chrono::seconds kCallbackTimeout{120};

// ---- the session lock ----

// One holder at a time, waiters served in arrival order. Serialises sign-in, the refresh command,
// the refresh after a rejection and sign-out.
class SessionLock {
public:
    void lock();
    void unlock();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
};

SessionLock& session_lock();

// ---- the session on the blocking pool ----

// The stores behind the calls below: "auth.json" and the credential store unless a test set others.
struct SessionBacking {
    std::shared_ptr<AuthStore> store;
    std::shared_ptr<Keychain> keychain;
};
void set_session_backing(std::optional<SessionBacking> backing);

Result<std::optional<AuthSession>> load_session(lib::AppHandle app);
Error save_session(lib::AppHandle app, const AuthSession& session);
Error clear_session(lib::AppHandle app);

// ---- the loopback callback listener ----

struct CallbackSuccess {
    std::string code;
    std::string state;
};
// The success, or the failure message.
using CallbackResult = std::variant<CallbackSuccess, std::string>;

// What ties a callback to the sign-in and to the browser that began it. The browser is handed a
// one-time start address (`start_path`) that leads it on to the provider and gives it a cookie;
// the callback has to bring back both that cookie and the state the service gave out. Until
// `set` no request matches.
class ExpectedState {
public:
    ExpectedState();
    void set(std::string state, std::string destination = {});
    bool matches(std::string_view state) const;
    // "/start/" and a random token.
    const std::string& start_path() const { return start_path_; }
    // The first visit to the start address once the destination is known: the destination and
    // the cookie for the browser. None after that, or for any other path.
    std::optional<std::pair<std::string, std::string>> take_start(std::string_view path);
    // Whether a request's Cookie header carries the cookie the start address gave out.
    bool browser_matches(std::string_view cookie_header) const;

private:
    mutable std::mutex mu_;
    std::optional<std::string> state_;
    std::string destination_;
    const std::string start_path_;
    std::optional<std::string> cookie_;  // once the start address was visited
};

inline constexpr const char* kBrowserCookie = "tsn_sign_in";

// A running listener. It ends (its port is free again) when it has its result, when `stop` is
// called, or when the listener is destroyed.
class CallbackListener {
public:
    struct Control;
    CallbackListener();
    CallbackListener(CallbackListener&&) noexcept;
    CallbackListener& operator=(CallbackListener&&) noexcept;
    ~CallbackListener();

    std::future<CallbackResult> result;
    std::shared_ptr<ExpectedState> expected = std::make_shared<ExpectedState>();

    // Whether every address was bound: false when the result already holds the failure.
    bool listening() const;
    // The address to open in the browser: "http://localhost:PORT/start/...".
    std::string start_url() const;
    // Ends the listener and waits for its thread.
    void stop();

private:
    friend CallbackListener start_callback_server(std::chrono::milliseconds, std::uint16_t);
    std::unique_ptr<Control> control_;
};

// Binds 127.0.0.1:`port` and [::1]:`port` (the second left out only where the host has no IPv6)
// before it returns, then serves on a thread of its own. Connections from another user's sockets
// are closed unread. It answers the start address with a redirect to the destination, takes the
// first GET /callback that brings the expected state and the browser's cookie back, and answers
// any other request with an error page while it waits on. The one result arrives when that
// callback was answered, the time ran out, or an address could not be bound (at once).
CallbackListener start_callback_server(std::chrono::milliseconds timeout, std::uint16_t port = kCallbackPort);
// The listener's answer to one complete request head (up to its blank line): the redirect for the
// start address, the page for the callback with the expected state and cookie, whose target is
// then `taken`; an error page for anything else.
struct CallbackAnswer {
    std::string response;
    std::optional<std::string> taken;
};
CallbackAnswer answer_callback_request(std::string_view head, ExpectedState& expected);
// The result of one request target such as "/callback?code=..&state=..".
CallbackResult read_callback_target(std::string_view target);
// "+" is a space, "%XX" a byte; a broken escape gives "%". Invalid UTF-8 becomes U+FFFD.
std::string percent_decode_bytes(std::string_view text);
// The page the taken callback is answered with.
std::string_view callback_page();
// The user that owns the local end of a loopback TCP connection from `peer` to `local`; none
// when it cannot be told (the socket is gone, closed by its owner, or the kernel does not say).
std::optional<unsigned> loopback_peer_uid(const sockaddr_storage& peer, const sockaddr_storage& local);

// ---- sign-in ----

// Opens an address in the default browser; the error text on failure.
using UrlOpener = std::function<Error(const std::string& url)>;

struct LoginOptions {
    std::string api_base;                    // the cloud service, ".../api"
    std::uint16_t callback_port = kCallbackPort;
    std::chrono::milliseconds callback_timeout = kCallbackTimeout;
    UrlOpener open_url;
};
// The cloud API base, the fixed port and timeout, and xdg-open (or the program TSN_URL_OPENER
// names, where test overrides are honoured). The browser is opened at the listener's start
// address, never at the provider's: the address given to the opener is on command lines that
// every local user can read.
LoginOptions default_login_options();
Error open_in_browser(const std::string& url);

// The flow: the new session, stored, or the message. Providers: "google", "discord".
Result<AuthSession> login(lib::AppHandle app, const std::string& provider, const LoginOptions& options);
Result<AuthSession> login(lib::AppHandle app, const std::string& provider);

// ---- refresh ----

struct AuthError {
    enum class Kind : std::uint8_t { SessionExpired, NoActiveSession, Request, Storage };
    Kind kind = Kind::Request;
    std::string text;  // Request, Storage

    // "session_ended" for the first two, the text otherwise.
    std::string message() const;
};

using RefreshOutcome = std::variant<AuthSession, AuthError>;

// Trades the stored refresh token for a new pair and stores it with the same user. A 400 or 401
// clears the stored session. The caller holds the session lock.
RefreshOutcome refresh_session(lib::AppHandle app, const std::string& api_base);
RefreshOutcome refresh_session(lib::AppHandle app);

// Access tokens of the stored session of one account.
class SessionTokenSource final : public cloud::AccessTokenSource {
public:
    SessionTokenSource(lib::AppHandle app, std::int64_t user_id, std::string api_base = cloud::cloud_api_base())
        : app_(app), user_id_(user_id), api_base_(std::move(api_base)) {}

    cloud::ApiResult<std::string> current_access_token() override;
    cloud::ApiResult<std::string> refresh_after_rejection(const std::string& rejected) override;

private:
    lib::AppHandle app_;
    std::int64_t user_id_;
    std::string api_base_;
};

// ---- sign-out ----

// Tells the service (answer not read) and deletes the stored session; the deletion's error.
// Takes the session lock itself.
Error logout(lib::AppHandle app, const std::string& api_base);
Error logout(lib::AppHandle app);

}  // namespace tsn::auth
