#pragma once
// The HTTP client behind the page's "plugin:http|fetch": HTTPS only, never to loopback, private,
// link-local or other non-public addresses (checked on every redirect, and the connection is
// pinned to the checked address), bodies capped at 10 MiB.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct sockaddr;

namespace tsn::desktop {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct FetchRequest {
    std::string url;
    std::string method = "GET";
    Headers headers{};
    std::optional<std::string> body{};
};

struct FetchResponse {
    int status = 0;
    std::string status_text;
    std::string url;  // after redirects
    Headers headers;
    std::string body;
};

// True for addresses on the public internet.
bool is_public_address(const sockaddr* address);

struct FetchPolicy {
    bool https_only = true;
    std::function<bool(const sockaddr*)> address_allowed = is_public_address;
    std::size_t max_body = 10u * 1024 * 1024;
    int max_redirects = 5;
    long timeout_seconds = 30;
    std::string ca_file;  // empty: the system's certificates
};

// The response, or the failure as text for the page.
std::variant<FetchResponse, std::string> http_fetch(const FetchRequest& request, const FetchPolicy& policy = {});

std::string base64_encode(std::string_view bytes);

}  // namespace tsn::desktop
