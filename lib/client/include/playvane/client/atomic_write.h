// The one way the library's files (library.json, install.json, manifest.json, staged.json) are
// replaced: readers see the old content or the new, never a mix.
//
// Threading: any thread. Writes of the same target within this process are serialised (they
// share one temporary file); writes of different targets run in parallel.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "playvane/client/client_error.h"
#include "playvane/core/result.h"

namespace playvane::client {

struct AtomicWriteOptions {
  // Permission bits of the new file: the default 0666 is reduced by the umask; any other value is
  // applied as given. A file holding a secret (session.json) passes 0600, so that the secret is
  // never readable by others, not even in the temporary file before a later chmod.
  mode_t mode = 0666;
  // Library files are flushed before the rename. The launcher's own files (settings.json,
  // session.json, running.json) pass false: they are rewritten often and losing the last change
  // in a power cut is acceptable.
  bool flush = true;
};

// Writes `bytes` to the target's ".tmp" sibling (install.json -> install.tmp), flushes it to the
// disk (unless told not to) and renames it over the target. On failure the target is unchanged
// and the temporary file may stay behind; the next write removes it and creates a new one (never
// writing through a link that stands under the temporary's name).
Status<ClientError> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                 const AtomicWriteOptions& options = {});

// The temporary name write_atomic uses for a target.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

}  // namespace playvane::client
