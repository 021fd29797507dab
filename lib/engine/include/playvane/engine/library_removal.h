// Taking a folder off the settings' library list: refused while the folder holds a game, or a job
// writes a game into it.
//
// Threading: the refusals are judged in one holding of the state lock, the one that guards the
// job table, so a job the table shows is never missed; they are judged inside the settings' one
// writer (store_settings), so against the list as the changes before left it, and the settings
// are stored after the state lock is released. The page's commands that begin an install and the
// one that removes a library run one after another on the main thread, so no install is begun
// between the judgement and the store.
#pragma once

#include <string>

#include "playvane/core/result.h"

namespace playvane::engine {

class Engine;

// Removes `path` (exact text) from the library list and stores the settings. Refuses, changing
// nothing, with "Wait for the install into that library to finish, or cancel it." while a job
// (install, update or repair) writes a game into that library, with "Uninstall the games in that
// library first." while a game is installed there, and with "You need at least one library." for
// the last one; else fails as store_settings does. Paths are compared as same_library_path does.
Status<std::string> remove_library(Engine& engine, const std::string& path);

}  // namespace playvane::engine
