#pragma once
// The sync runtime in the application: its setup, the hooks through which sign-in, token refresh
// and store resets reach it, the event sink over the front end's emitter, and the sync commands.
//
//   if (auto err = sync::setup_sync_runtime(app)) TSN_ERROR(..., "Failed to start sync");
//   sync::sync_on_sign_in(app);              // after the session was stored
//   sync::note_store_reset(app, "settings.json");

#include "application/sync/cycle.hpp"
#include "application/sync/engine.hpp"
#include "application/sync/local_changes.hpp"
#include "application/sync/scheduler.hpp"
#include "lib/dispatcher.hpp"
#include "records/account.hpp"

#include <functional>
#include <memory>

namespace tsn::sync {

// The signed-in account: its user id, none when no session is stored, or the read's error.
using SessionReader = std::function<Result<std::optional<UserId>>()>;
// A cloud client for the account, made anew for every cycle and account action; by default an
// `ApiClient` on the stored session's tokens.
using ApiFactory = std::function<cloud::ApiResult<std::shared_ptr<cloud::SyncApi>>(lib::AppHandle, UserId)>;

// Replaces the client maker (tests; empty: the default).
void set_sync_api_factory(ApiFactory factory);
// Signs the deleted account out with the service and clears the stored session (tests; empty:
// the sign-in side's sign-out).
using LogoutHook = std::function<std::optional<std::string>(lib::AppHandle)>;
void set_sync_logout(LogoutHook logout);

// The answer code of a failed erase or account deletion; logs "Account action failed".
records::AccountActionError account_action_error(const cloud::ApiError& error);

// The managed state that every sync command takes as `runtime`.
struct SyncHandle {
    std::shared_ptr<SyncRuntime> runtime;
    std::shared_ptr<SyncQueue> requests;
    std::shared_ptr<LocalChanges> reload_log;
    SessionReader session;
    lib::AppHandle app;
    std::shared_ptr<FileHashCache> hashes = std::make_shared<FileHashCache>();
};

// Emits the six sync events through the front end's emitter; "sync-data-changed" carries the
// reload log's generation.
class EmitterEventSink final : public SyncEventSink {
public:
    EmitterEventSink(lib::Emitter& emitter, std::shared_ptr<LocalChanges> log)
        : emitter_(&emitter), log_(std::move(log)) {}
    void state_changed(const records::SyncStateDto& state) override;
    void progress(const records::SyncProgress& progress) override;
    void data_changed(bool sounds, bool folders, bool settings) override;
    void conflicts_changed(const std::vector<records::SyncConflict>& conflicts) override;
    void shortcuts_removed(const std::vector<records::RemovedShortcut>& removed) override;
    void deletions_held(const std::vector<records::HeldDeletion>& held) override;

private:
    void emit(std::string_view event, std::string payload);
    lib::Emitter* emitter_;
    std::shared_ptr<LocalChanges> log_;
};

// The user of the stored session.
Result<std::optional<UserId>> read_stored_session_user();

// Builds the runtime, marks the kinds of restored stores, registers the `SyncHandle`, installs
// the reload log and the request hook, and starts the scheduler. The error texts:
// "Failed to get app data dir: ..." and "The stores are not ready".
std::optional<std::string> setup_sync_runtime(lib::AppHandle app);
// The same with the session reader of the caller's choice, and the scheduler's times.
std::optional<std::string> setup_sync_runtime(lib::AppHandle app, SessionReader session, ScheduleTimes times = {});

// One attempt of the scheduler: session, then the cycle.
void attempt_cycle(const SyncHandle& handle);

// The hooks; each does nothing while sync is not set up.
void sync_on_sign_in(lib::AppHandle app);
void sync_session_changed(lib::AppHandle app);
void note_store_reset(lib::AppHandle app, const std::string& file_name);

// The account id of the stored session; "Not signed in" when none.
Result<UserId> signed_in_user_id(const SyncHandle& handle);

void register_sync_commands(lib::Registry& registry);

}  // namespace tsn::sync
