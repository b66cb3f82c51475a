/*
 * Decides for each frame whether speech is held, measures how far the detector's energy rises over
 * its tracked floors, and ramps the audio's gain from the two. The speech decision comes first
 * because it also controls whether the floors may rise. The detector signal is only measured; the
 * gain goes to the separate audio frame, after its delay.
 */
#include "application/dsp/voice_gate.hpp"

#include <algorithm>
#include <cmath>

namespace tsn::dsp {

namespace {

constexpr float kTiny = 1e-20f;
// The gain spans 0.999 between closed and open: 0.999 / 240 per sample to open, 0.999 / 480 to
// close.
constexpr float kOpenStep = 0.0041625f;
constexpr float kCloseStep = 0.00208125f;

void flush(float& s) {
    if (!std::isfinite(s) || std::fabs(s) < kTiny) s = 0.0f;
}

// Follows a drop at once but a rise only when quiet, so speech does not lift the floor. With the
// default rates, a floor of 100 moves to 92.4 for energy 20, and to 102.25 for a quiet 1000.
float track(float floor, float energy, bool quiet, float fall, float rise) {
    const float d = energy - floor;
    float next = floor;
    if (floor > energy) next = floor + fall * d;
    else if (quiet) next = floor + rise * d;
    return next < kTiny ? 0.0f : next;
}

}  // namespace

VoiceGate::VoiceGate(const VoiceGateSettings& settings, std::size_t delay_frames)
    : mode_(settings.mode),
      silero_threshold_(settings.silero_threshold),
      delay_frames_(std::min(delay_frames, kMaxDelayFrames)),
      rise_ratio_(settings.rise_ratio),
      floor_fall_(settings.floor_fall),
      floor_rise_(settings.floor_rise) {}

void VoiceGate::process(std::span<const float> detector, float standard_probability, std::uint32_t silero_valid,
                        float silero_probability, std::span<float> frame) {
    // 1. Speech decision.
    bool speech = standard_probability >= 0.95f ||
                  (mode_ == 1 && silero_valid == 1 && silero_probability >= silero_threshold_);
    if (!speech) speech = hold_ > 0 && standard_probability >= 0.2f;
    bool quiet = false;
    if (speech) {
        hold_ = kHoldFrames;
    } else {
        if (hold_ > 0) --hold_;
        quiet = hold_ == 0;
    }

    // 2. Detector energies.
    float e_full = 0.0f, e_low = 0.0f;
    for (float x : detector) {
        const float h = high_pass_.process(x);
        const float l = low_pass_.process(h);
        e_full += h * h;
        e_low += l * l;
    }
    // Clearing non-finite memories as well keeps one bad sample from spoiling the frames after it.
    flush(high_pass_.s1);
    flush(high_pass_.s2);
    flush(low_pass_.s1);
    flush(low_pass_.s2);

    // 3. Sound test.
    bool sound;
    if (!std::isfinite(e_full) || !std::isfinite(e_low)) {
        // The next finite frame seeds the floors afresh; a rise in the two frames before still
        // counts as sound.
        floors_initialised_ = false;
        history_ = {false, history_[0], history_[1]};
        sound = history_[1] || history_[2];
    } else {
        if (!floors_initialised_) {
            full_floor_ = e_full;
            low_floor_ = e_low;
            floors_initialised_ = true;
        }
        const float f_full = full_floor_, f_low = low_floor_;
        const float d_full = e_full - f_full, d_low = e_low - f_low;
        full_floor_ = track(f_full, e_full, quiet, floor_fall_, floor_rise_);
        low_floor_ = track(f_low, e_low, quiet, floor_fall_, floor_rise_);
        // Compares with the floors from before this frame. With floors of 1000 full and 500 low,
        // energies of 6000 and 5000 pass: 5000 > 3155, and 4500 > 0.7 × 5000.
        const bool rise = e_low > f_low * rise_ratio_ && d_low > 0.7f * d_full;
        history_ = {rise, history_[0], history_[1]};
        sound = history_[0] || history_[1] || history_[2];
    }

    // 4. Target gain. A sound with no speech held closes the gate only once the detectors had
    // their time to call it speech: a word after a long pause is such a sound at first.
    const bool suspect = sound && hold_ == 0;
    unheard_frames_ = suspect ? unheard_frames_ + 1 : 0;
    const float target = suspect && unheard_frames_ > kVerdictFrames ? kClosedGain : 1.0f;

    // 5. Look-ahead delay.
    if (delay_frames_ > 0) {
        if (frame.size() != kFrame) return;
        // Stores the new frame and takes out the one from delay_frames_ calls ago; the zeroed ring
        // makes the first frames silent.
        std::swap_ranges(frame.begin(), frame.end(), ring_[ring_index_].begin());
        ring_index_ = (ring_index_ + 1) % delay_frames_;
    }

    // 6. Gain ramp.
    float g = gain_;
    for (float& x : frame) {
        g = target > g ? std::min(g + kOpenStep, target) : std::max(g - kCloseStep, target);
        x *= g;
    }
    gain_ = g;
}

}  // namespace tsn::dsp
