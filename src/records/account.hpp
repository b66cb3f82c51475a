#pragma once
// The signed-in account: the user, the sign-in answers, the token pair, the stored session, and
// the failure of an account action.

#include "records/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tsn::records {

struct AuthUser {
    std::int64_t id = 0;
    std::string email;
    std::string first_name;
    std::string last_name;
    std::string avatar_url;  // may be empty

    bool operator==(const AuthUser&) const = default;
};

template <>
struct Record<AuthUser> {
    static constexpr std::string_view name = "AuthUser";
    static auto fields() {
        using S = AuthUser;
        return std::make_tuple(required("id", &S::id), required("email", &S::email),
                               required("first_name", &S::first_name), required("last_name", &S::last_name),
                               required("avatar_url", &S::avatar_url));
    }
};

struct OAuthUrlResponse {
    std::string auth_url;
    std::string state;
};

template <>
struct Record<OAuthUrlResponse> {
    static constexpr std::string_view name = "OAuthUrlResponse";
    static auto fields() {
        return std::make_tuple(required("auth_url", &OAuthUrlResponse::auth_url),
                               required("state", &OAuthUrlResponse::state));
    }
};

struct OAuthCallbackResponse {
    std::string access;
    std::string refresh;
    AuthUser user;
    bool created = false;
};

template <>
struct Record<OAuthCallbackResponse> {
    static constexpr std::string_view name = "OAuthCallbackResponse";
    static auto fields() {
        using S = OAuthCallbackResponse;
        return std::make_tuple(required("access", &S::access), required("refresh", &S::refresh),
                               required("user", &S::user), required("created", &S::created));
    }
};

struct TokenRefreshResponse {
    std::string access;
    std::string refresh;
};

template <>
struct Record<TokenRefreshResponse> {
    static constexpr std::string_view name = "TokenRefreshResponse";
    static auto fields() {
        return std::make_tuple(required("access", &TokenRefreshResponse::access),
                               required("refresh", &TokenRefreshResponse::refresh));
    }
};

// The credential-store value, written as compact text.
struct Tokens {
    std::string access_token;
    std::string refresh_token;

    bool operator==(const Tokens&) const = default;
};

template <>
struct Record<Tokens> {
    static constexpr std::string_view name = "Tokens";
    static auto fields() {
        return std::make_tuple(required("access_token", &Tokens::access_token),
                               required("refresh_token", &Tokens::refresh_token));
    }
};

// The session kept under "session" in the auth store; tokens are left out when absent.
struct StoredSession {
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    AuthUser user;

    bool operator==(const StoredSession&) const = default;
};

template <>
struct Record<StoredSession> {
    static constexpr std::string_view name = "StoredSession";
    static auto fields() {
        using S = StoredSession;
        return std::make_tuple(omit_when_absent(optional("access_token", &S::access_token)),
                               omit_when_absent(optional("refresh_token", &S::refresh_token)),
                               required("user", &S::user));
    }
};

// The session in memory: both tokens always present.
struct AuthSession {
    std::string access_token;
    std::string refresh_token;
    AuthUser user;

    bool operator==(const AuthSession&) const = default;
};

inline Tokens tokens_of(const AuthSession& s) { return {s.access_token, s.refresh_token}; }
inline StoredSession stored_without_tokens(const AuthSession& s) { return {std::nullopt, std::nullopt, s.user}; }
inline StoredSession stored_with_tokens(const AuthSession& s) { return {s.access_token, s.refresh_token, s.user}; }
// A session from a stored one that holds both tokens; nothing otherwise.
std::optional<AuthSession> session_from_stored(const StoredSession& s);
// The pair from the credential store and the stored user; a single stored token is dropped.
AuthSession session_from_stored(const StoredSession& s, const Tokens& t);

// ---- account actions ("sync_erase_cloud_data", "sync_delete_account") ----

enum class AccountActionCode : std::uint8_t {
    NotSignedIn,
    Offline,
    SessionExpired,
    StorageUnavailable,
    TeamHasMembers,
    Failed,
};

template <>
struct Enum<AccountActionCode> {
    static constexpr std::string_view name = "AccountActionCode";
    static constexpr std::array<std::pair<AccountActionCode, std::string_view>, 6> names{{
        {AccountActionCode::NotSignedIn, "not_signed_in"},
        {AccountActionCode::Offline, "offline"},
        {AccountActionCode::SessionExpired, "session_expired"},
        {AccountActionCode::StorageUnavailable, "storage_unavailable"},
        {AccountActionCode::TeamHasMembers, "team_has_members"},
        {AccountActionCode::Failed, "failed"},
    }};
};

// The command's error value, written as a value tree. `teams` is empty except for TeamHasMembers.
struct AccountActionError {
    AccountActionCode code = AccountActionCode::Failed;
    std::vector<std::string> teams;

    bool operator==(const AccountActionError&) const = default;
};

template <>
struct Record<AccountActionError> {
    static constexpr std::string_view name = "AccountActionError";
    static auto fields() {
        return std::make_tuple(required("code", &AccountActionError::code),
                               required("teams", &AccountActionError::teams));
    }
};

// The team names of the service's error body: the string `name` of each element of its `teams`
// array, in order; anything else is skipped.
std::vector<std::string> blocking_team_names(const json::Value& error_body);

}  // namespace tsn::records
