/*
 * Splits a DSN text into its parts by position, refusing malformed input with an empty result, and
 * builds the envelope URL and the authentication value from those parts.
 */
#include "infrastructure/crash/sentry_dsn.hpp"

#include <algorithm>
#include <cctype>

namespace tsn::crash {

std::optional<Dsn> Dsn::parse(std::string_view text) {
    Dsn d;
    d.text = std::string(text);
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    d.scheme = std::string(text.substr(0, scheme_end));
    if (d.scheme != "https" && d.scheme != "http") return std::nullopt;
    std::string_view rest = text.substr(scheme_end + 3);

    const auto at = rest.find('@');
    const auto first_slash = rest.find('/');
    // The '@' must come before the first slash, otherwise it belongs to the path: in "h/a@b/1" it
    // stands at 3 and the slash at 1, so the text is refused.
    if (at == std::string_view::npos || (first_slash != std::string_view::npos && at > first_slash)) return std::nullopt;
    std::string_view user = rest.substr(0, at);
    if (const auto colon = user.find(':'); colon != std::string_view::npos) user = user.substr(0, colon);  // old secret
    if (user.empty()) return std::nullopt;
    d.public_key = std::string(user);
    rest.remove_prefix(at + 1);

    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    d.host = std::string(rest.substr(0, slash));
    if (d.host.find_first_of("@?# ") != std::string::npos) return std::nullopt;
    std::string_view path = rest.substr(slash);  // begins with '/'
    if (const auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Cuts at the last slash: "/a/b/42" gives project id "42" and path "/a/b/", while "/42" gives
    // path "/". A bare "/" leaves the id empty and is refused below.
    const auto last = path.rfind('/');
    d.project_id = std::string(path.substr(last + 1));
    d.path = std::string(path.substr(0, last + 1));
    if (d.project_id.empty() ||
        !std::all_of(d.project_id.begin(), d.project_id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    return d;
}

// The path begins and ends with a slash, so none is added around it.
std::string Dsn::envelope_url() const { return scheme + "://" + host + path + "api/" + project_id + "/envelope/"; }

std::string Dsn::auth_header(std::string_view client) const {
    return "Sentry sentry_version=7, sentry_key=" + public_key + ", sentry_client=" + std::string(client);
}

}  // namespace tsn::crash
