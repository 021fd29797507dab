// Reading a small file of the engine whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "playvane/core/result.h"

namespace playvane::engine {

// The file's bytes; none when it does not exist; an errno value for any other failure (EISDIR
// for a folder in its place). Opened non-blocking, so a named pipe planted there cannot hang us.
Result<std::optional<std::string>, int> read_file_bytes(const std::filesystem::path& path);

}  // namespace playvane::engine
