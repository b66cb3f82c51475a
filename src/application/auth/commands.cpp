/*
 * Maps account commands onto the session operations and answers with the user alone, so a caller
 * never receives tokens. The refresh is the one handler that takes the session lock here. Changes
 * to the session are passed on through the notices, which run on the calling task before the reply
 * is returned.
 */
#include "application/auth/commands.hpp"

#include "application/auth/auth.hpp"

#include <mutex>

namespace tsn::auth {

namespace {

void tell(const std::function<void(lib::AppHandle)>& notice, lib::AppHandle app) {
    if (notice) notice(app);
}

}  // namespace

void register_auth_commands(lib::Registry& r, SyncNotices notices, std::function<LoginOptions()> login_options) {
    // Replaced before the handlers copy it, because calling an empty std::function throws.
    if (!login_options) login_options = default_login_options;
    r.add("auth_get_session", [](lib::Call& call) -> lib::Reply {
        auto session = load_session(call.app());
        if (!session) return lib::fail(session.error());
        // Having no session is a normal, empty answer, not an error.
        if (!*session) return lib::ok();
        return lib::ok((*session)->user);
    });

    r.add("auth_login", [notices, login_options](lib::Call& call, std::string provider) -> lib::Reply {
        auto session = login(call.app(), provider, login_options());
        if (!session) return lib::fail(session.error());
        tell(notices.signed_in, call.app());
        return lib::ok(session->user);
    });

    r.add("auth_refresh_token", [notices](lib::Call& call) -> lib::Reply {
        RefreshOutcome outcome;
        {
            // refresh_session expects its caller to hold this lock. The block ends before the
            // notice below, so a hook that takes the same non-recursive lock does not deadlock.
            std::lock_guard lock(session_lock());
            outcome = refresh_session(call.app());
        }
        if (auto* fresh = std::get_if<AuthSession>(&outcome)) return lib::ok(fresh->user);
        const auto& error = std::get<AuthError>(outcome);
        // A Request or Storage error leaves the sync side untold, since it does not mean that the
        // session is gone.
        if (error.kind == AuthError::Kind::SessionExpired || error.kind == AuthError::Kind::NoActiveSession)
            tell(notices.session_changed, call.app());
        return lib::fail(error.message());
    });

    r.add("auth_logout", [notices](lib::Call& call) -> lib::Reply {
        tell(notices.signed_out, call.app());
        // A failed sign-out returns here, so the hook runs once; on success it runs twice and must
        // tolerate the repeat.
        if (auto err = logout(call.app())) return lib::fail(*err);
        tell(notices.signed_out, call.app());
        return lib::ok();
    });
}

}  // namespace tsn::auth
