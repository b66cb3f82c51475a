#pragma once
// The account commands: "auth_get_session", "auth_login", "auth_refresh_token", "auth_logout".
// They answer the signed-in user (never a token), null, or an error text; "auth_refresh_token"
// answers "session_ended" when the session is gone.

#include "application/auth/auth.hpp"
#include "lib/dispatcher.hpp"

#include <functional>

namespace tsn::auth {

// What the commands tell the sync side; an empty one is skipped.
struct SyncNotices {
    std::function<void(lib::AppHandle)> signed_in;        // after a sign-in stored its session
    std::function<void(lib::AppHandle)> session_changed;  // the refresh found the session gone
    std::function<void(lib::AppHandle)> signed_out;       // before and after a sign-out
};

// `login_options` gives each sign-in its options; `default_login_options` when empty.
void register_auth_commands(lib::Registry& registry, SyncNotices notices,
                            std::function<LoginOptions()> login_options = {});
// With the sync runtime's hooks.
void register_auth_commands(lib::Registry& registry);

}  // namespace tsn::auth
