#pragma once
// Whether a text parses as an absolute http or https URL under the WHATWG URL rules.

#include <string_view>

namespace tsn::records {

// True when `text` parses as an absolute URL whose (lower-cased) scheme is "http" or "https".
// Hosts outside ASCII are taken as they are; ASCII hosts, IPv4 and IPv6 literals and ports are
// checked as the URL standard checks them.
bool is_http_url(std::string_view text);

}  // namespace tsn::records
