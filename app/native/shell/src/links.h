// Links that leave the page: a primary-button click, without Meta or Alt, on a link whose target
// is "_blank" (or with Ctrl or Shift held) to an http:, https:, mailto: or tel: address goes to
// the desktop's default handler instead of the window. Nothing else leaves the program's own
// content: other navigations away from it and new windows are refused.
//
// Threading: main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

namespace playvane::shell {

// Whether a click with `modifiers` (GdkModifierType bits) and `button` on a link to `uri`, in a
// new window or not, is handed to the desktop.
bool hands_link_to_desktop(std::string_view uri, unsigned modifiers, unsigned button, bool new_window);

void handle_links(WebKitWebView* view);

}  // namespace playvane::shell
