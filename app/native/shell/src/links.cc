/*
 * Connects the view's navigation policy and new-window signals. A qualifying link click goes to
 * the desktop's default handler, and every other request for a new window, or for a target outside
 * the program's own content, is ignored in the view. The click test is kept in
 * hands_link_to_desktop, separate from the signal handlers.
 */
#include "links.h"

#include <gdk/gdk.h>

#include <array>
#include <string>

#include "page_scheme.h"
#include "playvane/engine/desktop_opener.h"

namespace playvane::shell {
namespace {

constexpr auto kDesktopSchemes = std::to_array<std::string_view>({"http:", "https:", "mailto:", "tel:"});

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (g_ascii_tolower(text[i]) != prefix[i]) return false;
  }
  return true;
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Returning FALSE leaves decisions about responses (MIME handling) to WebKit's default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri != nullptr ? uri : "";
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;

  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      hands_link_to_desktop(target, webkit_navigation_action_get_modifiers(action),
                            webkit_navigation_action_get_mouse_button(action), new_window)) {
    (void)engine::open_with_default_handler(target);  // nothing on the page waits for the outcome
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // An ordinary click on an https: link in the same window is not outward, so it ends up here and
  // is ignored rather than opened.
  if (new_window || !is_own_content(target)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

bool hands_link_to_desktop(std::string_view uri, unsigned modifiers, unsigned button, bool new_window) {
  // Button 1 is the primary button. For example, Ctrl-click on "mailto:a" gives true, a plain
  // click in the same window gives false, and Alt-click gives false even when the target opens a
  // new window.
  if (button != 1) return false;
  if ((modifiers & (GDK_META_MASK | GDK_MOD1_MASK)) != 0) return false;  // Alt is MOD1
  const bool outward = new_window || (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  if (!outward) return false;
  for (std::string_view scheme : kDesktopSchemes) {
    if (starts_with_ascii_nocase(uri, scheme)) return true;
  }
  return false;
}

void handle_links(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  // window.open and the like get no window.
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
}

}  // namespace playvane::shell
