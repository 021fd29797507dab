// The program's one window: title, size at creation, minimum size, the default icon, and its
// focus changes.
//
// Threading: main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "playvane/shell/shell.h"

namespace playvane::shell {

// A new top-level window (not shown yet). `on_focus` gets true when the window gains the input
// focus and false when it loses it; it must outlive the window.
GtkWindow* create_window(const WindowOptions& options, const std::function<void(bool)>* on_focus);

}  // namespace playvane::shell
