/*
 * Carries the sync engine's traffic with the rest of the application: events go out through an
 * emitter, commands come in through a registry, and setup ties the runtime, its request queue and
 * the change log into one shared handle. Commands act on the runtime directly, and where a cycle
 * should follow they only push a request; the scheduler started in setup takes it from the queue
 * and calls `attempt_cycle`, which reads the session, builds a cloud client and runs the engine.
 * Erasing cloud data and deleting the account bypass the queue and hold the cycle lock themselves.
 * Setup must have registered the handle first, because the sign-in and store-reset entry points
 * return without effect when there is none.
 */
#include "application/sync/commands.hpp"

#include "application/auth/auth.hpp"
#include "application/stores/durable_store.hpp"
#include "application/sync/local.hpp"
#include "application/sync/profiles.hpp"
#include "infrastructure/log/log.hpp"
#include "infrastructure/paths/paths.hpp"
#include "platform/store/key_value_store.hpp"

namespace tsn::sync {

using lib::Call;
using lib::Reply;
using records::ConflictChoice;
using Handle = lib::State<SyncHandle>;

namespace {

// Maps a store file to the record kinds kept in it, for marking them after the file was recovered
// or reset. "soundboard.json" gives "sound" and "folder"; a file not listed here gives an empty
// list, so a new synced store needs its own line.
std::vector<std::string> kinds_of_store(const std::string& file_name) {
    if (file_name == "soundboard.json") return {"sound", "folder"};
    if (file_name == "settings.json") return {"device_profile"};
    return {};
}

// The result can be null, so callers test it before use.
std::shared_ptr<SyncHandle> handle_of(lib::AppHandle app) { return app.states().get<SyncHandle>(); }

// Here a set value means failure, the reverse of the `Result` overload below: an empty `Error`
// answers plain success without a value.
Reply answer(const Error& err) { return err ? lib::fail(*err) : lib::ok(); }

template <class T>
Reply answer(const Result<T>& value) {
    return value ? lib::ok(*value) : lib::fail(value.error());
}

// Only queues the request. The command that calls it answers without waiting for the cycle, so its
// reply tells nothing about whether the cycle succeeded.
void request_now(const SyncHandle& handle) { handle.requests->push(SyncRequest::Now); }

}  // namespace

// ---- events ----

void EmitterEventSink::emit(std::string_view event, std::string payload) {
    // An event that cannot be delivered is logged and dropped, so that a standard exception from
    // the emitter does not unwind into the engine code that reported the change. The payload has
    // been moved from by then, which is why the log names only the event.
    try {
        emitter_->emit(event, std::move(payload));
    } catch (const std::exception& e) {
        TSN_WARN_F(kCommandsTarget, (log::Fields{{"event", std::string(event)}, {"error", std::string(e.what())}}),
                   "Failed to emit a sync event");
    }
}

void EmitterEventSink::state_changed(const records::SyncStateDto& state) {
    emit("sync-state-changed", records::to_text(state));
}
void EmitterEventSink::progress(const records::SyncProgress& progress) {
    emit("sync-progress", records::to_text(progress));
}
void EmitterEventSink::data_changed(bool sounds, bool folders, bool settings) {
    std::uint64_t generation;
    {
        // The generation is copied under the log's mutex and the lock released before emitting. A
        // listener that reacts at once with `sync_ack_data_reload`, which takes the same mutex, is
        // therefore not blocked by this call.
        std::lock_guard lock(log_->mutex);
        generation = log_->generation;
    }
    emit("sync-data-changed", records::to_text(records::SyncDataChange{sounds, folders, settings, generation}));
}
void EmitterEventSink::conflicts_changed(const std::vector<records::SyncConflict>& conflicts) {
    emit("sync-conflicts-changed", records::to_text(conflicts));
}
void EmitterEventSink::shortcuts_removed(const std::vector<records::RemovedShortcut>& removed) {
    emit("sync-shortcuts-removed", records::to_text(removed));
}
void EmitterEventSink::deletions_held(const std::vector<records::HeldDeletion>& held) {
    emit("sync-deletions-held", records::to_text(held));
}

// ---- session and setup ----

Result<std::optional<UserId>> read_stored_session_user() {
    auto user = auth::read_stored_session();
    if (!user) return Result<std::optional<UserId>>::failure(user.error());
    // Nobody signed in is a success holding an empty optional, distinct from the failure above.
    // `attempt_cycle` relies on the difference: it notes a sign-out only for the empty optional.
    if (!*user) return std::optional<UserId>{};
    return std::optional<UserId>((*user)->id);
}

// Folds the three outcomes of the session reader into two for callers that need an account: a read
// error is passed on, and an empty session becomes the error "Not signed in".
Result<UserId> signed_in_user_id(const SyncHandle& handle) {
    auto user = handle.session();
    if (!user) return Result<UserId>::failure(user.error());
    if (!*user) return Result<UserId>::failure("Not signed in");
    return **user;
}

namespace {
// Guards both `g_factory` and `g_logout`. Readers copy the function under it and call the copy
// after unlocking, since a hook that called one of the setters would otherwise deadlock on this
// non-recursive mutex.
std::mutex g_factory_mu;
ApiFactory g_factory;
LogoutHook g_logout;

// An installed factory takes precedence; with none set, a real client is created whose token
// source is bound to this user.
cloud::ApiResult<std::shared_ptr<cloud::SyncApi>> make_api(const SyncHandle& handle, UserId user) {
    ApiFactory factory;
    {
        std::lock_guard lock(g_factory_mu);
        factory = g_factory;
    }
    if (factory) return factory(handle.app, user);
    auto client = cloud::ApiClient::create(cloud::cloud_api_base(),
                                           std::make_shared<auth::SessionTokenSource>(handle.app, user));
    if (!client) return client.error();
    return std::shared_ptr<cloud::SyncApi>(*client);
}
}  // namespace

// Passing an empty function brings back the default client, because `make_api` tests the factory
// before calling it.
void set_sync_api_factory(ApiFactory factory) {
    std::lock_guard lock(g_factory_mu);
    g_factory = std::move(factory);
}

// As with the factory, an empty hook restores the default, here `auth::logout`.
void set_sync_logout(LogoutHook logout) {
    std::lock_guard lock(g_factory_mu);
    g_logout = std::move(logout);
}

// Reduces the client's detailed errors to the few codes the caller can act on. Several kinds share
// a code, for example `Network` and `Server` both become `Offline`, so the full message is logged
// first, before that detail is lost. Only `TeamHasMembers` carries the teams along; kinds without
// a case become `Failed`.
records::AccountActionError account_action_error(const cloud::ApiError& error) {
    using Code = records::AccountActionCode;
    using K = cloud::ApiError::Kind;
    TSN_WARN_F(kCommandsTarget, (log::Fields{{"error", error.message()}}), "Account action failed");
    switch (error.kind) {
        case K::Network:
        case K::Server:
            return {Code::Offline, {}};
        case K::SessionExpired:
        case K::OtherAccount:
            return {Code::SessionExpired, {}};
        case K::StorageUnavailable:
            return {Code::StorageUnavailable, {}};
        case K::TeamHasMembers:
            return {Code::TeamHasMembers, error.teams};
        default:
            return {Code::Failed, {}};
    }
}

void attempt_cycle(const SyncHandle& handle) {
    // Must be read before the session. If the account changes in between, the cycle gets a number
    // older than the change; read afterwards, a current number could be paired with the former
    // user.
    const std::uint64_t generation = handle.runtime->session_generation();
    auto user = handle.session();
    // An unreadable session is not treated as a sign-out: the attempt ends here and the runtime
    // keeps its state until a later request.
    if (!user) {
        TSN_WARN_F(kCommandsTarget, (log::Fields{{"error", user.error()}}), "Failed to read the session for sync");
        return;
    }
    if (!*user) {
        handle.runtime->note_signed_out();
        return;
    }
    auto api = make_api(handle, **user);
    if (!api) {
        TSN_WARN_F(kCommandsTarget, (log::Fields{{"error", api.error().message()}}), "Failed to create the sync client");
        return;
    }
    run_sync_cycle(*handle.runtime, **api, **user, *handle.hashes, generation);
}

std::optional<std::string> setup_sync_runtime(lib::AppHandle app) {
    return setup_sync_runtime(app, read_stored_session_user);
}

// Returns an error text, or nothing on success. The order matters: the runtime is built and marked
// first, then registered, and only after that are the process-wide hooks set and the scheduler
// started, so an early return leaves none of those hooks pointing at a half-built instance.
std::optional<std::string> setup_sync_runtime(lib::AppHandle app, SessionReader session, ScheduleTimes times) {
    const auto data_dir = paths::app_data_dir();
    if (!data_dir) return std::string("Failed to get app data dir: ") + platform::kNoAppDataFolder;
    auto log = std::make_shared<LocalChanges>();
    auto library = std::make_shared<StoreLibrary>(app, log);
    auto store = std::make_shared<AppStateFileStore>(app);
    auto events = std::make_shared<EmitterEventSink>(app.emitter(), log);
    auto runtime = std::make_shared<SyncRuntime>(library, build_sync_local_context(*data_dir), store, events);

    auto registry = app.states().get<stores::StoreRegistry>();
    if (!registry) return std::string(stores::kStoresNotReady);
    // A recovered store holds its backup, which may lack the latest changes, so its kinds are
    // marked before any cycle can run. A recovered "settings.json" marks "device_profile", for
    // instance. A damaged store is not marked here; that happens through the reset listener once
    // it is started over.
    for (const char* file : {"soundboard.json", "settings.json"})
        if (stores::store_health(*stores::get_store(*registry, file)) == stores::StoreHealth::Recovered)
            runtime->mark_kinds_reset(kinds_of_store(file));

    auto queue = std::make_shared<SyncQueue>();
    // Queued before the scheduler exists, so the request is already waiting when it starts.
    queue->push(SyncRequest::Now);
    auto handle = std::make_shared<SyncHandle>(SyncHandle{runtime, queue, log, std::move(session), app});
    // `manage` refuses when a handle is already registered. Checking this before the hooks below
    // keeps a second setup from redirecting them away from the running instance.
    if (!app.states().manage(handle)) return std::string("Sync is already running");

    set_local_changes(log);
    // The receiver owns a share of the queue, so a late request still has a valid place to go.
    set_sync_request_receiver([queue](SyncRequest r) { queue->push(r); });
    registry->set_reset_listener([app](const std::string& name) { note_store_reset(app, name); });
    // The task outlives this function, so it holds the handle and the times by value. The inner
    // callbacks may refer to them because they are used while the outer closure is alive.
    app.runtime().spawn_long_lived("sync-scheduler", [handle, times] {
        run_sync_scheduler(
            *handle->requests, [&] { attempt_cycle(*handle); }, [&] { repair_sound_durations(*handle->runtime); },
            times);
    });
    return std::nullopt;
}

// The runtime first learns that the session changed and only then receives the new user. If the
// session cannot be read, the runtime is left as it was, but a cycle is still requested, and
// `attempt_cycle` reads the session again.
void sync_on_sign_in(lib::AppHandle app) {
    auto handle = handle_of(app);
    if (!handle) return;
    auto user = handle->session();
    if (!user) {
        TSN_WARN_F(kCommandsTarget, (log::Fields{{"error", user.error()}}), "Failed to read the session for sync");
    } else {
        handle->runtime->session_changed();
        if (*user) {
            handle->runtime->set_session_user(**user);
            handle->runtime->set_user(**user);
        }
    }
    request_now(*handle);
}

// Unlike `sync_on_sign_in`, this neither sets a user nor requests a cycle.
void sync_session_changed(lib::AppHandle app) {
    if (auto handle = handle_of(app)) handle->runtime->session_changed();
}

// The kinds are marked before the request is queued, so the cycle it triggers already sees them.
// For a file with no synced kinds the list is empty, yet a cycle is requested all the same.
void note_store_reset(lib::AppHandle app, const std::string& file_name) {
    auto handle = handle_of(app);
    if (!handle) return;
    handle->runtime->mark_kinds_reset(kinds_of_store(file_name));
    request_now(*handle);
}

// ---- commands ----

namespace {

// Runs `body` with the signed-in user, or answers the session's error.
template <class F>
Reply with_user(const SyncHandle& handle, F&& body) {
    // The session is read anew for each command, so a command never acts on a user remembered from
    // an earlier call.
    auto user = signed_in_user_id(handle);
    if (!user) return lib::fail(user.error());
    return body(*handle.runtime, *user);
}


// Answers a structured error with its code and teams, where the other commands fail with plain
// text.
Reply action_error(const records::AccountActionError& error) { return lib::fail_value(records::to_value(error)); }

// An account action: the signed-in account's client, a running cycle stopped and the cycle lock
// taken, then `call` on the client. On success `held` runs before the lock goes, and the answer
// is `after`'s; a failure answers the mapped code.
template <class CallF, class HeldF, class AfterF>
Reply account_action(const SyncHandle& handle, CallF call, HeldF held, AfterF after) {
    auto user = signed_in_user_id(handle);
    if (!user) return action_error({records::AccountActionCode::NotSignedIn, {}});
    auto api = make_api(handle, *user);
    if (!api) return action_error(account_action_error(api.error()));
    SyncRuntime& rt = *handle.runtime;
    {
        // Comes before taking the lock: a running cycle holds it, and waiting first would mean
        // sitting through that whole cycle instead of stopping it.
        rt.raise_switch_generation();
        std::unique_lock cycle(rt.cycle_lock());
        auto result = call(**api);
        if (!result) {
            cycle.unlock();
            return action_error(account_action_error(result.error()));
        }
        // Still under the lock, so no cycle can slip in between the change in the cloud and the
        // matching change to local state.
        held(rt, *user, result);
    }
    // Runs with the cycle lock released, so slow work such as the logout in `delete_account` does
    // not hold up the engine.
    return after(rt, *user);
}

Reply erase_cloud_data(const SyncHandle& handle) {
    return account_action(
        handle, [](cloud::SyncApi& api) { return api.erase_account_data(); },
        [](SyncRuntime& rt, UserId user, const cloud::ApiResult<records::Erased>& erased) {
            TSN_INFO_F(kEngineTarget, (log::Fields{{"epoch", erased->epoch}}), "Cloud data erased from this machine");
            // The epoch returned by the erase is recorded and saved before anyone is notified, and
            // the phase is set before `emit_state`, so listeners are told of the state after the
            // erase.
            rt.reset_after_erase(user, erased->epoch);
            rt.save_state();
            rt.events().conflicts_changed({});
            rt.set_phase(records::SyncPhase::Disabled, std::nullopt);
            rt.emit_state(user);
        },
        [](SyncRuntime& rt, UserId user) { return lib::ok(rt.state_view(user)); });
}

Reply delete_account(const SyncHandle& handle) {
    return account_action(
        handle, [](cloud::SyncApi& api) { return api.delete_account(); },
        [](SyncRuntime& rt, UserId user, const cloud::ApiResult<void>&) {
            TSN_INFO(kEngineTarget, "Account deleted from this machine");
            // `last_user_id` keeps the deleted account, so that the next account to sign in here
            // counts as a switch and syncs nothing before the user confirms.
            rt.with_state([&](records::SyncStateFile& s) { s.users.erase(records::user_key(user)); });
            // Written before the logout, so the account's entry is gone from the saved state even
            // if clearing the session fails.
            rt.save_state();
            rt.events().conflicts_changed({});
        },
        [&handle](SyncRuntime& rt, UserId) {
            // Signs the runtime out before the stored session is cleared, so it has already left
            // the account while the logout runs.
            rt.sign_out();
            LogoutHook logout;
            {
                std::lock_guard lock(g_factory_mu);
                logout = g_logout;
            }
            // A failed logout is only logged and the command still answers success, because the
            // account is already deleted in the cloud and that cannot be taken back.
            const Error failed = logout ? logout(handle.app) : auth::logout(handle.app);
            if (failed)
                TSN_WARN_F(kCommandsTarget, (log::Fields{{"error", *failed}}),
                           "Failed to clear the session of a deleted account");
            // Repeated on purpose. The cycle lock is free during the logout, so the scheduler may
            // have started an attempt that still found the stored session; this leaves the runtime
            // signed out whatever happened meanwhile.
            rt.sign_out();
            return lib::ok();
        });
}

}  // namespace

// Handlers that change something to be synced request a cycle only after the change succeeded;
// plain reads and dismissals request none.
void register_sync_commands(lib::Registry& r) {
    r.add("sync_erase_cloud_data", [](Call&, Handle h) -> Reply { return erase_cloud_data(*h); });
    r.add("sync_delete_account", [](Call&, Handle h) -> Reply { return delete_account(*h); });
    r.add("sync_get_state", [](Call&, Handle h) -> Reply {
        // Does not go through `with_user`, because the state must also be answerable when nobody
        // is signed in: the empty optional is passed on to `state_view`.
        auto user = h->session();
        if (!user) return lib::fail(user.error());
        return lib::ok(h->runtime->state_view(*user));
    });
    r.add("sync_set_enabled", [](Call&, Handle h, bool enabled) -> Reply {
        return with_user(*h, [&](SyncRuntime& rt, UserId user) {
            rt.set_enabled(user, enabled);
            // Only switching on needs a cycle; switching off just updates the state that is
            // returned.
            if (enabled) request_now(*h);
            return lib::ok(rt.state_view(user));
        });
    });
    r.add("sync_now", [](Call&, Handle h) -> Reply {
        // No session check is needed here, since `attempt_cycle` deals with a missing user itself.
        request_now(*h);
        return lib::ok();
    });
    r.add("sync_get_usage", [](Call&, Handle h) -> Reply {
        return with_user(*h, [](SyncRuntime& rt, UserId user) {
            auto usage = rt.usage(user);
            // With no usage to report, the answer is a success without a value, which the caller
            // must accept as well as an error.
            return usage ? lib::ok(*usage) : lib::ok();
        });
    });
    r.add("sync_get_conflicts", [](Call&, Handle h) -> Reply {
        return with_user(*h, [](SyncRuntime& rt, UserId user) { return lib::ok(rt.conflicts(user)); });
    });
    r.add("sync_resolve_conflict",
          [](Call&, Handle h, std::string kind, std::string key, ConflictChoice choice) -> Reply {
              return with_user(*h, [&](SyncRuntime& rt, UserId user) {
                  if (auto err = rt.resolve_conflict(user, kind, key, choice)) return lib::fail(*err);
                  request_now(*h);
                  return lib::ok();
              });
          });
    r.add("sync_resolve_all_conflicts", [](Call&, Handle h, ConflictChoice choice) -> Reply {
        return with_user(*h, [&](SyncRuntime& rt, UserId user) {
            if (auto err = rt.resolve_all_conflicts(user, choice)) return lib::fail(*err);
            request_now(*h);
            return lib::ok();
        });
    });
    r.add("sync_get_sound_statuses", [](Call&, Handle h) -> Reply {
        return with_user(*h, [](SyncRuntime& rt, UserId user) { return answer(rt.sound_statuses(user)); });
    });
    r.add("sync_get_data_generation", [](Call&, Handle h) -> Reply {
        // The guard lives until the reply is built, so the number is read under the same mutex
        // that `data_changed` uses.
        std::lock_guard lock(h->reload_log->mutex);
        return lib::ok(h->reload_log->generation);
    });
    // The caller names the generation it has loaded, as received from the event or
    // `sync_get_data_generation`. If it acknowledges 7 while the log has moved on to 8, the two
    // can be told apart.
    r.add("sync_ack_data_reload", [](Call&, Handle h, std::uint64_t generation, bool sounds, bool folders) -> Reply {
        std::lock_guard lock(h->reload_log->mutex);
        h->reload_log->acknowledge(generation, sounds, folders);
        return lib::ok();
    });
    r.add("sync_get_held_deletions", [](Call&, Handle h) -> Reply {
        return with_user(*h, [](SyncRuntime& rt, UserId user) { return lib::ok(rt.held_deletions(user)); });
    });
    r.add("sync_confirm_deletions", [](Call&, Handle h, std::vector<records::HeldDeletion> deletions) -> Reply {
        return with_user(*h, [&](SyncRuntime& rt, UserId user) {
            rt.confirm_deletions(user, deletions);
            request_now(*h);
            return lib::ok();
        });
    });
    r.add("sync_restore_deletions", [](Call&, Handle h) -> Reply {
        return with_user(*h, [&](SyncRuntime& rt, UserId user) {
            rt.restore_deletions(user);
            request_now(*h);
            return lib::ok();
        });
    });
    r.add("sync_get_removed_shortcuts", [](Call&, Handle h) -> Reply {
        return with_user(*h, [](SyncRuntime& rt, UserId user) { return lib::ok(rt.removed_shortcuts(user)); });
    });
    r.add("sync_dismiss_removed_shortcuts", [](Call&, Handle h) -> Reply {
        return with_user(*h, [](SyncRuntime& rt, UserId user) {
            rt.dismiss_removed_shortcuts(user);
            return lib::ok();
        });
    });
    r.add("sync_dismiss_erased_elsewhere", [](Call&, Handle h) -> Reply {
        return with_user(*h, [](SyncRuntime& rt, UserId user) {
            rt.dismiss_erased_elsewhere(user);
            return lib::ok();
        });
    });

    // Device profiles.
    r.add("sync_list_profiles", [](Call&, Handle h) -> Reply {
        return with_user(*h, [](SyncRuntime& rt, UserId user) { return answer(list_profiles(rt, user)); });
    });
    r.add("sync_default_profile_name", [](Call&, Handle h) -> Reply {
        // Derived from the machine name alone, so it works without a signed-in user.
        return lib::ok(default_profile_name(h->runtime->library().machine_name()));
    });
    r.add("sync_create_profile",
          [](Call&, Handle h, std::optional<std::string> name, std::optional<records::ProfileCopy> copy) -> Reply {
              return with_user(*h, [&](SyncRuntime& rt, UserId user) {
                  auto result = create_profile(rt, user, name, copy);
                  // A true `result` means success here, while in the rename and delete commands
                  // below `err` is set on failure, hence their negated test.
                  if (result) request_now(*h);
                  return answer(result);
              });
          });
    r.add("sync_use_profile", [](Call&, Handle h, std::string profile_id) -> Reply {
        return with_user(*h, [&](SyncRuntime& rt, UserId user) {
            auto result = use_profile(rt, user, profile_id);
            if (result) request_now(*h);
            return answer(result);
        });
    });
    r.add("sync_rename_profile", [](Call&, Handle h, std::string profile_id, std::string name) -> Reply {
        return with_user(*h, [&](SyncRuntime& rt, UserId user) {
            auto err = rename_profile(rt, user, profile_id, name);
            if (!err) request_now(*h);
            return answer(err);
        });
    });
    r.add("sync_delete_profile", [](Call&, Handle h, std::string profile_id) -> Reply {
        return with_user(*h, [&](SyncRuntime& rt, UserId user) {
            auto err = delete_profile(rt, user, profile_id);
            if (!err) request_now(*h);
            return answer(err);
        });
    });
    r.add("sync_copy_shortcuts", [](Call&, Handle h, std::string from_profile_id) -> Reply {
        return with_user(*h, [&](SyncRuntime& rt, UserId user) {
            auto result = copy_profile_shortcuts(rt, user, from_profile_id);
            if (result) request_now(*h);
            return answer(result);
        });
    });
}

}  // namespace tsn::sync
