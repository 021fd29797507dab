// The default window icon: 32 x 32 pixels, RGBA (four bytes a pixel, rows top to bottom). A
// rounded cobalt square (#2c3bea) with transparent corners holding three white books on a white
// shelf line, the right-hand book leaning.
#pragma once

#include <array>
#include <cstdint>

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "playvane/shell/gobject_ptr.h"

namespace playvane::shell {

inline constexpr int kIconSize = 32;
using IconPixels = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

// Draws the picture on `cr` in a 32 x 32 user space; a scaled context draws it larger (the
// packaging icons).
void draw_window_icon(cairo_t* cr);
// The picture at 32 x 32, drawn once.
const IconPixels& window_icon_pixels();
GObjectPtr<GdkPixbuf> window_icon();

}  // namespace playvane::shell
