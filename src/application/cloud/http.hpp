#pragma once
// One blocking HTTP exchange through a fresh libcurl handle, for the cloud client and the sign-in
// requests. Bodies can be streamed both ways; failure texts never carry the request address.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tsn::cloud::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Limits {
    long connect_seconds = 0;  // 0: the library's default
    long total_seconds = 0;    // 0: none
    long idle_seconds = 0;     // 0: none; otherwise the longest stretch without data
    bool follow_redirects = false;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    // A streamed body: fills the buffer, answers the bytes written (0 at the end) or nothing to abort.
    std::function<std::optional<std::size_t>(char* buffer, std::size_t size)> body_source;
    std::optional<std::uint64_t> body_length;  // of a streamed body, when known
    // A streamed answer body: each piece as it arrives; a text stops the transfer with it.
    std::function<std::optional<std::string>(int status, std::string_view piece)> on_piece;
    // A kept answer body longer than this stops the transfer and marks it too_large (0: no cap).
    std::size_t max_body = 0;
    Limits limits;
    bool https_only = false;  // also for redirects; otherwise http and https
};

struct Response {
    bool answered = false;  // a status line arrived
    int status = 0;
    Headers headers;
    std::string body;                    // when no on_piece was given
    std::optional<std::string> error;    // the transfer failed (address removed)
    std::optional<std::string> stopped;  // the text on_piece stopped the transfer with
    bool too_large = false;              // the body passed max_body and was cut off
};

Response perform(const Request& request);

// "404 Not Found"; "<unknown status code>" in place of an unknown reason phrase.
std::string status_line(int status);

// `text` without any occurrence of `url`.
std::string without_address(std::string text, const std::string& url);

// application/x-www-form-urlencoded form of one value.
std::string form_encode(std::string_view value);

}  // namespace tsn::cloud::http
