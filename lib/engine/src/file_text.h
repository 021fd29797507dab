// Reading a small file of the engine whole, and the names in a folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "playvane/core/result.h"

namespace playvane::engine {

// The file's bytes; none when it does not exist; an errno value for any other failure (EISDIR
// for a folder in its place). Opened non-blocking, so a named pipe planted there cannot hang us.
Result<std::optional<std::string>, int> read_file_bytes(const std::filesystem::path& path);

// The names of a folder's entries, "." and ".." left out, in listing order. None when the folder
// cannot be listed; a missing folder has none (an empty list).
std::optional<std::vector<std::string>> folder_names(const std::filesystem::path& folder);

}  // namespace playvane::engine
