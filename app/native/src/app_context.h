// The program's whole shell configuration, built from constants: package information, the one
// window, the page with its security policy, and the self-updater's settings. Nothing here is read
// from a file at run time and nothing changes while the program runs.
//
// It is the one source of these values: the shell and the engine take them from here
// (shell_options, engine_options), so the data folder is named by `identifier` and a launcher
// update is checked against `updater_pubkey` and `require_signed_version`.
#pragma once

#include <string>

#include "playvane/engine/engine.h"
#include "playvane/shell/shell.h"

namespace playvane::app {

struct AppContext {
  std::string product_name;  // "Playvane": the window title
  std::string version;       // "0.1.1": the engine's launcher_version
  std::string identifier;    // the data folder's name
  std::string description;
  shell::WindowOptions window;
  std::string content_security_policy;  // the shell adds script-src with the script's hash
  shell::PageBundle page;
  // The self-updater: the minisign key every launcher update must be signed with, and whether
  // the signature must name the version the feed announces.
  std::string updater_pubkey;
  bool require_signed_version = true;
};

// Cannot fail: constants only.
AppContext build_app_context();

// The shell's settings that the configuration fixes: the program's name, version and identifier,
// the window, the page and its policy. The hooks are left to the caller.
shell::ShellOptions shell_options(const AppContext& context);

// The engine's settings that the configuration fixes: the self-updater's signing key and whether a
// signature must name its version; everything else keeps the engine's defaults.
engine::EngineOptions engine_options(const AppContext& context);

}  // namespace playvane::app
