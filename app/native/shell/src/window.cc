/*
 * Creates the top-level window and forwards its focus-in and focus-out events to one callback held
 * by the caller.
 */
#include "window.h"

#include "window_icon.h"

namespace playvane::shell {
namespace {

gboolean focus_changed(GtkWidget*, GdkEventFocus* event, gpointer data) {
  const auto& on_focus = *static_cast<const std::function<void(bool)>*>(data);
  // event->in is nonzero for focus-in, so one handler serves both signals. An empty callback is
  // skipped.
  if (on_focus) on_focus(event->in != 0);
  return FALSE;  // GTK's own focus handling goes on
}

}  // namespace

GtkWindow* create_window(const WindowOptions& options, const std::function<void(bool)>* on_focus) {
  gtk_window_set_default_icon(window_icon().get());

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  // Hints are set only when some minimum is positive. If only one minimum is positive, the other
  // axis gets a minimum of 0.
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = options.min_width;
    hints.min_height = options.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // The callback is passed by address, not copied, which is why it must outlive the window.
  g_signal_connect(window, "focus-in-event", G_CALLBACK(focus_changed), const_cast<std::function<void(bool)>*>(on_focus));
  g_signal_connect(window, "focus-out-event", G_CALLBACK(focus_changed), const_cast<std::function<void(bool)>*>(on_focus));
  return window;
}

}  // namespace playvane::shell
