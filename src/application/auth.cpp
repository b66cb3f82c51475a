/*
 * Signs a user in through the browser, keeps the resulting token pair in the session store, and
 * later refreshes or clears it. A sign-in starts a one-shot loopback listener on its own thread,
 * asks the backend for the provider's address, opens it, waits on a future for the redirect,
 * checks the state and exchanges the code for tokens. Session reads and writes run on the app's
 * blocking pool against a backing that can be swapped at run time. The ticketed session lock
 * orders work on the stored pair: login takes it just for the save, while logout and
 * refresh_after_rejection hold it from their first read to their last write.
 */
#include "application/auth.hpp"

#include "application/sync/client_http.hpp"
#include "infrastructure/log.hpp"
#include "records/json_text.hpp"


#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

// Passed to posix_spawnp so that the URL opener inherits this process's environment.
extern char** environ;

namespace tsn::auth {

using records::OAuthCallbackResponse;
using records::OAuthUrlResponse;
using records::TokenRefreshResponse;

namespace {

// The style is inline because the listener has nothing else to serve: a well-formed request gets
// this same page whatever its path.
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

// Guards backing_override, which is set and read from whichever threads use the session.
std::mutex backing_mu;
std::optional<SessionBacking> backing_override;

// Returns a copy, so a caller keeps its store and keychain even if the override is replaced right
// after. Without an override, every call builds a fresh default pair.
SessionBacking current_backing() {
    std::lock_guard lock(backing_mu);
    if (backing_override) return *backing_override;
    return {std::make_shared<AppAuthStore>(), std::make_shared<OsKeychain>()};
}

// Runs one token-store call on the blocking pool and waits for it.
template <class R, class F>
R on_blocking_pool(lib::AppHandle app, F f, R (*failed)(std::string)) {
    // Both the hand-over to the pool and the wait are inside the try, so an exception from the
    // task or from queueing it comes back as an ordinary failure value built by `failed`.
    try {
        return app.runtime().blocking(std::move(f)).get();
    } catch (const std::exception& e) {
        return failed(std::string("Session task failed: ") + e.what());
    } catch (...) {
        return failed("Session task failed: unknown failure");
    }
}

// Builds a flat object whose values are all strings. Names and values both go through
// append_string rather than being pasted in, since codes and tokens come from outside.
std::string json_body(std::initializer_list<std::pair<const char*, std::string>> members) {
    std::string out = "{";
    for (const auto& [name, value] : members) {
        // The opening brace alone makes the size 1, so the first member gets no comma and each
        // later one does.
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
        // The sequence length is read from the lead byte's high bits: 0xC3 gives 2, 0xE2 gives 3,
        // 0xF0 gives 4. A stray continuation byte such as 0x80 gives 0 and counts as broken.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= n;
        // The length test above has already ruled out a sequence cut off by the end of the input,
        // so these reads stay in bounds.
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (ok && len > 1) {
            // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for
            // four. 0xC3 0xA9 becomes 0x03, then (0x03 << 6) | 0x29 = 0xE9.
            std::uint32_t cp = c & (0xFF >> (len + 1));
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
            // The smallest code point that needs this length. It rejects overlong forms: 0xC0 0x80
            // decodes to 0, below 0x80. Surrogates and values past 0x10FFFF are rejected with
            // them.
            const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
            ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        // Only one byte is skipped, so a valid character right after a bad lead byte survives. The
        // overlong 0xC0 0x80 therefore yields two replacement characters, one per byte.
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

// Returns -1 for a character that is not a hex digit, which percent_decode_bytes tests before
// combining two digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One connection of the callback listener: its request so far, then its answer being written.
struct CallbackConnection {
    // Owned by the listener thread; -1 after closing marks the entry for removal at the end of the
    // pass.
    int fd;
    // Fixed when the connection is accepted and not extended by traffic, so a client that trickles
    // bytes is still cut off.
    std::chrono::steady_clock::time_point deadline;
    std::string in;
    std::string out;  // the answer, once the request is complete
    // Bytes of `out` already written; a partial send resumes from here.
    std::size_t sent = 0;
    bool taken = false;  // the request that ends the sign-in
};

// The request target of a complete request head ("GET /callback?.. HTTP/1.1"); none for a
// malformed one.
std::optional<std::string> request_target(std::string_view head) {
    const auto line_end = head.find_first_of("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const auto first = line.find(' ');
    const auto last = line.rfind(' ');
    // Needs a non-empty method and two distinct spaces. In "GET /callback?code=1 HTTP/1.1" the
    // spaces are at 3 and 20, so the target is the 16 characters between them.
    if (first == std::string_view::npos || first == 0 || last == first) return std::nullopt;
    const std::string_view target = line.substr(first + 1, last - first - 1);
    // A further space inside the target means the line had more than three parts, which is
    // malformed.
    if (target.empty() || target.find(' ') != std::string_view::npos || line.substr(last + 1).rfind("HTTP/1.", 0) != 0)
        return std::nullopt;
    return std::string(target);
}

// Content-Length and "Connection: close" tell the browser where the answer ends and that the
// socket will not be reused; the listener closes it once the last byte is sent.
std::string http_answer(int status, std::string_view reason, std::string_view type, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    out += "Content-Type: " + std::string(type) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

// The loopback listener: every connection is served at once beside the others on one thread, and
// each has kConnectionTime to send its request and take the answer, so idle or slow connections
// cannot hold up the browser's.
void callback_server_thread(std::promise<CallbackResult> sender, std::chrono::milliseconds timeout,
                            std::uint16_t port) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kConnectionTime = std::chrono::seconds(5);
    constexpr std::size_t kMostConnections = 1024;
    constexpr std::size_t kMostHead = 16 * 1024;
    // Limits the wait for a request. Once a target has been taken, the connection's own deadline
    // applies instead.
    const auto ends = Clock::now() + timeout;

    // Non-blocking, so the accept loop below can run until no connection is pending instead of
    // stalling the thread.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        sender.set_value(std::string("Failed to start callback server: ") + std::strerror(errno));
        return;
    }
    // No port sharing: a port that another listener holds must fail the bind.
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Binding to the loopback address keeps the listener unreachable from other machines.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0) {
        // Saved first because close may overwrite errno before the message is built.
        const int err = errno;
        ::close(listener);
        sender.set_value(std::string("Failed to start callback server: ") + std::strerror(err));
        return;
    }

    std::vector<CallbackConnection> connections;
    std::optional<std::string> target;
    bool failed = false;
    std::vector<pollfd> polled;
    for (;;) {
        const auto now = Clock::now();
        // Done once the taken request's answer is written (or its time is up).
        const bool answering = std::any_of(connections.begin(), connections.end(), [](auto& c) { return c.taken; });
        if ((target && !answering) || (!target && now >= ends)) break;
        polled.clear();
        // The listener's slot exists only while no target has been taken. The results loop skips
        // it under the same condition, and the two must agree or every connection would be matched
        // with the wrong slot.
        if (!target) polled.push_back(pollfd{listener, POLLIN, 0});
        // The earliest deadline decides how long poll sleeps: with 60 s of sign-in time left and a
        // connection due in 3 s, it waits at most 3000 ms.
        auto wake = target ? now + kConnectionTime : ends;
        for (auto& c : connections) {
            // A connection without an answer is still being read; one with an answer is only
            // written to.
            polled.push_back(pollfd{c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
            wake = std::min(wake, c.deadline);
        }
        // Rounded up, because 0.4 ms cut down to 0 would make poll return at once and the loop
        // spin until the deadline. A deadline already past gives 0 through the max below.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait, 0)));
        // An interrupted poll is not a failure; the pass goes on and the deadlines are still
        // checked.
        if (ready < 0 && errno != EINTR) {
            failed = true;
            break;
        }
        // Walks `polled` in step with `connections`, which were added in the same order.
        std::size_t next = 0;
        if (!target && (polled[next++].revents & POLLIN)) {
            for (;;) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                // Beyond the limit a connection is accepted and closed at once. Left in the
                // backlog, it would keep the listener readable and wake poll continuously.
                if (connections.size() >= kMostConnections) {
                    ::close(fd);
                    continue;
                }
                // Appended after the entries that were polled, so this pass does not touch it; it
                // is first polled in the next one.
                connections.push_back(CallbackConnection{fd, Clock::now() + kConnectionTime, {}, {}, 0, false});
            }
        }
        const auto after = Clock::now();
        // Bounded by `polled`, not `connections`, which may have just grown. Closed entries stay
        // in place until after the loop so the indexes keep matching.
        for (std::size_t i = 0; next < polled.size(); ++i, ++next) {
            auto& c = connections[i];
            bool done = after >= c.deadline || (polled[next].revents & (POLLERR | POLLNVAL)) != 0;
            if (!done && c.out.empty() && (polled[next].revents & (POLLIN | POLLHUP))) {
                char buf[4096];
                const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                if (n > 0) c.in.append(buf, static_cast<std::size_t>(n));
                else if (n == 0 || (errno != EAGAIN && errno != EINTR)) done = true;
                // Searches all input so far, so a blank line split across two reads is still
                // found.
                const auto head_end = c.in.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    if (auto t = request_target(std::string_view(c.in).substr(0, head_end))) {
                        c.out = http_answer(200, "OK", "text/html; charset=utf-8", kPage);
                        // The first well-formed request supplies the target. Later ones get the
                        // page too but do not replace it.
                        if (!target) {
                            target = std::move(*t);
                            c.taken = true;
                        }
                    } else {
                        c.out = http_answer(400, "Bad Request", "text/plain", "");
                    }
                    done = false;
                } else if (c.in.size() > kMostHead) {
                    c.out = http_answer(431, "Request Header Fields Too Large", "text/plain", "");
                    done = false;
                }
            }
            // A new answer is tried immediately, without waiting for poll to report the socket
            // writable. If the socket is full, EAGAIN leaves the rest for a later pass.
            if (!done && !c.out.empty() && (polled[next].revents & POLLOUT || c.sent == 0)) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise
                // SIGPIPE could end the whole process.
                const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
                if (n > 0) c.sent += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EINTR) done = true;
                if (c.sent == c.out.size()) done = true;
            }
            if (done) {
                ::close(c.fd);
                c.fd = -1;
                // Clearing this on any close, whether the answer was sent, failed or ran out of
                // time, lets the main loop finish.
                c.taken = false;
            }
        }
        std::erase_if(connections, [](const CallbackConnection& c) { return c.fd < 0; });
    }
    // Connections still open when the loop ends are dropped without waiting for them.
    for (auto& c : connections) ::close(c.fd);
    ::close(listener);
    if (!target) {
        sender.set_value(std::string(failed ? "Server error: the server stopped accepting requests"
                                            : "Authentication timed out"));
        return;
    }
    // Sent after the sockets are closed, so the port is no longer held by this listener when the
    // waiting sign-in wakes.
    sender.set_value(read_callback_target(*target));
}

}  // namespace

// ---- the session lock ----

void SessionLock::lock() {
    // Each caller draws a ticket and waits for its turn, so the lock is granted in order of
    // arrival. It is not recursive: a second lock on the same thread waits behind its own first
    // ticket and never returns.
    std::unique_lock lock(mu_);
    const std::uint64_t ticket = next_++;
    cv_.wait(lock, [&] { return serving_ == ticket; });
}

void SessionLock::unlock() {
    {
        std::lock_guard lock(mu_);
        ++serving_;
    }
    // Waiters share one condition variable but wait for different tickets. Waking just one could
    // pick the wrong thread, which would sleep again while the next in line is never woken.
    cv_.notify_all();
}

SessionLock& session_lock() {
    static auto* lock = new SessionLock;  // never destroyed: detached work may still use it
    return *lock;
}

// ---- the session on the blocking pool ----

void set_session_backing(std::optional<SessionBacking> backing) {
    // An empty optional brings back the default store and keychain. Calls that already copied
    // their backing finish with the old one.
    std::lock_guard lock(backing_mu);
    backing_override = std::move(backing);
}

Result<std::optional<AuthSession>> load_session(lib::AppHandle app) {
    using R = Result<std::optional<AuthSession>>;
    // The backing is captured on the calling thread before the task is queued, and the task owns
    // its copy until the call ends. Save and clear do the same.
    return on_blocking_pool<R>(
        app,
        [b = current_backing()] { return token_store::load(*b.store, *b.keychain); }, &R::failure);
}

// The session is copied into the task. This does not take the session lock; callers that must
// exclude other writers hold it around the call.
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

// Decodes to raw bytes first and repairs UTF-8 at the end, because one character can span several
// escapes: "%C3%A9" is a single one. "a%20b+c" becomes "a b c".
std::string percent_decode_bytes(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%') {
            // True when two characters follow the percent sign. If they are not both hex digits, a
            // lone '%' is written and both are dropped, so "%zzA" becomes "%A".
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

// Picks the outcome from the raw query and decodes only the value it returns. Code and state
// together win over an error, and a description wins over the bare error code:
// "/callback?error=denied&error_description=User+cancelled" gives "User cancelled".
CallbackResult read_callback_target(std::string_view target) {
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return std::string("No query parameters in callback");
    std::string_view query = target.substr(mark + 1);
    // The query ends at a second question mark: "code=a&state=b?x=1" is read as "code=a&state=b".
    if (const auto second = query.find('?'); second != std::string_view::npos) query = query.substr(0, second);

    std::optional<std::string_view> code, state, error, description;
    while (true) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        // Pieces without '=' are ignored, and a repeated key keeps its last value. An empty value
        // still counts as present. Keys are compared undecoded.
        if (const auto eq = piece.find('='); eq != std::string_view::npos) {
            const auto key = piece.substr(0, eq);
            const auto value = piece.substr(eq + 1);
            if (key == "code") code = value;
            else if (key == "state") state = value;
            else if (key == "error") error = value;
            else if (key == "error_description") description = value;
        }
        // Tested after the piece is handled, so the last one, which has no '&' behind it, is not
        // lost.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    if (code && state) return CallbackSuccess{percent_decode_bytes(*code), percent_decode_bytes(*state)};
    if (description) return percent_decode_bytes(*description);
    if (error) return percent_decode_bytes(*error);
    return std::string("Missing code or state parameter");
}

// The detached thread owns the promise, so the caller may drop the future without waiting.
// Failures to bind, timeouts and provider errors all arrive through the future as text.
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
    // An unset or empty variable falls back to xdg-open.
    const std::string program = env && *env ? env : "xdg-open";
    // The URL is passed as one argument with no shell between, so characters such as '&' need no
    // quoting.
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawnp returns the error code itself, so rc is used here and not errno.
    if (const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0)
        return program + ": " + std::strerror(rc);
    int status = 0;
    // Waits for the opener to exit, which reaps the child and reveals its exit code; a signal
    // merely restarts the wait.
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
    // Checked first because the provider name goes straight into the URL paths below.
    if (provider != "google" && provider != "discord") return R::failure("Unsupported provider: " + provider);
    TSN_INFO_F(kAuthTarget, (log::Fields{{"provider", provider}}), "Starting OAuth login flow");

    // Started before the browser is opened, so the listener is already under way when the redirect
    // comes. A failed bind is reported later, through the future.
    auto callback = start_callback_server(options.callback_timeout, options.callback_port);
    // The same string goes into the address request and the code exchange, since OAuth expects
    // both to name the same redirect.
    const std::string redirect_uri = "http://localhost:" + std::to_string(options.callback_port) + "/callback";
    const cloud::http::Limits defaults{0, 0, 0, true};

    cloud::http::Request address;
    address.url = cloud::with_query(options.api_base + "/auth/" + provider + "/url/", {{"redirect_uri", redirect_uri}});
    address.limits = defaults;
    auto answer = cloud::http::perform(address);
    // The order matters: no answer at all, then a bad status, then an error recorded despite a
    // good status, and only then is the body parsed.
    if (!answer.answered) return R::failure("Failed to get OAuth URL: " + answer.error.value_or("no answer"));
    if (!success(answer.status)) return R::failure("Backend returned error: " + cloud::http::status_line(answer.status));
    if (answer.error) return R::failure("Failed to parse OAuth URL response: " + *answer.error);
    auto oauth = records::from_text<OAuthUrlResponse>(answer.body);
    if (!oauth) return R::failure("Failed to parse OAuth URL response: " + oauth.error());
    // Kept for comparison with the state that the redirect brings back.
    const std::string expected_state = oauth->state;

    if (auto err = options.open_url(oauth->auth_url)) return R::failure("Failed to open browser: " + *err);
    TSN_INFO(kAuthTarget, "Browser opened for OAuth authorization");

    CallbackResult result;
    try {
        // Blocks until the listener reports a request, a failure or its timeout. The exception
        // covers a listener thread that could not be started.
        result = callback.get();
    } catch (const std::future_error&) {
        return R::failure("Callback channel closed unexpectedly");
    }
    if (auto* failure = std::get_if<std::string>(&result)) return R::failure(*failure);
    const auto& returned = std::get<CallbackSuccess>(result);
    // A different state means the redirect does not belong to this attempt, so its code is not
    // exchanged.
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
        // Taken only for the save. Holding it while the user is in the browser would block
        // refreshes and sign-out for the whole wait.
        std::lock_guard lock(session_lock());
        saved = save_session(app, session);
    }
    if (saved) return R::failure(*saved);
    TSN_INFO_F(kAuthTarget, (log::Fields{{"user_email", session.user.email}}), "OAuth login successful");
    return session;
}

// ---- refresh ----

std::string AuthError::message() const {
    // Both kinds that mean there is no usable session share one fixed text, so callers see a
    // single "session_ended" case; the other two pass on their detail.
    switch (kind) {
        case Kind::SessionExpired:
        case Kind::NoActiveSession: return "session_ended";
        case Kind::Request:
        case Kind::Storage: return text;
    }
    return text;
}

RefreshOutcome refresh_session(lib::AppHandle app) { return refresh_session(app, cloud::cloud_api_base()); }

// Reads the stored pair, trades its refresh token for a new pair and saves that. It does not take
// the session lock: the caller should hold it, as refresh_after_rejection does, so that no other
// holder changes the pair between the read and the save.
RefreshOutcome refresh_session(lib::AppHandle app, const std::string& api_base) {
    using K = AuthError::Kind;
    auto loaded = load_session(app);
    if (!loaded) return AuthError{K::Storage, loaded.error()};
    if (!*loaded) return AuthError{K::NoActiveSession, {}};
    // Refers into `loaded`, which must stay alive until the user has been copied into the new
    // session.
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
        // The reply is read for tokens only, so the user is carried over from the stored session.
        AuthSession fresh{pair->access, pair->refresh, current.user};
        if (auto err = save_session(app, fresh)) return AuthError{K::Storage, *err};
        TSN_INFO(kAuthTarget, "Access token refreshed successfully");
        return fresh;
    }
    // Only these statuses end the session and clear it. With any other failure, such as a 503 or
    // no answer, the stored pair stays and a later attempt can use it.
    if (answer.status == 400 || answer.status == 401) {
        if (auto err = clear_session(app)) return AuthError{K::Storage, *err};
        return AuthError{K::SessionExpired, {}};
    }
    return AuthError{K::Request, "Backend returned error: " + cloud::http::status_line(answer.status)};
}

cloud::ApiResult<std::string> SessionTokenSource::current_access_token() {
    auto loaded = load_session(app_);
    if (!loaded) return cloud::ApiError::local_file(loaded.error());
    // The source is tied to one user. If somebody else has signed in since, their token is not
    // handed to work begun for the first account.
    if (!*loaded || (*loaded)->user.id != user_id_) return cloud::ApiError::other_account();
    return (*loaded)->access_token;
}

cloud::ApiResult<std::string> SessionTokenSource::refresh_after_rejection(const std::string& rejected) {
    // Held across the read, the request and the save, so refreshes through this method run one at
    // a time.
    std::lock_guard lock(session_lock());
    auto loaded = load_session(app_);
    if (!loaded) return cloud::ApiError::local_file(loaded.error());
    if (!*loaded) return cloud::ApiError::other_account();
    // If two requests are rejected with token A, the first to get the lock refreshes to B. The
    // second then finds B stored instead of A and returns it without another refresh.
    if ((*loaded)->access_token != rejected) {
        // Another holder of the lock replaced the pair meanwhile.
        if ((*loaded)->user.id != user_id_) return cloud::ApiError::other_account();
        return (*loaded)->access_token;
    }
    auto outcome = refresh_session(app_, api_base_);
    if (auto* fresh = std::get_if<AuthSession>(&outcome)) {
        // Checked here as well, because the comparison above looks at the token and not at whose
        // session it is.
        if (fresh->user.id != user_id_) return cloud::ApiError::other_account();
        return fresh->access_token;
    }
    // A missing session is reported as another account, just as in current_access_token, while a
    // refused refresh token is reported as an expired session.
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
    // Held until the clear is done, so a refresh cannot save a new pair in between and bring the
    // session back.
    std::lock_guard lock(session_lock());
    auto loaded = load_session(app);
    // A session that is absent or cannot be read skips the backend call, but the clear below still
    // runs.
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
    // Runs whatever the backend answered, so signing out works offline; the result reports only
    // whether the local clear succeeded.
    return clear_session(app);
}

}  // namespace tsn::auth
