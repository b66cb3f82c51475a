#pragma once
// Mixing blocks of the output path, all at 48000 Hz interleaved stereo.
//
//   Limiter          look-ahead peak limiter: 48-frame delay, keeps the output below 0.891 of full
//                    scale, 528-frame hold, 9600-frame recovery
//   PlayingSound     one sound fired from a pad, as held in the engine's active sounds list
//   mix_sound        adds one playing sound into a block of the sounds bus (speed, volume ramp,
//                    trim fades, 480-frame stop fade); answers whether it has finished
//   trim_with_fades  cuts a whole decoded sound to a range with short edge fades (not real-time)
//
// Limiter::process and mix_sound never allocate, lock or wait.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tsn::dsp {

class Limiter {
public:
    static constexpr float kThreshold = 0.891f;
    static constexpr std::size_t kDelayFrames = 48;
    static constexpr std::uint64_t kHoldFrames = 528;
    static constexpr float kRecoveryFrames = 9600.0f;

    struct Report {
        std::uint64_t limited_frames = 0;  // frames output with a gain below 1
        float lowest_gain = 1.0f;
    };

    // Processes ⌊floats / 2⌋ frames in place; a trailing odd float is left alone.
    void process(float* interleaved, std::size_t floats);
    void process(std::span<float> interleaved) { process(interleaved.data(), interleaved.size()); }

    // Takes the figures since the last report and resets them.
    Report take_report();

    float applied_gain() const { return applied_gain_; }

private:
    struct Candidate {
        std::uint64_t frame = 0;
        float gain = 1.0f;
    };
    static constexpr std::size_t kQueueSize = kHoldFrames + 1;

    // Whether the block leaves exactly as it came, delayed: the limiter is at rest and stays so.
    bool passes_unchanged(const float* interleaved, std::size_t frames) const;

    std::array<float, 2 * kDelayFrames> delay_{};
    std::array<Candidate, kQueueSize> queue_{};
    std::uint64_t hold_ = kHoldFrames;
    std::uint64_t front_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t frame_counter_ = 0;
    std::array<float, kDelayFrames> average_ = [] {
        std::array<float, kDelayFrames> a{};
        a.fill(1.0f);
        return a;
    }();
    std::uint64_t delay_position_ = 0;
    std::uint64_t average_position_ = 0;
    double average_sum_ = static_cast<double>(kDelayFrames);  // of average_
    std::uint64_t limited_frames_ = 0;
    float lowest_gain_ = 1.0f;
    float smoothed_gain_ = 1.0f;
    float applied_gain_ = 1.0f;
};

// The frames of a sound to play.
struct SoundRange {
    std::uint64_t start_frame = 0;
    std::uint64_t end_frame = 0;  // frame after the last one
    bool fade_in = false;         // the range starts inside the sound
    bool fade_out = false;        // the range ends inside the sound
};

struct StopState {
    static constexpr std::uint32_t kStopFadeFrames = 480;
    std::uint32_t stopping = 0;  // 0 or 1
    std::uint32_t countdown = 0;
};

// An entry of the active (and later the finished) sounds list. The engine thread creates it and
// changes target_volume and stop under the list's mutex; mix_sound advances the rest.
struct PlayingSound {
    std::string id;
    StopState stop;
    SoundRange range;
    std::shared_ptr<const std::vector<float>> samples;  // interleaved stereo, 48000 Hz, shared
    std::uint64_t generation = 0;
    double position = 0.0;  // frames
    float target_volume = 1.0f;
    float current_volume = 1.0f;
    float speed = 1.0f;  // source frames per output frame
    bool finished = false;

    // Sets stopping with a full stop fade, unless already stopping.
    void request_stop() {
        if (stop.stopping) return;
        stop.stopping = 1;
        stop.countdown = StopState::kStopFadeFrames;
    }
};

// Adds the sound into bus (interleaved stereo, ⌊size / 2⌋ frames); answers whether it finished.
bool mix_sound(std::span<const float> samples, const SoundRange& range, double& position, float& current_volume,
               float target_volume, float speed, StopState& stop, std::span<float> bus);

// The same on a list entry; stores the answer in sound.finished.
bool mix_sound(PlayingSound& sound, std::span<float> bus);

// Frames [start, end) of interleaved stereo at `rate`, edges faded over rate / 200 frames (at most
// half the range). Answers the input itself when there is nothing to cut.
std::vector<float> trim_with_fades(std::vector<float> samples, std::uint32_t rate, std::optional<double> start_seconds,
                                   std::optional<double> end_seconds);

}  // namespace tsn::dsp
