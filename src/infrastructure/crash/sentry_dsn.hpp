#pragma once
// The endpoint of an error-tracking project: "https://<public key>@<host>[:port]/[path/]<project id>".

#include <optional>
#include <string>
#include <string_view>

namespace tsn::crash {

struct Dsn {
    std::string text;        // as given
    std::string scheme;      // "https" or "http"
    std::string public_key;
    std::string host;        // with ":port" when given
    std::string path;        // between host and project id, "/" at both ends
    std::string project_id;

    static std::optional<Dsn> parse(std::string_view text);
    // Where envelopes are posted: "<scheme>://<host><path>api/<project id>/envelope/".
    std::string envelope_url() const;
    // The X-Sentry-Auth header's value.
    std::string auth_header(std::string_view client) const;
};

}  // namespace tsn::crash
