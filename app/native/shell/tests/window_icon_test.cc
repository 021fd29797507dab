/*
 * Checks the window icon's raw RGBA pixels and its pixbuf: the pixel count and size, transparent
 * corners, an opaque cobalt sample near the edge, and opaque white samples on the books and shelf.
 */
#include "window_icon.h"

#include <gtest/gtest.h>

namespace playvane::shell {
namespace {

struct Rgba {
  int r, g, b, a;
};

Rgba at(int x, int y) {
  // Pixels are stored row by row, four bytes each, so a row spans kIconSize*4 bytes and p points
  // at the pixel's red byte.
  const auto* p = &window_icon_pixels()[static_cast<std::size_t>((y * kIconSize + x) * 4)];
  return {p[0], p[1], p[2], p[3]};
}

TEST(WindowIcon, RoundedCobaltSquareWithWhiteBooks) {
  // 4096 bytes is 32×32 pixels times 4 channels, matching the pixbuf size checked below.
  EXPECT_EQ(window_icon_pixels().size(), 4096u);
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(at(x, y).a, 0) << x << "," << y;
  const Rgba cobalt = at(3, 16);
  EXPECT_EQ(cobalt.r, 0x2c);
  EXPECT_EQ(cobalt.g, 0x3b);
  EXPECT_EQ(cobalt.b, 0xea);
  EXPECT_EQ(cobalt.a, 255);
  const Rgba book = at(10, 15);
  const Rgba shelf = at(16, 25);
  for (const Rgba& white : {book, shelf}) {
    EXPECT_EQ(white.r + white.g + white.b + white.a, 4 * 255);
  }
}

TEST(WindowIcon, PixbufCarriesThePixels) {
  auto pixbuf = window_icon();
  ASSERT_TRUE(pixbuf);
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf.get()), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf.get()), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf.get()));
}

}  // namespace
}  // namespace playvane::shell
