#pragma once
// Whether bytes make a picture a pad can show: a JPEG, PNG, GIF or WebP file that decodes whole,
// within a pixel budget that keeps a hostile header from asking for gigabytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tsn::images {

// A picture's pixels at most; beyond, a picture is refused before it is decoded. A progressive
// JPEG costs its decoder about 12 bytes a pixel while it decodes.
inline constexpr std::uint64_t kMaxPicturePixels = 32'000'000;

// Why `data` is not such a picture, as a sentence for the user; nothing when it is one.
std::optional<std::string> picture_fault(std::span<const std::uint8_t> data,
                                         std::uint64_t max_pixels = kMaxPicturePixels);

}  // namespace tsn::images
