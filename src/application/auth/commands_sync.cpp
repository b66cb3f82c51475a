/*
 * Connects the account commands to the sync runtime. The sign-out hook looks the runtime up on
 * each call and does nothing while there is none.
 */
#include "application/auth/commands.hpp"
#include "application/sync/commands.hpp"

namespace tsn::auth {

void register_auth_commands(lib::Registry& registry) {
    SyncNotices notices;
    notices.signed_in = sync::sync_on_sign_in;
    notices.session_changed = sync::sync_session_changed;
    notices.signed_out = [](lib::AppHandle app) {
        if (auto handle = app.states().get<sync::SyncHandle>(); handle && handle->runtime) handle->runtime->sign_out();
    };
    register_auth_commands(registry, std::move(notices));
}

}  // namespace tsn::auth
