#pragma once
// Whether bytes make a picture a pad can show: a JPEG, PNG, GIF or WebP file that decodes whole,
// within limits on its pixels, on what its decoder holds, on a JPEG's scans and on the time it
// takes, so that a hostile file costs neither gigabytes nor minutes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tsn::images {

// A picture file's bytes at most.
inline constexpr std::uint64_t kMaxImageBytes = 10485760;
// A picture's pixels at most; beyond, a picture is refused before it is decoded.
inline constexpr std::uint64_t kMaxPicturePixels = 32'000'000;
// What a decoder may hold for one picture: its pixels as RGBA (8 bytes a pixel at 16 bits a
// sample) and a progressive JPEG's coefficients (2 bytes a sample).
inline constexpr std::uint64_t kMaxDecodedBytes = 128ull << 20;
// A progressive JPEG's scans at most; encoders write about ten.
inline constexpr int kMaxJpegScans = 100;
// The processor time of the checking thread that one picture may take.
inline constexpr std::chrono::milliseconds kPictureTimeBudget{1000};

struct PictureLimits {
    std::uint64_t max_file_bytes = kMaxImageBytes;
    std::uint64_t max_pixels = kMaxPicturePixels;
    std::uint64_t max_decoded_bytes = kMaxDecodedBytes;
    int max_scans = kMaxJpegScans;
    std::chrono::nanoseconds time_budget = kPictureTimeBudget;
};

// Why `data` is not such a picture, as a sentence for the user; nothing when it is one.
std::optional<std::string> picture_fault(std::span<const std::uint8_t> data, const PictureLimits& limits = {});

}  // namespace tsn::images
