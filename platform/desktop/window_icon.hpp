#pragma once
// The application's window icon (32 × 32 PNG), built into the program.

#include <string>

namespace tsn::desktop {

std::string window_icon_png();

}  // namespace tsn::desktop
