// Showing a folder to the user: the desktop's file manager first (one session-bus call of
// org.freedesktop.FileManager1.ShowFolders), else the desktop's default opener through the
// shell, and the engine message "Couldn't open {}: {}" only when both fail.
//
// Threading: show_folder blocks its thread on the session bus and on the opener; the
// open_folder command runs each request on a thread of its own. It touches the engine only to
// set the message (state lock, then `changed`).
#pragma once

#include <filesystem>
#include <string>

#include "playvane/core/result.h"
#include "playvane/engine/engine.h"

namespace playvane::engine {

// The folder's file:// URL: each segment of the absolute path percent-encoded as a URL path
// segment, exactly one "/" at the end. Fails for a relative path.
Result<std::string, std::string> folder_url(const std::filesystem::path& folder);

// Calls ShowFolders([url], "") on the session bus's org.freedesktop.FileManager1 and waits for
// the reply. Fails with the bus's error text (no session bus, no such service, an error reply).
Status<std::string> ask_file_manager(const std::string& url);

// Asks the file manager, then `engine.app->open_url` with the path as text; when that fails
// too, sets the engine message "Couldn't open {path}: {opener's error}".
void show_folder(const std::filesystem::path& folder, Engine& engine);

}  // namespace playvane::engine
