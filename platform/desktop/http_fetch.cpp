/*
 * Fetches a web address with libcurl while deciding itself where each connection goes. http_fetch
 * makes one pass per hop: it parses the address, checks the scheme, resolves the host, puts the
 * resolved addresses to the policy and runs the transfer pinned to the first of them. The
 * callbacks collect the answer in a Transfer that lives for one pass. Redirects are followed by
 * this loop and not by libcurl, so a new target meets the same checks. Failures come back as text.
 */
#include "platform/desktop/http_fetch.hpp"
#include "infrastructure/net/web_protocols.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace tsn::desktop {

namespace {

// Compares the leading bits of the address with those of each range. For the 12-bit range,
// 0xAC140101 shifted right by 20 gives 0xAC1, the same as 0xAC100000, so it is private; 0xAC200001
// gives 0xAC2 and lies outside. A length of 0 must not be used here, since it would shift a 32-bit
// value by 32.
bool public_v4(std::uint32_t a) {  // host order
    auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return !(in(0x00000000, 8) ||     // "this" network
             in(0x0A000000, 8) ||     // private
             in(0x64400000, 10) ||    // shared address space
             in(0x7F000000, 8) ||     // loopback
             in(0xA9FE0000, 16) ||    // link-local
             in(0xAC100000, 12) ||    // private
             in(0xC0000000, 24) ||    // protocol assignments
             in(0xC0A80000, 16) ||    // private
             in(0xC6120000, 15) ||    // benchmarking
             in(0xE0000000, 4) ||     // multicast
             in(0xF0000000, 4));      // reserved and broadcast
}

struct Url {
    std::string scheme, host, port;
};

// Uses libcurl's own parser, so the host and port that get checked are read the way the transfer
// reads them. Text that does not parse fails here; a missing host only leaves an empty string,
// which http_fetch refuses.
std::optional<Url> parse_url(const std::string& text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    Url out;
    auto part = [&](CURLUPart which, std::string& into, unsigned flags) {
        char* v = nullptr;
        if (curl_url_get(u.get(), which, &v, flags) != CURLUE_OK) return false;
        into = v;
        curl_free(v);
        return true;
    };
    if (!part(CURLUPART_SCHEME, out.scheme, 0)) return std::nullopt;
    part(CURLUPART_HOST, out.host, 0);
    // The flag fills in the scheme's usual port when the URL names none, such as 443 for https.
    // Without it the port would stay empty and http_fetch would refuse the address.
    part(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT);
    std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(), ::tolower);
    return out;
}

std::once_flag curl_once;

struct Transfer {
    std::size_t limit = 0;
    bool too_large = false;
    std::string body;
    int status = 0;
    std::string status_text;
    Headers headers;
};

// Returning anything but the chunk's length makes libcurl abort the transfer. The size is tested
// before appending, so the body never exceeds the limit: with a limit of 10 and 8 bytes held, a
// chunk of 3 is refused whole. This also covers answers that do not announce their length.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    if (t->body.size() + len > t->limit) {
        t->too_large = true;
        return 0;
    }
    t->body.append(data, len);
    return len;
}

// libcurl passes one whole header line per call, without a terminating null, so the length has to
// come from size and n.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.starts_with("HTTP/")) {  // a new response (after 1xx): start over
        t->headers.clear();
        auto sp = line.find(' ');
        // In "HTTP/1.1 404 Not Found" the spaces at 8 and 12 delimit the code 404 and the text
        // "Not Found". Without a second space the text stays empty.
        auto sp2 = sp == std::string::npos ? sp : line.find(' ', sp + 1);
        if (sp != std::string::npos) {
            t->status = std::atoi(line.c_str() + sp + 1);
            t->status_text = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
        }
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        // For a blank value the search gives npos, and erasing that many characters leaves an
        // empty string.
        value.erase(0, value.find_first_not_of(" \t"));
        t->headers.emplace_back(line.substr(0, colon), value);
    }
    return size * n;
}

}  // namespace

// Null and families other than IPv4 and IPv6 count as not public.
bool is_public_address(const sockaddr* address) {
    if (!address) return false;
    if (address->sa_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return public_v4(ntohl(v4->sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        const unsigned char* b = a.s6_addr;
        // A mapped address holds an IPv4 address in its last four bytes and is judged as that one,
        // so mapped loopback is refused like loopback itself. The older compatible form is refused
        // whatever it holds.
        if (IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_V4COMPAT(&a)) {
            std::uint32_t v4 = (b[12] << 24) | (b[13] << 16) | (b[14] << 8) | b[15];
            return IN6_IS_ADDR_V4MAPPED(&a) ? public_v4(v4) : false;
        }
        if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a)) return false;
        if ((b[0] & 0xfe) == 0xfc) return false;                 // unique local
        if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
        if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;  // site-local
        if (b[0] == 0xff) return false;                           // multicast
        // NAT64 with an embedded address: judge that address.
        static const unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
        if (std::memcmp(b, nat64, 12) == 0) return public_v4((b[12] << 24) | (b[13] << 16) | (b[14] << 8) | b[15]);
        return true;
    }
    return false;
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups of three: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts keep bytes from 0x80 up from being sign-extended and spoiling the neighbouring
        // bits.
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += k[(v >> 6) & 63];
        out += k[v & 63];
    }
    if (i < bytes.size()) {
        // One or two bytes remain, and padding completes the group: "M" becomes "TQ==" and "Ma"
        // becomes "TWE=".
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? k[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::variant<FetchResponse, std::string> http_fetch(const FetchRequest& request, const FetchPolicy& policy) {
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::string url = request.url;
    std::string method = request.method.empty() ? "GET" : request.method;
    std::optional<std::string> body = request.body;
    for (int hop = 0;; ++hop) {
        auto parsed = parse_url(url);
        if (!parsed) return "Invalid address: " + url;
        if (parsed->scheme != "https" && !(parsed->scheme == "http" && !policy.https_only))
            return "Only https addresses can be fetched: " + url;
        if (parsed->host.empty() || parsed->port.empty()) return "Invalid address: " + url;

        // Resolve once, check every address, and pin the connection to the first one.
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        std::string host = parsed->host;
        // An IPv6 literal comes out of the URL in brackets, which getaddrinfo does not accept.
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        if (getaddrinfo(host.c_str(), parsed->port.c_str(), &hints, &found) != 0 || !found)
            return "Could not resolve the host: " + parsed->host;
        std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
        char ip[INET6_ADDRSTRLEN] = {};
        // One refused address fails the fetch, even if the others would be allowed.
        for (addrinfo* a = found; a; a = a->ai_next)
            if (!policy.address_allowed(a->ai_addr)) return "The address is not on the public internet: " + url;
        if (found->ai_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, ip, sizeof ip);
        else
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr, ip, sizeof ip);
        // libcurl expects host:port:address here, with IPv6 in brackets. It then connects to the
        // address just checked instead of resolving the name a second time, when the answer could
        // differ.
        std::string pin = parsed->host + ":" + parsed->port + ":" + (found->ai_family == AF_INET6 ? "[" + std::string(ip) + "]" : std::string(ip));

        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl) return std::string("The HTTP client could not start");
        Transfer t;
        t.limit = policy.max_body;
        curl_slist* resolve = curl_slist_append(nullptr, pin.c_str());
        curl_slist* headers = nullptr;
        for (const auto& [k, v] : request.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
        // libcurl keeps pointers to these lists without copying them, so they must live until the
        // transfer is done.
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> g1(resolve, curl_slist_free_all), g2(headers, curl_slist_free_all);
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        // CURLOPT_CUSTOMREQUEST changes only the method's name; without this option libcurl would
        // still expect a body after a HEAD.
        if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        if (body) {
            // The bytes are not copied, so body must stay unchanged until the transfer ends. The
            // explicit size allows null bytes in it.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        }
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        if (tsn::net::allow_only_web_protocols(c, policy.https_only) != CURLE_OK)
            return std::string("The HTTP client could not start");
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");  // a proxy would connect where we did not check
        // Stops early when the announced length is too large; on_body catches the rest.
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(policy.max_body));
        curl_easy_setopt(c, CURLOPT_TIMEOUT, policy.timeout_seconds);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
        // Keeps libcurl from using signals for timeouts, which does not suit a program with
        // several threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
        if (!policy.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, policy.ca_file.c_str());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
        CURLcode rc = curl_easy_perform(c);
        // Looked at before the general error, because an abort by on_body would otherwise be
        // reported as a plain write error.
        if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) return std::string("The response is larger than 10 MiB");
        if (rc != CURLE_OK) return std::string("HTTP request failed: ") + curl_easy_strerror(rc);

        char* next = nullptr;
        // With following turned off, libcurl still works out the absolute target of a Location
        // header. Without one the pointer stays null, so a 304 is returned as an ordinary answer.
        // The string belongs to the handle and is copied into url before the handle is freed.
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
        if (t.status >= 300 && t.status < 400 && next) {
            // hop counts the redirects already followed: a limit of 5 allows six requests, and a
            // redirect from the sixth fails.
            if (hop >= policy.max_redirects) return std::string("Too many redirects");
            url = next;
            // A 303 turns the next request into a GET without a body, and 301 and 302 do so for a
            // POST. Others, such as 307 and 308, repeat the method and body.
            if (t.status == 303 || ((t.status == 301 || t.status == 302) && method == "POST")) {
                method = "GET";
                body.reset();
            }
            continue;
        }
        FetchResponse r;
        r.status = t.status;
        r.status_text = t.status_text;
        r.url = url;
        r.headers = std::move(t.headers);
        r.body = std::move(t.body);
        return r;
    }
}

}  // namespace tsn::desktop
