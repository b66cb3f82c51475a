#pragma once
// UTF-8 / UTF-16 conversion for names crossing the platform boundary.

#include <string>
#include <string_view>

namespace tsn::platform::audio {

// Invalid input becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);

}  // namespace tsn::platform::audio
