// The page's alert and confirm boxes as native message dialogs (confirm with OK and Cancel).
// Other script dialogs (prompt, leaving the page) keep WebKit's own. Under automation WebKit
// keeps them all, so that the driver can accept or dismiss them.
//
// Threading: main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace playvane::shell {

void use_native_script_dialogs(WebKitWebView* view, GtkWindow* parent, bool automation);

}  // namespace playvane::shell
