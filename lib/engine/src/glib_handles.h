// Owners for the GLib and GIO values the engine uses (the session bus, the default opener).
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

namespace playvane::engine {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

// Holds the GError that a GLib call fills in through out().
class GErrorHolder {
 public:
  GErrorHolder() = default;
  GErrorHolder(const GErrorHolder&) = delete;
  GErrorHolder& operator=(const GErrorHolder&) = delete;
  ~GErrorHolder() { g_clear_error(&error_); }

  GError** out() {
    g_clear_error(&error_);
    return &error_;
  }
  const GError* get() const { return error_; }
  // The error's message, or `fallback` when the call set none.
  std::string text(const char* fallback = "unknown error") const {
    return error_ != nullptr && error_->message != nullptr ? error_->message : fallback;
  }

 private:
  GError* error_ = nullptr;
};

}  // namespace playvane::engine
