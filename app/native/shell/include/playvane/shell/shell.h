// The desktop shell: one GTK window with a WebKit view that shows the program's embedded page,
// the command bridge between page and native side, events to the page, and the desktop
// services around them (links, alert and confirm, the folder chooser, restart).
//
//   Shell shell(options);
//   return shell.run();   // returns when the window is closed
//
// Start, in order: GTK is initialised; the window and its view are built; `setup` runs once on
// the main thread with the application handle (a failure ends run() with the setup-failure text
// before the page is loaded); the page is loaded and the window shown; the GTK loop runs until
// the window closes.
//
// PLAYVANE_AUTOMATION=1 in the environment lets WebKitWebDriver drive the window (tests only).
//
// Threading: construct and run on the main thread. app_handle() and folder_dialog() may be used
// from any thread once run() has started (see their headers).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "playvane/core/result.h"
#include "playvane/engine/app_handle.h"
#include "playvane/shell/command_call.h"
#include "playvane/shell/folder_dialog.h"
#include "playvane/shell/page_bundle.h"

namespace playvane::shell {

struct WindowOptions {
  // The window's name for the page's permissions; the page's own shell commands are allowed only
  // in the window named "main".
  std::string label = "main";
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
};

// What reaches on_window_event: only focus changes carry anything today.
struct WindowEvent {
  enum class Kind { kFocusChanged };
  Kind kind = Kind::kFocusChanged;
  bool focused = false;
};

struct ShellOptions {
  // The program's name ("Playvane"), also the automation session's browser name.
  std::string app_name;
  std::string version;
  // The application identifier: the name of the program's data folder (engine::AppHandle).
  std::string identifier;
  WindowOptions window;
  // The page's content security policy; the shell adds "script-src 'self' '<script hash>'".
  std::string content_security_policy;
  PageBundle page;
  Dispatcher dispatcher;
  // Runs once on the main thread before the page loads. A failure text ends start-up.
  std::function<Status<std::string>(engine::AppHandle& app)> setup;
  std::function<void(const WindowEvent&)> on_window_event;
};

class Shell {
 public:
  explicit Shell(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the window until it closes. Fails with "error encountered during setup hook: {}" when
  // the setup step fails, or with the reason the display cannot be opened.
  Status<std::string> run();

  engine::AppHandle& app_handle();
  FolderDialog& folder_dialog();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace playvane::shell
