// The web view that shows the page, and its automation switch.
//
// PLAYVANE_AUTOMATION=1 (read only for this) lets WebKitWebDriver drive the window: automation is
// allowed on the view's context, each session names the program ("Playvane") and its version,
// the session's new views are this one, and the view is marked as controlled by automation.
//
// Threading: main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "playvane/shell/gobject_ptr.h"
#include "playvane/shell/page_bundle.h"

namespace playvane::shell {

bool automation_requested();

struct WebViewOptions {
  std::string app_name;
  std::string version;
  const PageBundle* page = nullptr;
  std::string policy;  // the whole Content-Security-Policy of index.html
  bool automation = false;
};

// A context serving the page under its scheme, and a view on it placed in `window`. The view's
// close request closes the window.
struct PageView {
  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitWebView> view;  // an extra reference; the window holds the widget
};

PageView create_page_view(GtkWindow* window, const WebViewOptions& options);

}  // namespace playvane::shell
