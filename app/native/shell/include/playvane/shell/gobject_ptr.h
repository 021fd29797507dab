// Owners for GLib, GObject and WebKit references: each releases its one reference when it goes.
//
//   GObjectPtr<WebKitWebView> view(WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new())));
//   GPtr<GError, g_error_free> error;
//
// Threading: as the object's own; most GTK and WebKit objects belong to the main thread, and so
// must their owners.
#pragma once

#include <glib-object.h>

#include <memory>

namespace playvane::shell {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};

// Any pointer released by `Free` (g_free, g_error_free, g_bytes_unref, ...).
template <class T, auto Free>
using GPtr = std::unique_ptr<T, FreeWith<Free>>;

// A GObject reference, released with g_object_unref.
template <class T>
using GObjectPtr = std::unique_ptr<T, FreeWith<g_object_unref>>;

// Takes a new reference to `object`.
template <class T>
GObjectPtr<T> ref_object(T* object) {
  return GObjectPtr<T>(object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

}  // namespace playvane::shell
