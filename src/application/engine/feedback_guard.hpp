#pragma once
// The feedback guard: notices a loud, steady microphone while nothing plays, cuts the path it
// suspects of feeding the speakers back into the microphone for a moment, and keeps it cut for a
// while (longer each time the loop returns) when the microphone then falls by more than 10 dB.
//
//   auto outcome = guard.evaluate(now, frame, mic_monitoring);   // every 100 ms
//   shared.guard_cuts = guard.cut_bits();
//
// Paths: monitoring (bit 0: the mic leaves the monitoring mix) and microphone (bits 0 and 1: the
// mic is silenced at the capture). Lives on the engine thread.

#include "application/dsp/stage_meter.hpp"
#include "application/engine/engine_clock.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <variant>

namespace tsn::engine {

// One stage in a level frame: the stage's last published window, which means nothing while
// `valid` is 0.
struct StageSnapshot : dsp::StageSlot::Reading {
    std::uint32_t valid = 0;
};

// The engine's 100 ms picture of its ten stages.
struct LevelFrame {
    std::array<StageSnapshot, dsp::kStageCount> stages{};
    float mic_gain = 0.0f;        // 0 while muted
    bool sounds_playing = false;  // a sound was in the list (or the list was busy)
    bool mic_monitoring = false;

    const StageSnapshot& stage(dsp::Stage s) const { return stages[static_cast<std::size_t>(s)]; }
};

inline constexpr std::size_t kLevelHistory = 20;  // 2 s of frames

// 10·log10 of the stage's mean square (dBFS for ±1 samples).
float stage_level_db(const StageSnapshot& s);

enum class GuardPath : std::uint8_t { Monitoring, Microphone };
enum class GuardPhase : std::uint8_t { Idle, Probing, Cut };

// "mic monitoring" / "microphone".
std::string_view guard_path_log_name(GuardPath path);

namespace guard {
struct ProbeStarted {
    float in_db = 0;
    float sent_db = 0;
    GuardPath path = GuardPath::Monitoring;
};
struct Cut {
    std::uint32_t seconds = 0;
    float fall_db = 0;
    std::uint32_t count = 0;
    GuardPath path = GuardPath::Monitoring;
};
struct NotLoop {};
struct GaveUp {};
struct Restored {
    GuardPath path = GuardPath::Monitoring;
};
}  // namespace guard

using GuardOutcome = std::variant<guard::ProbeStarted, guard::Cut, guard::NotLoop, guard::GaveUp, guard::Restored>;

class FeedbackGuard {
public:
    static constexpr float kLoudFloorDb = -40.0f;
    static constexpr float kSteadyBandDb = 6.0f;
    static constexpr float kLoopFallDb = 10.0f;
    static constexpr float kRiseGiveUpDb = 4.0f;
    static constexpr auto kProbeTime = std::chrono::milliseconds(800);
    static constexpr auto kQuietAfterGiveUp = std::chrono::seconds(20);
    static constexpr auto kQuietAfterNotLoop = std::chrono::seconds(60);
    static constexpr auto kCutsForget = std::chrono::seconds(300);

    std::optional<GuardOutcome> evaluate(EngineInstant now, const LevelFrame& frame, bool mic_monitoring);

    // Back to idle with an empty history and no quiet time or cut count; answers the path that
    // was probed or cut when the guard was not idle.
    std::optional<GuardPath> reset();

    GuardPhase phase() const { return phase_; }
    GuardPath path() const { return path_; }
    std::size_t history_size() const { return history_.size(); }
    // The guard_cuts value: 0 while idle, 1 for monitoring, 3 for the microphone.
    std::uint8_t cut_bits() const;

private:
    // The stage's snapshots when the whole history is loud and steady there.
    bool scan_history(dsp::Stage stage) const;
    float recent_level_db(dsp::Stage stage) const;
    void go_idle() {
        phase_ = GuardPhase::Idle;
        history_.clear();
    }

    std::deque<LevelFrame> history_;
    GuardPhase phase_ = GuardPhase::Idle;
    GuardPath path_ = GuardPath::Monitoring;
    float probe_level_ = 0.0f;
    std::optional<EngineInstant> phase_instant_;
    std::optional<EngineInstant> quiet_until_;
    std::optional<EngineInstant> last_cut_;
    std::uint32_t cuts_in_a_row_ = 0;
};

}  // namespace tsn::engine
