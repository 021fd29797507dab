// The one way the library's files (library.json, install.json, manifest.json, staged.json) are
// replaced: readers see the old content or the new, never a mix.
//
// Threading: any thread. Writes of the same target within this process are serialised (they
// share one temporary file); writes of different targets run in parallel.
#pragma once

#include <filesystem>
#include <string_view>

#include "playvane/client/client_error.h"
#include "playvane/core/result.h"

namespace playvane::client {

// Writes `bytes` to the target's ".tmp" sibling (install.json -> install.tmp), flushes it to the
// disk and renames it over the target. On failure the target is unchanged and the temporary
// file may stay behind; the next write truncates and reuses it.
Status<ClientError> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The temporary name write_atomic uses for a target.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

}  // namespace playvane::client
