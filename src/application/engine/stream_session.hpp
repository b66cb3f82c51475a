#pragma once
// The streams of one mixing session in three roles (input, output, monitoring), the configuration
// that chose their devices, and per role what it takes to reopen a failed stream with a back-off.
//
//   StreamSession session(shared, host_stream_factory());
//   session.set_config(config, now);   // opens input, output, monitoring, each started in turn
//   session.open_role(StreamRole::Output, now);   // when the role's retry time has come
//   session.close_all();
//
// Only the roles whose own devices changed are rebuilt by set_config, and every role without an
// open stream; a change of the input's noise filter alone goes to the running input stream.
// Owned and used by the engine thread only.

#include "application/engine/engine_clock.hpp"
#include "application/engine/audio_streams.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tsn::engine {

// Indexed by min(failure count, 4).
inline constexpr std::array<EngineDuration, 5> kRetryBackoff = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(250), std::chrono::milliseconds(500),
    std::chrono::seconds(1), std::chrono::seconds(2)};
// A stream that ran this long before failing starts the back-off over.
inline constexpr EngineDuration kStableStreamTime = std::chrono::seconds(5);

EngineDuration retry_backoff(std::uint64_t failures);

struct OpenStream {
    std::unique_ptr<SessionStream> stream;
    std::string device;  // the name it was opened with
    EngineInstant opened_at;
    std::shared_ptr<StreamErrorSlot> errors;
};

struct RoleSlot {
    std::optional<OpenStream> open;
    std::optional<std::string> last_error;
    std::optional<EngineInstant> next_retry;
    std::uint64_t failures = 0;

    bool is_open() const { return open.has_value(); }
};

class StreamSession {
public:
    StreamSession(std::shared_ptr<EngineShared> shared, std::shared_ptr<StreamFactory> factory);
    ~StreamSession();
    StreamSession(const StreamSession&) = delete;
    StreamSession& operator=(const StreamSession&) = delete;

    // Installs the configuration and reopens the roles it affects, in role order.
    void set_config(SessionConfig config, EngineInstant now);
    // (Re)opens one role from the current configuration; nothing without one.
    void open_role(StreamRole role, EngineInstant now);
    // Drops every stream (input, output, monitoring) and forgets the configuration.
    void close_all();

    // An open stream whose error slot raised its flag: clears the flag and answers the slot's
    // text ("The stream stopped" when it has none). None while the role runs.
    std::optional<std::string> take_failure(StreamRole role);
    // Closes a failed role's stream, keeps `error` and schedules its retry; a stream that had
    // run 5 s starts the back-off over.
    void close_failed(StreamRole role, std::string error, EngineInstant now);

    const std::optional<SessionConfig>& config() const { return config_; }
    const RoleSlot& slot(StreamRole role) const { return slots_[role_index(role)]; }
    bool is_open(StreamRole role) const { return slot(role).is_open(); }
    // The failure count and retry time of a role (tests and the engine's supervision).
    RoleSlot& slot_mut(StreamRole role) { return slots_[role_index(role)]; }
    EngineShared& shared() { return *shared_; }

private:
    std::shared_ptr<EngineShared> shared_;
    std::shared_ptr<StreamFactory> factory_;
    std::array<RoleSlot, 3> slots_;
    std::optional<SessionConfig> config_;
};

}  // namespace tsn::engine
