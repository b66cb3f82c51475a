/*
 * Copies the PNG bytes lying between two externally defined symbols into a string.
 */
#include "platform/desktop/window_icon.hpp"

extern "C" const char tsn_window_icon_png[];
extern "C" const char tsn_window_icon_png_end[];

namespace tsn::desktop {

std::string window_icon_png() { return std::string(tsn_window_icon_png, tsn_window_icon_png_end); }

}  // namespace tsn::desktop
