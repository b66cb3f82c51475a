#pragma once
// Whole-sound conversions used off the real-time path: channel layout, sample rate, the
// side/mid energy ratio and the duration of a WAV file from its header.

#include "application/sound/sound_files.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace tsn::sound {

// Any interleaved channel count (0 taken as 1) to interleaved stereo; a trailing partial frame
// is dropped. 3 to 8 channels use fixed downmix matrices, other counts the channel mean.
std::vector<float> convert_channels(std::span<const float> samples, std::uint16_t channels);

// Converts a whole interleaved buffer between rates in one pass; the answer holds
// ceil(frames * to / from) frames aligned with the input. Equal rates or no samples: a copy.
Result<std::vector<float>> convert_rate_and_channels(std::span<const float> samples, std::uint32_t from_rate,
                                                     std::uint32_t to_rate, std::uint16_t channels);

// 10 * log10(sum (L - R)^2 / sum (L + R)^2) in dB over whole stereo frames.
float side_mid_ratio_db(std::span<const float> stereo);

// Seconds of audio in a WAV file, from its header and its size (the smaller sample count wins).
Result<double> read_wav_duration(const std::filesystem::path& path);

}  // namespace tsn::sound
