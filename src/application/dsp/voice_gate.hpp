#pragma once
// Mutes sudden sounds that are not speech: energy, mostly below 1 kHz, that rises well above its
// tracked floor while no speech was heard for a second. Works on the noise filter's 480-sample
// frames after the denoiser and can delay the audio it gates by up to two frames, so that its
// decision looks ahead of the sound it applies to.
//
//   VoiceGate gate(settings, delay_frames);          // delay_frames 0..2
//   gate.process(detector, standard_p, silero_valid, silero_p, frame);   // per frame
//
// Speech (the standard denoiser's probability ≥ 0.95, or in mode 1 a valid Silero probability at
// or over its threshold) holds the gate open for 100 frames; while held, frames at ≥ 0.2 renew it.
// A sound closes the gate only after it went on for five frames without being called speech, so
// that the first syllable after a long pause is kept. The gain ramps to 1 in 240 samples and to
// 0.001 in 480. No allocation, no failure.

#include "application/dsp/filters.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tsn::dsp {

struct VoiceGateSettings {
    std::uint32_t mode = 1;          // 0: the standard probability only; 1: also Silero
    float silero_threshold = 0.9f;
    float rise_ratio = 6.31f;        // low-band level over its floor that counts as a sound (8 dB)
    float floor_fall = 0.095f;       // floor tracking when the level is below the floor
    float floor_rise = 0.0025f;      // ... above the floor while no speech is held
};

class VoiceGate {
public:
    static constexpr std::size_t kFrame = 480;
    static constexpr std::size_t kMaxDelayFrames = 2;
    static constexpr std::uint32_t kHoldFrames = 100;
    static constexpr float kClosedGain = 0.001f;
    // Frames a sound with no speech held passes before the gate closes on it: the voice
    // probabilities take up to this long to call the start of a word after a pause speech (Silero
    // answers once per 3.2 frames). In the noise filter the detector runs three frames ahead of
    // the audio it gates, so a sound that is not speech is heard for two frames before the close.
    static constexpr std::uint32_t kVerdictFrames = 5;

    // delay_frames is clamped to 0..2.
    VoiceGate(const VoiceGateSettings& settings, std::size_t delay_frames);

    // detector: the frame before denoising in 16-bit scale (480 samples); frame: the audio to
    // gate, changed in place (with a delay it must hold 480 samples, else it is left as it is).
    void process(std::span<const float> detector, float standard_probability, std::uint32_t silero_valid,
                 float silero_probability, std::span<float> frame);

    float gain() const { return gain_; }
    std::uint32_t hold() const { return hold_; }
    float full_band_floor() const { return full_floor_; }
    float low_band_floor() const { return low_floor_; }
    bool floors_initialised() const { return floors_initialised_; }
    std::size_t delay_frames() const { return delay_frames_; }

private:
    std::uint32_t mode_;
    float silero_threshold_;
    std::array<std::array<float, kFrame>, kMaxDelayFrames> ring_{};
    std::size_t delay_frames_;
    std::size_t ring_index_ = 0;
    // 60 Hz and 1000 Hz, Q 0.7071, at 48000 Hz.
    Biquad high_pass_ = Biquad::make(0.9944617748260498f, -1.9889235496520996f, 0.9944617748260498f,
                                     -1.9888927936553955f, 0.9889541864395142f);
    Biquad low_pass_ = Biquad::make(0.003916115500032902f, 0.007832231000065804f, 0.003916115500032902f,
                                    -1.8153409957885742f, 0.8310055732727051f);
    // A new gate holds open as after speech: one made while the user talks (a mode change in a
    // call) would otherwise close on the words until its detectors, starting afresh, call them.
    std::uint32_t hold_ = kHoldFrames;
    float gain_ = 1.0f;
    float full_floor_ = 0.0f;
    float low_floor_ = 0.0f;
    float rise_ratio_;
    float floor_fall_;
    float floor_rise_;
    std::uint32_t unheard_frames_ = 0;
    std::array<bool, 3> history_{};  // newest first
    bool floors_initialised_ = false;
};

}  // namespace tsn::dsp
