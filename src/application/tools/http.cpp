/*
 * Runs one blocking GET through libcurl and reports the status, a failure or a hook's stop text in
 * an Outcome. get points both callbacks at one Transfer on its stack, which must live until
 * curl_easy_perform returns. on_header waits for the blank line that ends the final answer's
 * headers; headers_done then fills the Outcome and asks on_headers, and on_body hands later pieces
 * to on_piece. headers_done can be reached from either callback or from get itself, and
 * headers_seen makes its work happen once.
 */
#include "application/tools/http.hpp"
#include "infrastructure/net/web_protocols.hpp"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

namespace tsn::tools::http {

namespace {

struct Transfer {
    CURL* curl = nullptr;
    const Hooks* hooks = nullptr;
    Outcome* out = nullptr;
    bool headers_seen = false;
    bool location = false;  // the answer being read carries a Location header
};

// Lowers only s, so the prefix must be given in lower case: "http/" matches "HTTP/1.1 200", while
// a prefix of "HTTP/" would not.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

bool headers_done(Transfer& t) {
    // A repeated call only reports whether the transfer was stopped, so on_headers is not asked
    // twice.
    if (t.headers_seen) return !t.out->stopped;
    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    t.headers_seen = true;
    t.out->sent = true;
    t.out->status = static_cast<int>(code);
    // libcurl answers -1 when no length is declared; the hook then gets an empty optional instead
    // of a huge unsigned number.
    curl_off_t length = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> declared;
    if (length >= 0) declared = static_cast<std::uint64_t>(length);
    if (t.hooks->on_headers) t.out->stopped = t.hooks->on_headers(t.out->status, declared);
    return !t.out->stopped;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * n);
    // Every answer in a redirect chain starts with its own status line, so a Location seen in an
    // earlier answer is forgotten here.
    if (starts_with_nocase(line, "http/")) t.location = false;
    else if (starts_with_nocase(line, "location:")) t.location = true;
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
        // A 302 with a Location is followed by libcurl and is not the final answer, while a 304
        // without one is. Interim codes below 200 are passed over too.
        const bool redirect = code >= 300 && code < 400 && t.location;
        if (code >= 200 && !redirect && !headers_done(t)) return 0;
    }
    return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    // Returning 0 for a non-empty piece makes libcurl abort the transfer.
    if (!headers_done(t)) return 0;
    if (t.hooks->on_piece) {
        t.out->stopped = t.hooks->on_piece(std::string_view(data, size * n));
        if (t.out->stopped) return 0;
    }
    return size * n;
}

}  // namespace

Outcome get(const std::string& url, const std::optional<std::string>& user_agent, const Hooks& hooks,
            std::chrono::seconds stall) {
    static std::once_flag init;
    // The global setup has to happen once before handles are created, even when several threads
    // make their first request together.
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Outcome out;
    CURL* curl = curl_easy_init();
    if (!curl) {
        out.error = "the HTTP client could not be created";
        return out;
    }
    Transfer t{curl, &hooks, &out};
    char message[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    if (tsn::net::allow_only_web_protocols(curl) != CURLE_OK) {
        curl_easy_cleanup(curl);
        out.error = "the HTTP client could not be created";
        return out;
    }
    // Keeps libcurl from using signals for its timeouts, as a program with several threads needs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall.count()));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    if (user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent->c_str());
    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK && !t.headers_seen) headers_done(t);  // an answer without a body
    // A hook's stop also comes back as a libcurl write error. It is kept out of error, so stopped
    // alone tells the cause.
    if (rc != CURLE_OK && !out.stopped) out.error = message[0] ? std::string(message) : curl_easy_strerror(rc);
    curl_easy_cleanup(curl);
    return out;
}

// Codes outside the table give the bare number: 418 becomes "418", with no trailing space.
std::string status_text(int status) {
    const char* reason = "";
    switch (status) {
        case 200: reason = "OK"; break;
        case 204: reason = "No Content"; break;
        case 206: reason = "Partial Content"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 304: reason = "Not Modified"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 408: reason = "Request Timeout"; break;
        case 410: reason = "Gone"; break;
        case 429: reason = "Too Many Requests"; break;
        case 500: reason = "Internal Server Error"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        default: break;
    }
    std::string text = std::to_string(status);
    if (*reason) text += std::string(" ") + reason;
    return text;
}

}  // namespace tsn::tools::http
