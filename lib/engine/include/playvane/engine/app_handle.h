// What the engine sees of the desktop shell: the application's version and data folder, the
// `snapshot` event to the page, the desktop's URL opener and the restart of the program.
//
// The GTK shell implements this interface; tests use a recording fake. The engine owns the
// interface so that it never depends on GTK.
//
// Threading: every method may be called from any thread; an implementation that must act on the
// GTK main thread hands the call over itself and returns without waiting.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "playvane/core/result.h"

namespace playvane::engine {

// The application identifier: the data folder's name inside the data base folder. The program's
// configuration names it; the shell takes it from there.
inline constexpr std::string_view kAppIdentifier = "app.playvane.launcher";

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The version of the application configuration, as text ("0.1.1").
  virtual std::string version() const = 0;
  // The launcher's data folder (not created here). Fails with the shell's error text when there
  // is no usable home folder.
  virtual Result<std::filesystem::path, std::string> data_dir() const = 0;
  // Sends the event `name` with `json_payload` (JSON text) to every page of the application.
  // Failures are not reported: nothing answers an event.
  virtual void emit(std::string_view name, std::string_view json_payload) = 0;
  // Opens `url`, unchanged, with the desktop's default handler. Fails with the opener's error.
  virtual Status<std::string> open_url(std::string_view url) = 0;
  // Ends this process and starts the program again with the same arguments. Does not return.
  [[noreturn]] virtual void restart() = 0;
};

// The data folder as the desktop conventions place it: the folder `identifier` inside
// $XDG_DATA_HOME when that holds an absolute path, else inside $HOME/.local/share. `xdg_data_home`
// and `home` are the variables' values (null when unset). Fails when neither gives an absolute
// folder.
Result<std::filesystem::path, std::string> resolve_data_dir(const char* xdg_data_home, const char* home,
                                                            std::string_view identifier = kAppIdentifier);
// The same, reading the process's environment.
Result<std::filesystem::path, std::string> resolve_data_dir_from_env(std::string_view identifier);

}  // namespace playvane::engine
