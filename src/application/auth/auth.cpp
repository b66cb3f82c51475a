/*
 * Runs the account session from sign-in to sign-out. login binds a loopback HTTP listener, sends
 * the browser to its start address, and waits on a future that the listener's thread fills from
 * the provider's redirect; the returned code is then exchanged for tokens and stored. The two
 * threads share an ExpectedState, which must be set before the browser opens or its requests are
 * refused. Refresh and sign-out work on the stored session through the blocking pool.
 * session_lock() orders work on that session: refresh_session does not take it, so callers sharing
 * the session hold it around the call.
 */
#include "application/auth/auth.hpp"

#include "application/cloud/http.hpp"
#include "infrastructure/log/log.hpp"
#include "infrastructure/overrides/overrides.hpp"
#include "json/json_text.hpp"


#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

// Handed to posix_spawnp so that the browser opener runs with this process's environment, such as
// its display and PATH settings.
extern char** environ;

namespace tsn::auth {

using records::OAuthCallbackResponse;
using records::OAuthUrlResponse;
using records::TokenRefreshResponse;

namespace {

// The page the listener answers with: the taken callback's, or a refusal's.
std::string sign_in_page(std::string_view heading, std::string_view text) {
    // Both arguments go into the markup as they are, without escaping, so a caller has to pass
    // text that is already valid HTML. The callers here pass fixed literals.
    std::string page =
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
        "        <h1>";
    page.append(heading).append("</h1>\n        <p>").append(text).append("</p>\n    </div>\n</body>\n</html>");
    return page;
}

const std::string& success_page() {
    // Built on first use and kept for the life of the process, so the returned reference stays
    // valid. The language makes the initialization of a local static run once even if two threads
    // arrive together.
    static const std::string page = sign_in_page("Sign in successful", "You can close this tab and return to Tessarindo.");
    return page;
}

const std::string& refused_page() {
    static const std::string page = sign_in_page(
        "Not the sign-in Tessarindo is waiting for",
        "This address does not belong to the sign-in in progress. Start it again from Tessarindo.");
    return page;
}

// Guards backing_override, which one thread may replace while another starts a session call.
std::mutex backing_mu;
std::optional<SessionBacking> backing_override;

// Returns the override if one is set, else a new pair of the real store and keychain. The result
// is a copy made under the lock, so a task holding it keeps working on the same backing when the
// override changes later.
SessionBacking current_backing() {
    std::lock_guard lock(backing_mu);
    if (backing_override) return *backing_override;
    return {std::make_shared<AppAuthStore>(), std::make_shared<OsKeychain>()};
}

// Runs one token-store call on the blocking pool and waits for it.
template <class R, class F>
R on_blocking_pool(lib::AppHandle app, F f, R (*failed)(std::string)) {
    // get() rethrows here whatever the task threw, and `failed` turns the text into the caller's
    // own result type. Session calls therefore report a failed task as an ordinary error value.
    // The calling thread is blocked until the task ends.
    try {
        return app.runtime().blocking(std::move(f)).get();
    } catch (const std::exception& e) {
        return failed(std::string("Session task failed: ") + e.what());
    } catch (...) {
        return failed("Session task failed: unknown failure");
    }
}

// Builds a flat JSON object whose values are all strings; names and values both pass through the
// JSON string writer. The size test places the commas: `out` is just "{" before the first member,
// so two members give {"code":"x","redirect_uri":"y"}, and an empty list gives {}.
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
        // The lead byte's high bits give the sequence length: 0xxxxxxx is 1, 110xxxxx is 2,
        // 1110xxxx is 3, 11110xxx is 4. Zero marks a byte that cannot start a sequence, such as a
        // stray continuation byte.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // The length is checked against the end first, so the continuation loop cannot read past a
        // sequence that was cut off.
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (ok && len > 1) {
            // The mask keeps the payload bits of the lead byte: for length 3 it is 0xFF >> 4 =
            // 0x0F. E2 82 AC thus starts as 2, becomes 0x82 after the second byte and 0x20AC after
            // the third.
            std::uint32_t cp = c & (0xFF >> (len + 1));
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
            // The smallest code point that needs this length. Anything below it is an overlong
            // form: C0 80 decodes to 0, which is under 0x80, so it is refused. Surrogates and
            // values above 0x10FFFF are refused as well.
            const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
            ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (!ok) {
            out += "\xEF\xBF\xBD";
            // Advances by one byte, not by the claimed length, so a valid character right after a
            // broken lead byte is kept. C0 80 yields two replacement characters, one for each
            // byte.
            ++i;
            continue;
        }
        out.append(bytes, i, len);
        i += len;
    }
    return out;
}

// The value of one hexadecimal digit in either case, or -1 for another character;
// percent_decode_bytes tests for the negative value before combining two digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The fields of a callback's query (after the first "?", up to the next): the last of each key,
// not yet decoded. None when the target has no query.
struct CallbackFields {
    // Views into the target that was parsed, so that string must outlive them. An absent key is
    // nullopt, while "code=" gives a present but empty value.
    std::optional<std::string_view> code, state, error, description;
};

std::optional<CallbackFields> callback_fields(std::string_view target) {
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(mark + 1);
    // "/callback?code=a&state=b?x=1" is read as "code=a&state=b"; what follows the second question
    // mark is ignored.
    if (const auto second = query.find('?'); second != std::string_view::npos) query = query.substr(0, second);
    CallbackFields fields;
    while (true) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        // Splits at the first "=", so a value may contain further ones. A piece without "=" is
        // skipped. Keys are compared as sent, before decoding, so a percent-encoded key is not
        // recognized.
        if (const auto eq = piece.find('='); eq != std::string_view::npos) {
            const auto key = piece.substr(0, eq);
            const auto value = piece.substr(eq + 1);
            if (key == "code") fields.code = value;
            else if (key == "state") fields.state = value;
            else if (key == "error") fields.error = value;
            else if (key == "error_description") fields.description = value;
        }
        // The test comes after the piece is handled, because the last piece has no "&" behind it.
        // It also keeps amp + 1 from being computed on npos.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return fields;
}

// Both views point into the request head given to request_line and are valid only as long as that
// text is.
struct RequestLine {
    std::string_view method;
    std::string_view target;
};

// The method and target of a complete request head ("GET /callback?.. HTTP/1.1"); none for a
// malformed one.
std::optional<RequestLine> request_line(std::string_view head) {
    const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
    const auto first = line.find(' ');
    const auto last = line.rfind(' ');
    // Needs a non-empty method and two separate spaces. In "GET /callback HTTP/1.1" the first
    // space is at 3 and the last at 13, so the target is the 9 characters from position 4.
    if (first == std::string_view::npos || first == 0 || last == first) return std::nullopt;
    const std::string_view target = line.substr(first + 1, last - first - 1);
    // A further space inside the target means that the line had more than three parts. The rfind
    // with position 0 is a prefix test, so HTTP/1.0 and HTTP/1.1 both pass.
    if (target.empty() || target.find(' ') != std::string_view::npos || line.substr(last + 1).rfind("HTTP/1.", 0) != 0)
        return std::nullopt;
    return RequestLine{line.substr(0, first), target};
}

// Content-Length counts the bytes of `body`, not its characters. Together with "Connection: close"
// it tells the browser where the answer ends, as the listener serves one request per connection.
std::string http_answer(int status, std::string_view reason, std::string_view type, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    out += "Content-Type: " + std::string(type) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

}  // namespace

namespace {

// The values of a request head's Cookie headers, joined with "; ".
std::string cookie_header(std::string_view head) {
    std::string out;
    // Starting from the first line feed skips the request line, so its text cannot be taken for a
    // header.
    std::size_t at = head.find('\n');
    while (at != std::string_view::npos) {
        const auto next = head.find('\n', at + 1);
        std::string_view line = head.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        constexpr std::string_view kName = "cookie:";
        // Header names are case-insensitive, so the line's side is lowered before it is compared
        // with the lower-case constant. The value keeps its leading space, which browser_matches
        // trims away.
        if (line.size() >= kName.size() &&
            std::equal(kName.begin(), kName.end(), line.begin(),
                       [](char x, char y) { return x == std::tolower(static_cast<unsigned char>(y)); })) {
            if (!out.empty()) out += "; ";
            out.append(line.substr(kName.size()));
        }
        at = next;
    }
    return out;
}

// Compares without stopping at the first difference, so the time taken does not show how many
// leading characters were right. A difference in length does return early.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;  // every byte looked at, whatever the first difference
    for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

// 128 random bits as hexadecimal.
std::string random_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from `got` until all 16 are there. Other errors throw std::system_error.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        // High half first: the byte 0xA7 becomes "a7". Sixteen bytes give 32 characters that need
        // no escaping in a path or a cookie value.
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

}  // namespace

// Decides the answer to one complete request head, without touching the socket. The browser comes
// twice: first to the start path, which hands it a cookie and redirects it to the provider, then
// to /callback, which must bring back both the expected state and that cookie. `taken` is filled
// only in the second case, and is what tells the listener that its wait is over.
CallbackAnswer answer_callback_request(std::string_view head, ExpectedState& expected) {
    constexpr const char* kHtml = "text/html; charset=utf-8";
    const auto line = request_line(head);
    if (!line) return {http_answer(400, "Bad Request", "text/plain", ""), std::nullopt};
    // The query is cut off before the path is compared. Without a "?" the find gives npos, and
    // substr then returns the whole target.
    const auto path = line->target.substr(0, line->target.find('?'));
    if (line->method == "GET" && path.starts_with("/start/")) {
        // This uses the start address up: a second request for the same path gets the refusal
        // page, even from the same browser.
        const auto start = expected.take_start(path);
        if (!start) return {http_answer(400, "Bad Request", kHtml, refused_page()), std::nullopt};
        std::string out = "HTTP/1.1 302 Found\r\nLocation: " + start->first + "\r\n";
        // HttpOnly keeps the cookie from page scripts, and Path limits it to the callback.
        // SameSite=Lax still lets it be sent when the provider's redirect navigates the browser
        // back, which Strict could prevent. Max-Age is 600 seconds.
        out += std::string("Set-Cookie: ") + kBrowserCookie + "=" + start->second +
               "; Path=/callback; Max-Age=600; HttpOnly; SameSite=Lax\r\n";
        out += "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        return {std::move(out), std::nullopt};
    }
    if (line->method != "GET" || path != "/callback")
        return {http_answer(404, "Not Found", kHtml, refused_page()), std::nullopt};
    const auto fields = callback_fields(line->target);
    // The state is decoded before it is compared, because the provider may percent-encode it on
    // the way back. The checks run from left to right, so fields->state is read only once it is
    // known to exist.
    if (!fields || !fields->state || !expected.matches(percent_decode_bytes(*fields->state)) ||
        !expected.browser_matches(cookie_header(head)))
        return {http_answer(400, "Bad Request", kHtml, refused_page()), std::nullopt};
    // The target is copied into a string because `head` points into the connection's buffer, which
    // is gone once the connection closes.
    return {http_answer(200, "OK", kHtml, success_page()), std::string(line->target)};
}

// ---- who owns the other end of a loopback connection ----

namespace {

// One end of a TCP connection in a form both owner lookups can use. For IPv4 the last 12 address
// bytes stay zero, which lets diag_uid copy all 16 without a case for each family.
struct Endpoint {
    int family = AF_UNSPEC;
    std::uint16_t port = 0;      // network order
    unsigned char address[16]{};  // 4 bytes for IPv4
};

std::optional<Endpoint> endpoint_of(const sockaddr_storage& s) {
    Endpoint e;
    e.family = s.ss_family;
    if (s.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(s);
        e.port = in.sin_port;
        std::memcpy(e.address, &in.sin_addr, 4);
    } else if (s.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
        e.port = in6.sin6_port;
        std::memcpy(e.address, &in6.sin6_addr, 16);
    } else {
        return std::nullopt;
    }
    return e;
}

// The owner as the kernel's socket diagnostics tell it: the socket whose own end is `peer` and
// whose other end is `local`.
std::optional<unsigned> diag_uid(const Endpoint& peer, const Endpoint& local) {
    // Asks for one exact connection rather than a dump of the table. Seen from the browser's
    // socket the ends are swapped: its source is our peer, and its destination is our local end.
    const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return std::nullopt;
    // One second at most for the kernel's reply, since this runs on the listener's only thread and
    // holds up its other connections.
    timeval patience{1, 0};
    ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = static_cast<std::uint8_t>(peer.family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    // Accepts a socket in whatever TCP state; the states that say nothing about the owner are
    // sorted out after the reply.
    ask.request.idiag_states = ~0u;
    ask.request.id.idiag_sport = peer.port;
    ask.request.id.idiag_dport = local.port;
    std::memcpy(ask.request.id.idiag_src, peer.address, sizeof ask.request.id.idiag_src);
    std::memcpy(ask.request.id.idiag_dst, local.address, sizeof ask.request.id.idiag_dst);
    // The "no cookie" value makes the kernel look the socket up by its addresses and ports alone.
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::optional<unsigned> uid;
    if (::send(nl, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
        alignas(nlmsghdr) char buf[8192];
        ssize_t n;
        do n = ::recv(nl, buf, sizeof buf, 0);
        while (n < 0 && errno == EINTR);
        auto* h = reinterpret_cast<nlmsghdr*>(buf);
        // When no such socket exists the kernel replies with an error message, whose type differs,
        // so `uid` stays empty. The length is checked before the payload is read as inet_diag_msg.
        if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // A socket closed by its owner, or one in TIME_WAIT, names no owner (the latter says 0).
            if (m->idiag_state != TCP_TIME_WAIT && m->idiag_state != TCP_SYN_RECV && m->idiag_inode != 0)
                uid = m->idiag_uid;
        }
    }
    ::close(nl);
    return uid;
}

// The same from /proc/net/tcp or tcp6, where the diagnostics are not there.
std::optional<unsigned> proc_net_uid(const Endpoint& peer, const Endpoint& local) {
    const bool v6 = peer.family == AF_INET6;
    auto text = [&](const Endpoint& e) {
        char out[48];
        std::string words;
        for (int i = 0; i < (v6 ? 4 : 1); ++i) {
            std::uint32_t word;
            std::memcpy(&word, e.address + 4 * i, 4);
            std::snprintf(out, sizeof out, "%08X", word);
            words += out;
        }
        std::snprintf(out, sizeof out, ":%04X", ntohs(e.port));
        return words + out;
    };
    // The table lists a socket's own end first and the other end second. Our side of the
    // connection has a row too, with the two swapped, and must not match.
    const std::string own = text(peer), other = text(local);
    std::FILE* f = std::fopen(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", "re");
    if (!f) return std::nullopt;
    std::optional<unsigned> uid;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        char a[64], b[64];
        unsigned state = 0, owner = 0;
        unsigned long inode = 0;
        // Skips the columns that are not needed and keeps the addresses, state, owner and inode.
        // The table's heading line does not start with a number, so it yields no fields and is
        // passed over.
        if (std::sscanf(line, " %*d: %63s %63s %x %*s %*s %*s %u %*d %lu", a, b, &state, &owner, &inode) != 5) continue;
        if (own != a || other != b) continue;
        if (state != TCP_TIME_WAIT && state != TCP_SYN_RECV && inode != 0) uid = owner;
        // Stops at the first row for this pair of ends, even if its state or inode leaves the
        // owner unknown.
        break;
    }
    std::fclose(f);
    return uid;
}

}  // namespace

// Tries the kernel's diagnostics first and reads the table only if they give no owner. An empty
// result means that the owner is unknown, which the listener treats like a foreign user.
std::optional<unsigned> loopback_peer_uid(const sockaddr_storage& peer, const sockaddr_storage& local) {
    const auto p = endpoint_of(peer), l = endpoint_of(local);
    if (!p || !l || p->family != l->family) return std::nullopt;
    if (auto uid = diag_uid(*p, *l)) return uid;
    return proc_net_uid(*p, *l);
}

namespace {

// One connection of the callback listener: its request so far, then its answer being written.
struct CallbackConnection {
    // Owned by the connection list in callback_server_thread, which closes it explicitly; the
    // struct itself has no destructor to do so.
    int fd;
    std::chrono::steady_clock::time_point deadline;
    std::string in;
    // Its emptiness also marks the phase: while it is empty the connection is reading, and once it
    // is filled the connection is writing and no more input is read.
    std::string out;  // the answer, once the request is complete
    std::size_t sent = 0;
    bool taken = false;  // the request that ends the sign-in
};

std::string failed_to_start(int err, const char* address, std::uint16_t port) {
    return std::string("Failed to start callback server: ") + std::strerror(err) + " (" + address + ":" +
           std::to_string(port) + ")";
}

// A listening socket on one loopback address; the errno on failure. EAFNOSUPPORT and
// EADDRNOTAVAIL from IPv6 mean the host has none.
std::variant<int, int> listen_on_loopback(int family, std::uint16_t port) {
    // Non-blocking, so that accept4 returns at once when a waiting connection has vanished between
    // poll and accept. Both alternatives of the result are int, hence the index: 0 holds the
    // descriptor, 1 the errno.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::variant<int, int>(std::in_place_index<1>, errno);
    int yes = 1;
    // Lets a retry bind beside the last sign-in's closed connections; a port that another socket
    // listens on still fails the bind (and no port sharing: SO_REUSEPORT is never set).
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int rc;
    if (family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (rc != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // Saved before close, which may overwrite errno.
        const int err = errno;
        ::close(fd);
        return std::variant<int, int>(std::in_place_index<1>, err);
    }
    return std::variant<int, int>(std::in_place_index<0>, fd);
}

// The loopback listener, on one thread. Every connection is served beside the others, has
// kRequestTime to send its request head and kAnswerTime to take the answer, and at most
// kMostConnections are held: a new one closes the oldest still sending its request. Connections
// whose other end is not this user's are closed at once, unread. Idle, slow or stray connections
// thus cannot hold up the browser's. Without a free descriptor it closes its oldest such
// connection, or else leaves the new ones in the backlog for a moment. `wake` readable ends it.
void callback_server_thread(std::promise<CallbackResult> sender, std::chrono::milliseconds timeout,
                            std::vector<int> listeners, int wake_fd, std::shared_ptr<ExpectedState> expected) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kRequestTime = std::chrono::seconds(3);
    constexpr auto kAnswerTime = std::chrono::seconds(3);
    constexpr auto kNoDescriptorPause = std::chrono::milliseconds(100);
    constexpr std::size_t kMostConnections = 32;
    // Checked after each read of up to 4096 bytes, so a head without its end can grow to at most
    // 16384 + 4096 = 20480 bytes before it is answered with 431.
    constexpr std::size_t kMostHead = 16 * 1024;
    const auto ends = Clock::now() + timeout;
    const unsigned own_uid = ::getuid();

    std::vector<CallbackConnection> connections;  // oldest first
    std::optional<std::string> target;
    bool failed = false;
    bool stopped = false;
    // While this lies in the future the listening sockets are left out of the poll. Its initial
    // value is the clock's epoch, so listening begins at once.
    Clock::time_point listen_again{};

    // Reads what arrived and writes what it can of the answer; false once the connection is done.
    auto serve = [&](CallbackConnection& c, short revents, Clock::time_point now) {
        if (now >= c.deadline || (revents & (POLLERR | POLLNVAL)) != 0) return false;
        if (c.out.empty()) {
            // POLLHUP leads to a read as well, because data may still be waiting before the end of
            // the stream. With neither flag set the connection just goes on waiting.
            if ((revents & (POLLIN | POLLHUP)) == 0) return true;
            char buf[4096];
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n == 0) return false;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            c.in.append(buf, static_cast<std::size_t>(n));
            // The blank line ends the head, and what follows it is not looked at. The search
            // covers everything received so far, so an end split over two reads is still found.
            if (const auto head_end = c.in.find("\r\n\r\n"); head_end != std::string::npos) {
                auto answer = answer_callback_request(std::string_view(c.in).substr(0, head_end), *expected);
                c.out = std::move(answer.response);
                // Only the first accepted callback sets the target and marks its connection. The
                // main loop waits for the marked one to finish writing.
                if (answer.taken && !target) {
                    target = std::move(answer.taken);
                    c.taken = true;
                }
            } else if (c.in.size() > kMostHead) {
                c.out = http_answer(431, "Request Header Fields Too Large", "text/plain", "");
            } else {
                return true;
            }
            // The answer gets its own time, counted from when the request was complete, rather
            // than what was left of the request's.
            c.deadline = now + kAnswerTime;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process. After a partial send the next call resumes at `sent`: with
        // 600 of 900 bytes gone, it offers the remaining 300.
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) c.sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        return c.sent < c.out.size();
    };
    auto close_at = [&](std::size_t i) {
        ::close(connections[i].fd);
        // Later connections move down by one place, so code that walks the list while closing has
        // to go from the back.
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
    };
    // Closes the oldest connection still sending its request; false when there is none.
    auto drop_oldest_idle = [&] {
        // New connections are appended, so the first match is the oldest. Those with an answer
        // under way are spared, which includes the taken callback.
        const auto it = std::find_if(connections.begin(), connections.end(), [](auto& c) { return c.out.empty(); });
        if (it == connections.end()) return false;
        close_at(static_cast<std::size_t>(it - connections.begin()));
        return true;
    };
    auto ours = [own_uid](int fd, const sockaddr_storage& peer) {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
        const auto uid = loopback_peer_uid(peer, local);
        // An unknown owner counts as not ours, so the connection is closed unless the lookup
        // positively names this user.
        return uid && *uid == own_uid;
    };
    auto accept_some = [&](int listener) {
        // The limit on tries returns control to the main loop, so a stream of new connections
        // cannot keep those already held from being served. Accepting also stops once a callback
        // was taken.
        for (std::size_t tries = 0; tries < kMostConnections && !target; ++tries) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                const int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) return;
                if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
                // Closing one held connection frees a descriptor for the next try. If there is
                // none to close, the pause below takes over, because poll would otherwise report
                // the waiting connection again at once.
                if ((err == EMFILE || err == ENFILE) && drop_oldest_idle()) continue;
                // Out of descriptors or memory: the connections wait in the backlog meanwhile.
                listen_again = Clock::now() + kNoDescriptorPause;
                return;
            }
            if (!ours(fd, peer)) {
                ::close(fd);
                continue;
            }
            if (connections.size() >= kMostConnections && !drop_oldest_idle()) {
                ::close(fd);
                continue;
            }
            const auto now = Clock::now();
            connections.push_back(CallbackConnection{fd, now + kRequestTime, {}, {}, 0, false});
            // The request may already have arrived, so it is read right away rather than after
            // another poll. If nothing is there yet, recv reports EAGAIN and the connection stays.
            if (!serve(connections.back(), POLLIN, now)) close_at(connections.size() - 1);
        }
    };

    std::vector<pollfd> polled;
    for (;;) {
        const auto now = Clock::now();
        // Done once the taken request's answer is written (or its time is up).
        const bool answering = std::any_of(connections.begin(), connections.end(), [](auto& c) { return c.taken; });
        // The overall timeout applies only while no callback was taken. A callback accepted just
        // before it can still have its answer written.
        if ((target && !answering) || (!target && now >= ends)) break;
        const bool listening = !target && now >= listen_again;
        polled.clear();
        // The earliest moment at which something is due: the end of the wait, the end of an accept
        // pause, or a connection's deadline. poll sleeps no longer than that.
        auto wake = target ? now + kAnswerTime : ends;
        if (!target && !listening) wake = std::min(wake, listen_again);
        for (auto& c : connections) {
            polled.push_back(pollfd{c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
            wake = std::min(wake, c.deadline);
        }
        // The order in `polled` matters below: connections come first, then the wake descriptor at
        // index `served`, then the listeners from served + 1.
        polled.push_back(pollfd{wake_fd, POLLIN, 0});
        if (listening)
            for (int l : listeners) polled.push_back(pollfd{l, POLLIN, 0});
        // Rounded up, since poll counts whole milliseconds. With 0.4 ms left, rounding down would
        // give 0 and the loop would spin until the moment arrived.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait, 0)));
        if (ready < 0 && errno != EINTR) {
            failed = true;
            break;
        }
        const std::size_t served = connections.size();
        if (ready > 0 && polled[served].revents != 0) {
            stopped = true;
            break;
        }
        const auto after = Clock::now();
        // Runs after a timeout or an interrupted poll too, with no events, so that expired
        // connections are closed. Going backwards keeps connections[i] and polled[i] paired while
        // entries are removed. New connections are accepted only afterwards for the same reason.
        for (std::size_t i = served; i-- > 0;)
            if (!serve(connections[i], ready > 0 ? polled[i].revents : 0, after)) close_at(i);
        if (listening && ready > 0) {
            for (std::size_t k = 0; k < listeners.size() && !failed; ++k) {
                const short revents = polled[served + 1 + k].revents;
                if (revents & (POLLERR | POLLNVAL)) failed = true;
                else if (revents & POLLIN) accept_some(listeners[k]);
            }
            if (failed) break;
        }
    }
    // The sockets are closed before the result is set, so whoever waits on the future finds the
    // port no longer listened on.
    for (auto& c : connections) ::close(c.fd);
    for (int l : listeners) ::close(l);
    // A callback that was taken wins over a stop or failure that came while its answer was being
    // written; the error texts are for the case without one.
    if (!target) {
        sender.set_value(std::string(stopped  ? "The sign-in was ended"
                                     : failed ? "Server error: the server stopped accepting requests"
                                              : "Authentication timed out"));
        return;
    }
    sender.set_value(read_callback_target(*target));
}

}  // namespace

// ---- the session lock ----

void SessionLock::lock() {
    std::unique_lock lock(mu_);
    // Each caller draws a number and waits until it is served, so the lock is granted in the order
    // of arrival. With 4 being served, holders of 5 and 6 wait, and 5 goes first. A thread that
    // locks again while holding it waits for itself forever.
    const std::uint64_t ticket = next_++;
    cv_.wait(lock, [&] { return serving_ == ticket; });
}

void SessionLock::unlock() {
    {
        std::lock_guard lock(mu_);
        ++serving_;
    }
    // Wakes every waiter, because just one holds the next ticket. Waking a single one could pick
    // the wrong thread, which would go back to sleep while the right one was never told.
    cv_.notify_all();
}

SessionLock& session_lock() {
    static auto* lock = new SessionLock;  // never destroyed: detached work may still use it
    return *lock;
}

// ---- the session on the blocking pool ----

void set_session_backing(std::optional<SessionBacking> backing) {
    std::lock_guard lock(backing_mu);
    // Affects calls that start later. One already handed to the pool keeps the backing it
    // captured; nullopt brings the real store and keychain back.
    backing_override = std::move(backing);
}

// Succeeds with an empty optional when no session is stored, so callers test twice: first for
// failure, then for a session. The backing is chosen on the calling thread, before the task is
// queued.
Result<std::optional<AuthSession>> load_session(lib::AppHandle app) {
    using R = Result<std::optional<AuthSession>>;
    return on_blocking_pool<R>(
        app,
        [b = current_backing()] { return token_store::load(*b.store, *b.keychain); }, &R::failure);
}

// The session is copied into the task, so the pool does not depend on the caller's object. An
// empty Error means success. The function takes no lock itself; login holds session_lock() around
// it.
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

std::string_view callback_page() { return success_page(); }

// Decodes query text: "a%20b+c" becomes "a b c". The bytes are collected first and made valid
// UTF-8 at the end, because one character may be spread over several escapes, as in "%C3%A9". A
// byte that fits no sequence, such as "%FF", comes out as U+FFFD.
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

// Turns the query into a code and state, or into the text to report. Both have to be present for
// success; otherwise the provider's description is preferred to its shorter error code. The state
// is only decoded here, and comparing it is left to the caller.
CallbackResult read_callback_target(std::string_view target) {
    const auto fields = callback_fields(target);
    if (!fields) return std::string("No query parameters in callback");
    if (fields->code && fields->state)
        return CallbackSuccess{percent_decode_bytes(*fields->code), percent_decode_bytes(*fields->state)};
    if (fields->description) return percent_decode_bytes(*fields->description);
    if (fields->error) return percent_decode_bytes(*fields->error);
    return std::string("Missing code or state parameter");
}

// The path is random, so another local program cannot guess it and use up the start address before
// the browser does.
ExpectedState::ExpectedState() : start_path_("/start/" + random_token()) {}

// Called from the login thread while the listener's thread is already serving, hence the lock.
// Until this runs there is no state, so both the start address and the callback are refused.
void ExpectedState::set(std::string state, std::string destination) {
    std::lock_guard lock(mu_);
    state_ = std::move(state);
    destination_ = std::move(destination);
}

bool ExpectedState::matches(std::string_view state) const {
    std::lock_guard lock(mu_);
    return state_ && same_secret(*state_, state);
}

std::optional<std::pair<std::string, std::string>> ExpectedState::take_start(std::string_view path) {
    std::lock_guard lock(mu_);
    // `cookie_` doubles as the mark that the address was used: once it is set, no later request
    // gets through. The test and the assignment share one lock, so two requests cannot both pass.
    if (!state_ || destination_.empty() || cookie_ || !same_secret(path, start_path_)) return std::nullopt;
    cookie_ = random_token();
    return std::pair{destination_, *cookie_};
}

// Looks for the cookie that take_start gave out, which ties the callback to the browser that
// opened the start address. Without a completed start nothing matches. If the name occurs several
// times, one right value is enough.
bool ExpectedState::browser_matches(std::string_view header) const {
    std::lock_guard lock(mu_);
    if (!cookie_) return false;
    bool found = false;
    while (!header.empty()) {
        const auto end = header.find(';');
        std::string_view pair = header.substr(0, end);
        while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
        while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
        if (const auto eq = pair.find('='); eq != std::string_view::npos && pair.substr(0, eq) == kBrowserCookie)
            found = same_secret(pair.substr(eq + 1), *cookie_) || found;
        if (end == std::string_view::npos) break;
        header.remove_prefix(end + 1);
    }
    return found;
}

struct CallbackListener::Control {
    std::uint16_t port = 0;
    bool listening = false;
    // An eventfd that the thread polls beside its sockets; -1 until it is created.
    int wake = -1;
    std::thread thread;

    ~Control() {
        // The thread must have ended before the descriptor is closed, since it may still be
        // polling it.
        stop();
        if (wake >= 0) ::close(wake);
    }
    void stop() {
        // Makes a repeated stop harmless, as well as one on a listener whose thread was not
        // started. The wait is short, because the thread leaves its loop as soon as it sees the
        // wake descriptor.
        if (!thread.joinable()) return;
        // An eventfd takes exactly eight bytes, added to its counter. The thread does not read it
        // back, so it stays readable and the wake-up is not lost if it comes before the poll.
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
        thread.join();
    }
};

// The special members are defined here because destroying the held Control needs its full type.
// Assigning over a running listener destroys the old Control, which stops and joins its thread.
CallbackListener::CallbackListener() : control_(std::make_unique<Control>()) {}
CallbackListener::CallbackListener(CallbackListener&&) noexcept = default;
CallbackListener& CallbackListener::operator=(CallbackListener&&) noexcept = default;
CallbackListener::~CallbackListener() = default;

// Tells whether the start succeeded, not whether the thread is still running: neither stop nor a
// timeout clears it. A moved-from listener has no Control and gives false.
bool CallbackListener::listening() const { return control_ && control_->listening; }

std::string CallbackListener::start_url() const {
    return "http://localhost:" + std::to_string(control_ ? control_->port : 0) + expected->start_path();
}

void CallbackListener::stop() {
    if (control_) control_->stop();
}

// Returns a listener in every case. If starting failed, listening() is false and `result` is
// already settled, so a caller can fetch the reason without waiting.
CallbackListener start_callback_server(std::chrono::milliseconds timeout, std::uint16_t port) {
    CallbackListener listener;
    listener.control_->port = port;
    std::promise<CallbackResult> sender;
    listener.result = sender.get_future();

    // Every address the name "localhost" reaches is bound before anything else happens, so no
    // other user's listener can be where the browser goes.
    std::vector<int> sockets;
    // Closes what was bound so far and delivers the reason through the same future that would have
    // carried the callback.
    auto give_up = [&](std::string text) {
        for (int fd : sockets) ::close(fd);
        sender.set_value(std::move(text));
        return std::move(listener);
    };
    const auto v4 = listen_on_loopback(AF_INET, port);
    if (v4.index() == 1) return give_up(failed_to_start(std::get<1>(v4), "127.0.0.1", port));
    sockets.push_back(std::get<0>(v4));
    const auto v6 = listen_on_loopback(AF_INET6, port);
    // A host without IPv6 goes on with IPv4 alone. Another failure, such as the port being in use
    // there, ends the start.
    if (v6.index() == 0) sockets.push_back(std::get<0>(v6));
    else if (const int err = std::get<1>(v6); err != EAFNOSUPPORT && err != EADDRNOTAVAIL)
        return give_up(failed_to_start(err, "[::1]", port));

    listener.control_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listener.control_->wake < 0) return give_up(failed_to_start(errno, "127.0.0.1", port));
    try {
        // The vector is copied, but the descriptors in it now belong to the thread, which closes
        // them when it ends. They must not be closed here after a successful start.
        listener.control_->thread = std::thread(callback_server_thread, std::move(sender), timeout, sockets,
                                                listener.control_->wake, listener.expected);
    } catch (const std::system_error&) {
        // The sender went down with the failed start: the receiver sees a broken channel.
        for (int fd : sockets) ::close(fd);
        return listener;
    }
    listener.control_->listening = true;
    return listener;
}

// ---- sign-in ----

Error open_in_browser(const std::string& url) {
    const std::string program = overrides::test_override_or("TSN_URL_OPENER", "xdg-open");
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    if (const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0)
        return program + ": " + std::strerror(rc);
    int status = 0;
    // Waiting also reaps the child, which would otherwise remain as a zombie. A signal may
    // interrupt the wait, in which case it is repeated.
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
    // The name becomes part of the request path without escaping, so just these two exact
    // spellings are let through.
    if (provider != "google" && provider != "discord") return R::failure("Unsupported provider: " + provider);
    TSN_INFO_F(kAuthTarget, (log::Fields{{"provider", provider}}), "Starting OAuth login flow");

    // Ended, and its port free again, however the flow ends.
    auto callback = start_callback_server(options.callback_timeout, options.callback_port);
    if (!callback.listening()) {
        try {
            // The future is settled when the listener did not start, so this does not block. A
            // thread that could not be created leaves a broken promise instead of a text, which is
            // the exception below.
            return R::failure(std::get<std::string>(callback.result.get()));
        } catch (const std::future_error&) {
            return R::failure("Callback channel closed unexpectedly");
        }
    }
    // Sent with the request for the address and again with the code exchange, because OAuth
    // requires the two to be identical.
    const std::string redirect_uri = "http://localhost:" + std::to_string(options.callback_port) + "/callback";
    const cloud::http::Limits defaults{0, 0, 0, true};

    cloud::http::Request address;
    address.url = cloud::with_query(options.api_base + "/auth/" + provider + "/url/", {{"redirect_uri", redirect_uri}});
    address.limits = defaults;
    auto answer = cloud::http::perform(address);
    // Three separate checks: no answer at all, an answer with a failing status, and a good status
    // whose body could not be received properly. Each has its own message.
    if (!answer.answered) return R::failure("Failed to get OAuth URL: " + answer.error.value_or("no answer"));
    if (!success(answer.status)) return R::failure("Backend returned error: " + cloud::http::status_line(answer.status));
    if (answer.error) return R::failure("Failed to parse OAuth URL response: " + *answer.error);
    auto oauth = records::from_text<OAuthUrlResponse>(answer.body);
    if (!oauth) return R::failure("Failed to parse OAuth URL response: " + oauth.error());
    const std::string expected_state = oauth->state;
    // The address goes into a Location header.
    if (oauth->auth_url.empty() || std::any_of(oauth->auth_url.begin(), oauth->auth_url.end(), [](char c) {
            // Covers spaces and control characters; a CR or LF would end the header line and start
            // another. The cast matters where char is signed: a byte from 0x80 up would be
            // negative there and be refused too.
            return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
        }))
        return R::failure("Failed to parse OAuth URL response: auth_url is not an address");
    // Must come before the browser opens, since the start address is refused until a destination
    // is set.
    callback.expected->set(expected_state, oauth->auth_url);

    // The browser gets the listener's one-time start address, which leads on to the provider: the
    // state stays off the command lines of the opener and the browser.
    if (auto err = options.open_url(callback.start_url())) return R::failure("Failed to open browser: " + *err);
    TSN_INFO(kAuthTarget, "Browser opened for OAuth authorization");

    CallbackResult result;
    try {
        // Blocks until the callback was taken, the time ran out or the listener failed.
        result = callback.result.get();
    } catch (const std::future_error&) {
        return R::failure("Callback channel closed unexpectedly");
    }
    if (auto* failure = std::get_if<std::string>(&result)) return R::failure(*failure);
    const auto& returned = std::get<CallbackSuccess>(result);
    // The listener already matched the state before it accepted the callback; this checks the
    // decoded value that came through the future once more before the code is used.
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
        // Held for the store write alone. Waiting for the user and the network happens without it,
        // so work on the session already stored is not held up during a sign-in.
        std::lock_guard lock(session_lock());
        saved = save_session(app, session);
    }
    if (saved) return R::failure(*saved);
    TSN_INFO_F(kAuthTarget, (log::Fields{{"user_email", session.user.email}}), "OAuth login successful");
    return session;
}

// ---- refresh ----

std::string AuthError::message() const {
    // The two kinds that mean there is no usable session share one fixed word, and the others pass
    // on their own text. The final return covers a value outside the enumeration.
    switch (kind) {
        case Kind::SessionExpired:
        case Kind::NoActiveSession: return "session_ended";
        case Kind::Request:
        case Kind::Storage: return text;
    }
    return text;
}

RefreshOutcome refresh_session(lib::AppHandle app) { return refresh_session(app, cloud::cloud_api_base()); }

// Loads the session, trades its refresh token for a new pair, and stores that before returning it.
// It does not lock: the session lock is not recursive, and refresh_after_rejection already holds
// it here. Two unlocked calls could send the same refresh token twice.
RefreshOutcome refresh_session(lib::AppHandle app, const std::string& api_base) {
    using K = AuthError::Kind;
    auto loaded = load_session(app);
    if (!loaded) return AuthError{K::Storage, loaded.error()};
    if (!*loaded) return AuthError{K::NoActiveSession, {}};
    // Refers into `loaded`, which therefore has to stay alive and unchanged until the new session
    // is built from it.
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
        // Both tokens are replaced, while the user is carried over from the stored session.
        AuthSession fresh{pair->access, pair->refresh, current.user};
        // If storing fails, the new tokens are not returned, so a caller does not go on with a
        // pair that the store lacks.
        if (auto err = save_session(app, fresh)) return AuthError{K::Storage, *err};
        TSN_INFO(kAuthTarget, "Access token refreshed successfully");
        return fresh;
    }
    // These two statuses mean that the refresh token was refused, so the stored session is dropped
    // and the user has to sign in again. Others, such as 500, leave it in place for a later try.
    // If dropping it fails, the storage error is reported instead.
    if (answer.status == 400 || answer.status == 401) {
        if (auto err = clear_session(app)) return AuthError{K::Storage, *err};
        return AuthError{K::SessionExpired, {}};
    }
    return AuthError{K::Request, "Backend returned error: " + cloud::http::status_line(answer.status)};
}

// Reads the stored session anew for each call, so a refresh or another sign-in is noticed. A
// session of another user is refused, which keeps work begun for one account from running with the
// token of another. It does not wait for the session lock.
cloud::ApiResult<std::string> SessionTokenSource::current_access_token() {
    auto loaded = load_session(app_);
    if (!loaded) return cloud::ApiError::local_file(loaded.error());
    if (!*loaded || (*loaded)->user.id != user_id_) return cloud::ApiError::other_account();
    return (*loaded)->access_token;
}

// Gets a token to retry with after `rejected` was refused. The lock is held from the load to the
// end of the refresh, so simultaneous rejections cause one refresh: if two requests fail with
// token A, the first stores B, and the second then finds B and returns it without asking the
// server.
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
    // Translates the refresh errors for callers of the cloud API. A session that vanished between
    // the load above and the one inside refresh_session counts as a changed account, not an
    // expired one.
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
    // Held through the server call and the clearing, so a refresh cannot store a new pair in
    // between and bring the session back.
    std::lock_guard lock(session_lock());
    auto loaded = load_session(app);
    // A session that is missing or cannot be loaded skips the server call only. The clearing below
    // still runs, so an unreadable session can be signed out of as well.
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
    // The result tells only whether the local session was cleared; a server that cannot be reached
    // does not stop the sign-out.
    return clear_session(app);
}

}  // namespace tsn::auth
