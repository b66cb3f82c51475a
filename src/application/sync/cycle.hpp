#pragma once
// One sync cycle of an account: pull the changes feed, then decide every folder, device profile
// and sound three ways (push this machine's version, take the cloud's, agree, or raise a
// conflict), hold back mass deletions, repair missing files, and report the outcome.
//
//   auto outcome = run_sync_cycle(runtime, api, user_id);   // blocks; one at a time

#include "application/cloud/client.hpp"
#include "application/sync/engine.hpp"
#include "application/sync/local_files.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tsn::sync {

using cloud::ApiError;
using cloud::SyncApi;
using ApiStop = std::optional<ApiError>;  // none: go on

// The record of one running cycle that every step receives.
struct CycleContext {
    UserId user = 0;
    std::uint64_t session_generation = 0;
    std::uint64_t switch_generation = 0;
    std::uint64_t pushed = 0;
    std::uint64_t applied = 0;
    std::uint64_t failed = 0;
    std::uint64_t download_current = 0, download_total = 0;
    std::uint64_t upload_current = 0, upload_total = 0;
    bool sounds_changed = false, folders_changed = false, settings_changed = false;
    std::chrono::steady_clock::time_point last_notice = std::chrono::steady_clock::now();
    std::vector<records::RemovedShortcut> removed;
};

enum class CycleOutcome : std::uint8_t { Busy, SyncOff, Completed, Stopped };

struct CycleResult {
    CycleOutcome outcome = CycleOutcome::Completed;
    std::optional<ApiError> error;
};

// Errors that end the cycle rather than skip one item.
bool stops_cycle(const ApiError& error);

ApiStop check_current(SyncRuntime& runtime, const CycleContext& ctx);

// `session_generation`: the runtime's session generation when `user` was read as the session's
// (default: now). A cycle for a session that has ended since touches nothing.
CycleResult run_sync_cycle(SyncRuntime& runtime, SyncApi& api, UserId user, FileHashCache& hashes,
                           std::optional<std::uint64_t> session_generation = std::nullopt);

// Once before the scheduler's first cycle: sounds whose stored duration is missing, not above 0
// or more than 0.05 s off the WAV header get the measured one.
void repair_sound_durations(SyncRuntime& runtime);

// Every pulled record into the record states; a record older than the stored one is ignored.
void record_state_from_value(records::UserSyncState& account, const records::SyncRecord& record);

// The cloud's earlier members that this machine does not own, kept under the local ones.
json::Value cloud_record_fields(const std::optional<json::Value>& local, const std::optional<json::Value>& previous,
                                std::string_view kind);

}  // namespace tsn::sync
