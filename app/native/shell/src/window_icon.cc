/*
 * Draws the window icon with cairo at 32 x 32 and converts it once into straight RGBA bytes, which
 * window_icon wraps as a pixbuf without copying. draw_window_icon works in the icon's own 32-unit
 * user space, so callers can scale the context to draw it larger. The pixel array is a
 * function-local static, so every pixbuf shares the same bytes for the life of the program.
 */
#include "window_icon.h"

#include <cairo.h>

#include <cmath>

namespace playvane::shell {
namespace {

void rounded_square(cairo_t* cr, double size, double radius) {
  cairo_new_sub_path(cr);
  // Four quarter arcs run clockwise from the top-right corner, and cairo joins them with straight
  // edges. With size 32 and radius 7, each flat side is 18 units long.
  cairo_arc(cr, size - radius, radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, size - radius, size - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, radius, size - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, radius, radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

}  // namespace

void draw_window_icon(cairo_t* cr) {
  rounded_square(cr, kIconSize, 7);
  cairo_set_source_rgb(cr, 0x2c / 255.0, 0x3b / 255.0, 0xea / 255.0);
  cairo_fill(cr);

  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_rectangle(cr, 6, 24, 20, 2);  // the shelf
  cairo_fill(cr);
  cairo_rectangle(cr, 8, 9, 4, 15);   // two standing books
  cairo_rectangle(cr, 13, 11, 4, 13);
  cairo_fill(cr);
  // save and restore keep the rotation from reaching later drawing. 0.35 radians is about 20
  // degrees, turning the book clockwise about its bottom-left corner at (18.5, 24), so its top
  // leans right.
  cairo_save(cr);                     // the third leans right against nothing
  cairo_translate(cr, 18.5, 24);
  cairo_rotate(cr, 0.35);
  cairo_rectangle(cr, 0, -13, 4, 13);
  cairo_fill(cr);
  cairo_restore(cr);
}

namespace {

IconPixels draw() {
  const GPtr<cairo_surface_t, cairo_surface_destroy> owned(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIconSize, kIconSize));
  cairo_surface_t* surface = owned.get();
  {
    // The inner scope destroys the cairo_t before the surface is flushed and read.
    const GPtr<cairo_t, cairo_destroy> cr(cairo_create(surface));
    draw_window_icon(cr.get());
  }
  cairo_surface_flush(surface);

  // Cairo keeps premultiplied native-endian ARGB; the icon is straight RGBA.
  IconPixels pixels{};
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < kIconSize; ++y) {
    // Rows are stepped by the stride, which may be larger than 32 * 4 bytes.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (int x = 0; x < kIconSize; ++x) {
      const std::uint32_t argb = row[x];
      const unsigned a = argb >> 24;
      auto channel = [&](int shift) -> std::uint8_t {
        const unsigned c = (argb >> shift) & 0xff;
        // Un-premultiplies with rounding. For a = 128 and c = 64, (64*255 + 64) / 128 = 128. Fully
        // transparent pixels get zero colour.
        return a == 0 ? 0 : static_cast<std::uint8_t>((c * 255 + a / 2) / a);
      };
      std::uint8_t* out = &pixels[static_cast<std::size_t>((y * kIconSize + x) * 4)];
      // Shifts 16, 8 and 0 take red, green and blue from the native-endian word. Reading the pixel
      // as a uint32_t keeps this right on either byte order.
      out[0] = channel(16);
      out[1] = channel(8);
      out[2] = channel(0);
      out[3] = static_cast<std::uint8_t>(a);
    }
  }
  return pixels;
}

}  // namespace

const IconPixels& window_icon_pixels() {
  // Drawn on first use. Initialization of a function-local static is thread-safe in C++11.
  static const IconPixels pixels = draw();
  return pixels;
}

GObjectPtr<GdkPixbuf> window_icon() {
  const IconPixels& pixels = window_icon_pixels();
  // No destroy function is given: the pixbuf borrows the static bytes, which outlive it.
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize,
                                                        kIconSize, kIconSize * 4, nullptr, nullptr));
}

}  // namespace playvane::shell
