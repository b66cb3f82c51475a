#pragma once
// Sound files made ready for the mixer: interleaved stereo 32-bit floats at 48000 Hz, levelled
// towards -20 LUFS (peak at most 0.501) and faded over their last 10 ms.

#include "application/sound/sound_files.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace tsn::sound {

inline constexpr std::uint32_t kPlaybackRate = 48000;

// Blocking: decodes, levels, resamples and fades the whole file.
Result<std::vector<float>> decode_sound(const std::filesystem::path& path);

// The gain towards -20 LUFS, never lifting the peak above 0.501; 1 without a loudness.
float playback_gain(std::optional<float> loudness_lufs, float peak);

// Scales the last min(frames, 480) stereo frames down to 1/(J+1).
void fade_out_end(std::vector<float>& stereo);

struct TrimWindow {
    std::uint64_t start_frame = 0;
    std::uint64_t end_frame = 0;
    bool start_trimmed = false;
    bool end_trimmed = false;

    bool operator==(const TrimWindow&) const = default;
};

// A pad's trim points in seconds as a frame range of the decoded sound; an empty or reversed
// range gives the whole sound.
TrimWindow trim_to_frames(std::optional<double> trim_start, std::optional<double> trim_end, std::uint32_t rate,
                          std::uint64_t total_frames);

}  // namespace tsn::sound
