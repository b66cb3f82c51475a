/*
 * Decides whether the microphone is hearing its own output by cutting a path and watching whether
 * the mic level falls. Each evaluate call adds a frame to a bounded history and then acts on the
 * current phase. From idle, a full history that is loud and steady at both the mic device and the
 * sent stage starts a probe, which leads to a timed cut, a second probe on the microphone path, or
 * a return to idle with a quiet time. Going idle empties the history, so another probe needs a
 * whole new history first, while the count of recent cuts survives to lengthen the next one.
 */
#include "application/engine/feedback_guard.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tsn::engine {

float stage_level_db(const StageSnapshot& s) { return 10.0f * std::log10(s.mean_square); }

std::string_view guard_path_log_name(GuardPath path) {
    return path == GuardPath::Monitoring ? "mic monitoring" : "microphone";
}

// The bits are set while probing as well as during a cut, because the probe is itself a trial cut
// whose effect evaluate measures.
std::uint8_t FeedbackGuard::cut_bits() const {
    if (phase_ == GuardPhase::Idle) return 0;
    return path_ == GuardPath::Monitoring ? 1 : 3;
}

std::optional<GuardPath> FeedbackGuard::reset() {
    const bool was_active = phase_ != GuardPhase::Idle;
    const GuardPath path = path_;
    history_.clear();
    phase_ = GuardPhase::Idle;
    quiet_until_.reset();
    last_cut_.reset();
    cuts_in_a_row_ = 0;
    if (was_active) return path;
    return std::nullopt;
}

// One invalid snapshot rejects the whole history, while NaN levels are skipped. Both limits are
// strict: levels from -30 to -25 dB pass, but -30 to -24 dB spread exactly 6 dB and fail.
bool FeedbackGuard::scan_history(dsp::Stage stage) const {
    float lowest = std::numeric_limits<float>::infinity();
    float highest = -std::numeric_limits<float>::infinity();
    bool any = false;
    for (const LevelFrame& f : history_) {
        const StageSnapshot& s = f.stage(stage);
        if (!s.valid) return false;
        const float db = stage_level_db(s);
        if (std::isnan(db)) continue;
        any = true;
        lowest = std::min(lowest, db);
        highest = std::max(highest, db);
    }
    return any && lowest > kLoudFloorDb && highest - lowest < kSteadyBandDb;
}

// Averages power over the newest ten frames before converting to decibels. The 1e-20 floor gives
// -200 dB for silence instead of minus infinity.
float FeedbackGuard::recent_level_db(dsp::Stage stage) const {
    const std::size_t n = std::min<std::size_t>(10, history_.size());
    double sum = 0.0;
    for (std::size_t i = history_.size() - n; i < history_.size(); ++i) sum += history_[i].stage(stage).mean_square;
    const double mean = n ? sum / static_cast<double>(n) : 0.0;
    return static_cast<float>(10.0 * std::log10(std::max(mean, 1e-20)));
}

std::optional<GuardOutcome> FeedbackGuard::evaluate(EngineInstant now, const LevelFrame& frame, bool mic_monitoring) {
    if (history_.size() >= kLevelHistory) history_.pop_front();
    history_.push_back(frame);

    switch (phase_) {
        case GuardPhase::Probing: {
            const StageSnapshot& mic = frame.stage(dsp::Stage::MicDevice);
            const float in = stage_level_db(mic);
            if (!mic.valid || in > probe_level_ + kRiseGiveUpDb) {
                go_idle();
                quiet_until_ = now + kQuietAfterGiveUp;
                return guard::GaveUp{};
            }
            if (in < probe_level_ - kLoopFallDb) {
                const std::uint32_t n = cuts_in_a_row_;
                cuts_in_a_row_ = n + 1;
                last_cut_ = now;
                // The hold doubles with each cut in a row: 5, 10, 20, 40, then 80 limited to 60
                // seconds. Limiting the shift to 4 keeps it in range however long the run grows.
                const std::uint32_t seconds = std::min<std::uint32_t>(5u << std::min<std::uint32_t>(n, 4), 60);
                phase_ = GuardPhase::Cut;
                phase_instant_ = now + std::chrono::seconds(seconds);
                return guard::Cut{seconds, probe_level_ - in, n + 1, path_};
            }
            if (now - *phase_instant_ >= kProbeTime) {
                if (path_ == GuardPath::Microphone) {
                    go_idle();
                    quiet_until_ = now + kQuietAfterNotLoop;
                    return guard::NotLoop{};
                }
                // Monitoring alone made no difference in time, so the wider microphone cut gets
                // its own 800 ms. The reference level stays the one from the first probe.
                path_ = GuardPath::Microphone;
                phase_instant_ = now;
                const StageSnapshot& sent = frame.stage(dsp::Stage::MicSent);
                const float sent_db = sent.valid ? stage_level_db(sent) : -std::numeric_limits<float>::infinity();
                return guard::ProbeStarted{in, sent_db, GuardPath::Microphone};
            }
            return std::nullopt;
        }
        case GuardPhase::Cut:
            if (now < *phase_instant_) return std::nullopt;
            // Leaves path_ as it was, so the outcome below still names the path being restored.
            go_idle();
            return guard::Restored{path_};
        case GuardPhase::Idle:
            break;
    }

    if (quiet_until_ && now < *quiet_until_) return std::nullopt;
    if (last_cut_ && now - *last_cut_ > kCutsForget) cuts_in_a_row_ = 0;
    if (history_.size() < kLevelHistory) return std::nullopt;
    for (const LevelFrame& f : history_)
        if (f.sounds_playing || f.mic_gain <= 0.0f) return std::nullopt;
    if (!scan_history(dsp::Stage::MicDevice) || !scan_history(dsp::Stage::MicSent)) return std::nullopt;

    const float in = recent_level_db(dsp::Stage::MicDevice);
    const float sent = recent_level_db(dsp::Stage::MicSent);
    phase_ = GuardPhase::Probing;
    path_ = mic_monitoring ? GuardPath::Monitoring : GuardPath::Microphone;
    probe_level_ = in;
    phase_instant_ = now;
    return guard::ProbeStarted{in, sent, path_};
}

}  // namespace tsn::engine
