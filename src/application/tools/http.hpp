#pragma once
// One GET through a fresh libcurl handle for the tool downloads: redirects followed, the body
// handed over in pieces. No limit on the whole transfer, but one that does not connect within
// 30 s or then moves nothing for `stall` fails. Hooks may stop the transfer with a failure text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tsn::tools::http {

struct Hooks {
    // Called once the final answer's headers are in (redirects already followed).
    std::function<std::optional<std::string>(int status, std::optional<std::uint64_t> length)> on_headers;
    std::function<std::optional<std::string>(std::string_view piece)> on_piece;
};

struct Outcome {
    bool sent = false;                   // an answer's headers arrived
    int status = 0;
    std::optional<std::string> error;    // the client's description of a failure
    std::optional<std::string> stopped;  // the text a hook stopped the transfer with
};

Outcome get(const std::string& url, const std::optional<std::string>& user_agent, const Hooks& hooks,
            std::chrono::seconds stall = std::chrono::seconds(60));

// "404 Not Found"
std::string status_text(int status);

}  // namespace tsn::tools::http
