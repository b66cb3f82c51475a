/*
 * Turns stored sessions into in-memory ones and pulls team names out of an error body.
 */
#include "records/account.hpp"

namespace tsn::records {

std::optional<AuthSession> session_from_stored(const StoredSession& s) {
    // Only presence counts here: an empty token string still passes.
    if (!s.access_token || !s.refresh_token) return std::nullopt;
    return AuthSession{*s.access_token, *s.refresh_token, s.user};
}

// Tokens held by s are ignored, even a full pair, so two sources never mix.
AuthSession session_from_stored(const StoredSession& s, const Tokens& t) {
    return AuthSession{t.access_token, t.refresh_token, s.user};
}

std::vector<std::string> blocking_team_names(const json::Value& error_body) {
    std::vector<std::string> names;
    if (!error_body.is_object()) return names;
    // A missing or non-array teams gives an empty list.
    const auto teams = error_body.find("teams");
    if (teams == error_body.end() || !teams->is_array()) return names;
    for (const auto& team : *teams) {
        if (!team.is_object()) continue;
        const auto name = team.find("name");
        if (name != team.end() && name->is_string()) names.push_back(name->get<std::string>());
    }
    return names;
}

}  // namespace tsn::records
