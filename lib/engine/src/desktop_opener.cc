/*
 * Turns the target into a URI and opens it with the desktop's default handler through GIO; every
 * failure comes back as text.
 */
#include "playvane/engine/desktop_opener.h"

#include "glib_handles.h"

namespace playvane::engine {
namespace {

// The URI GIO is given for `target`.
Result<std::string, std::string> target_uri(const std::string& target) {
  GErrorHolder error;
  // An absolute path becomes a file URI; a target with a scheme is passed as is; anything else is
  // resolved by GIO as a command-line argument, relative to the working directory.
  if (target.front() == '/') {
    GCharPtr uri(g_filename_to_uri(target.c_str(), nullptr, error.out()));
    if (!uri) return fail(error.text());
    return std::string(uri.get());
  }
  // The scheme is interned by GLib: not ours to free.
  if (g_uri_peek_scheme(target.c_str()) != nullptr) return target;
  GObjectPtr<GFile> file(g_file_new_for_commandline_arg(target.c_str()));
  GCharPtr uri(g_file_get_uri(file.get()));
  return std::string(uri.get());
}

}  // namespace

Status<std::string> open_with_default_handler(std::string_view target) {
  if (target.empty()) return fail(std::string("there is nothing to open"));
  if (target.find('\0') != std::string_view::npos) return fail(std::string("the address holds a NUL byte"));
  auto uri = target_uri(std::string(target));
  if (!uri) return fail(std::move(uri).error());
  GErrorHolder error;
  if (!g_app_info_launch_default_for_uri(uri->c_str(), nullptr, error.out())) return fail(error.text());
  return {};
}

}  // namespace playvane::engine
