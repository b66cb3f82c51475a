/*
 * Runs one blocking HTTP transfer per call on a libcurl handle that is created and freed within
 * that call. The request is translated into curl options, and curl then calls back for header
 * lines, body pieces and upload data, with a stack-held record tying those callbacks to the
 * request and the response being filled. The outcome of the transfer lands in the response as a
 * status, a stop text, a too-large mark or an error text. Small helpers format status lines, strip
 * the address from error texts and encode form values.
 */
#include "application/cloud/http.hpp"

#include "infrastructure/net/web_protocols.hpp"

#include <curl/curl.h>

#include <mutex>

namespace tsn::cloud::http {

namespace {

// curl's global setup has to come before the first handle; `call_once` makes concurrent first
// callers wait until it has finished.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The user pointer of the three callbacks. It borrows the request, response and handle, so it is
// valid only while `perform` is running.
struct Exchange {
    const Request* request = nullptr;
    Response* response = nullptr;
    CURL* curl = nullptr;
    // Tells a stop asked for by `on_piece` apart from a real write failure, since curl returns an
    // error code for both.
    std::optional<std::string> stopped;
};

int current_status(CURL* curl) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
}

// curl passes one header line at a time, without a terminating null. Returning any other count
// than the one received aborts the transfer, so skipped lines also report their full length.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        ex.response->headers.clear();  // a redirect or an interim answer came first
        return size * count;
    }
    const auto colon = line.find(':');
    // The blank line that closes the header block ends up here.
    if (colon == std::string_view::npos) return size * count;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
    // "Content-Type: text/plain\r\n" is stored as "Content-Type" and "text/plain". Repeated names
    // stay separate entries, in order of arrival.
    ex.response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    // A streamed body bypasses both `response.body` and the `max_body` cap.
    if (ex.request->on_piece) {
        if (auto stop = ex.request->on_piece(current_status(ex.curl), std::string_view(data, n))) {
            ex.stopped = std::move(stop);
            return 0;
        }
        return n;
    }
    // The piece that would pass the cap is dropped whole: with a cap of 100 and 80 bytes held, a
    // piece of 30 leaves 80. A body of exactly 100 is accepted.
    if (ex.request->max_body && ex.response->body.size() + n > ex.request->max_body) {
        ex.response->too_large = true;
        return 0;
    }
    ex.response->body.append(data, n);
    return n;
}

// A count of 0 ends the upload, while an empty optional aborts it, which `perform` then reports as
// an error.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const auto n = ex.request->body_source(buffer, size * count);
    if (!n) return CURL_READFUNC_ABORT;
    return *n;
}

}  // namespace

Response perform(const Request& request) {
    global_init();
    Response response;
    CURL* curl = curl_easy_init();
    if (!curl) {
        response.error = "the HTTP client could not be created";
        return response;
    }
    Exchange ex{&request, &response, curl, std::nullopt};
    char errbuf[CURL_ERROR_SIZE] = {0};
    // The protocol limit is set before anything is sent; if curl rejects it, the call ends with
    // `answered` still false.
    if (tsn::net::allow_only_web_protocols(curl, request.https_only) != CURLE_OK) {
        curl_easy_cleanup(curl);
        response.error = "the HTTP client could not be created";
        return response;
    }

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Keeps curl from using signals for timeouts, which is unsuitable in a multi-threaded program.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
    if (request.limits.connect_seconds > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, request.limits.connect_seconds);
    if (request.limits.total_seconds > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.limits.total_seconds);
    if (request.limits.idle_seconds > 0) {
        // Less than 1 byte per second over `idle_seconds` ends the transfer, so a slow but moving
        // one is not cut off by this limit.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request.limits.idle_seconds);
    }
    if (request.limits.follow_redirects) {
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    }

    // No header of the library's own beyond what the framing needs.
    curl_slist* headers = curl_slist_append(nullptr, "Accept:");
    // A name with a colon and no value removes curl's own header; without `Expect` an upload does
    // not wait for a 100 answer.
    headers = curl_slist_append(headers, "Expect:");
    bool typed = false;
    for (const auto& [name, value] : request.headers) {
        // An empty value needs the "Name;" form, because curl would read "Name:" as a request to
        // remove the header.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        headers = curl_slist_append(headers, line.c_str());
        typed = typed || curl_strequal(name.c_str(), "Content-Type");
    }
    // Otherwise curl would add its form content type to a POST body for which the caller named no
    // type.
    if (!typed) headers = curl_slist_append(headers, "Content-Type:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    // A body source takes precedence over `body` when both are set.
    if (request.body_source) {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(curl, CURLOPT_READDATA, &ex);
        if (request.body_length)
            curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*request.body_length));
        // `CURLOPT_UPLOAD` implies PUT; any other method replaces just the verb.
        if (request.method != "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.body) {
        // curl keeps this pointer without copying, so the request must outlive the transfer. The
        // explicit size lets bodies contain null bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // States an empty body; without a size curl would try to read one through its read
        // callback.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
    } else if (request.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode code = curl_easy_perform(curl);
    // Read after failures too: a connection lost in mid-body gives both a status and an `error`.
    response.status = current_status(curl);
    response.answered = response.status > 0;
    // Stops and cap overruns also make curl return an error code, so they are sorted out first and
    // leave `error` unset.
    if (ex.stopped) {
        response.stopped = std::move(ex.stopped);
    } else if (code != CURLE_OK && !response.too_large) {
        std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        response.error = without_address(std::move(text), request.url);
    }
    // curl does not copy the header list, so it can be freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return response;
}

std::string status_line(int status) {
    static const std::pair<int, const char*> phrases[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
        {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
        {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
        {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
        {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
        {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
        {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
        {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : phrases)
        if (code == status) return std::to_string(status) + " " + phrase;
    return std::to_string(status) + " <unknown status code>";
}

std::string without_address(std::string text, const std::string& url) {
    // An empty search text matches at every position and erases nothing, so the loop below would
    // never end.
    if (url.empty()) return text;
    for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at)) text.erase(at, url.size());
    return text;
}

// Works byte by byte, so "a b&c" becomes "a+b%26c" and a multi-byte UTF-8 character becomes
// several escapes.
std::string form_encode(std::string_view value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes from 0x80 up give a table index of 0 to 15 after the shift.
    for (unsigned char c : value) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace tsn::cloud::http
