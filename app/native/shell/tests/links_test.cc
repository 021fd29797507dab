/*
 * Checks when hands_link_to_desktop sends a clicked address to the desktop instead of the view.
 * Each case gives the address, the GDK modifier mask, the mouse button and whether the click asks
 * for a new window.
 */
#include "links.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

namespace playvane::shell {
namespace {

TEST(Links, WhichClicksGoToTheDesktop) {
  struct Case {
    const char* uri;
    unsigned modifiers;
    unsigned button;
    bool new_window;
    bool desktop;
  };
  // A new-window left click without Alt or Meta, or a left click with Control or Shift, sends
  // http, https (in any letter case), mailto and tel addresses out. Without either, and for file:,
  // javascript: or the page's own playvane: origin, the link stays inside.
  const Case cases[] = {
      {"https://example.com/", 0, 1, true, true},
      {"http://example.com/", 0, 1, true, true},
      {"mailto:someone@example.com", 0, 1, true, true},
      {"tel:+123", 0, 1, true, true},
      {"HTTPS://example.com/", 0, 1, true, true},
      {"https://example.com/", GDK_CONTROL_MASK, 1, false, true},
      {"https://example.com/", GDK_SHIFT_MASK, 1, false, true},
      {"https://example.com/", 0, 1, false, false},                 // stays a navigation
      {"https://example.com/", GDK_MOD1_MASK, 1, true, false},      // Alt
      {"https://example.com/", GDK_META_MASK, 1, true, false},
      {"https://example.com/", 0, 2, true, false},                  // middle button
      {"file:///etc/passwd", 0, 1, true, false},
      {"javascript:alert(1)", 0, 1, true, false},
      {"playvane://localhost/index.html", GDK_CONTROL_MASK, 1, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hands_link_to_desktop(c.uri, c.modifiers, c.button, c.new_window), c.desktop)
        << c.uri << " modifiers " << c.modifiers << " button " << c.button;
  }
}

}  // namespace
}  // namespace playvane::shell
