// The default window icon: 32 x 32 pixels, RGBA (four bytes a pixel, rows top to bottom). A
// rounded cobalt square (#2c3bea) with transparent corners holding three white books on a white
// shelf line, the right-hand book leaning.
#pragma once

#include <array>
#include <cstdint>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "playvane/shell/gobject_ptr.h"

namespace playvane::shell {

inline constexpr int kIconSize = 32;
using IconPixels = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

// The picture, drawn once.
const IconPixels& window_icon_pixels();
GObjectPtr<GdkPixbuf> window_icon();

}  // namespace playvane::shell
