// The one way the library's files (library.json, install.json, manifest.json, staged.json) and the
// launcher's own are replaced: readers see the old content or the new, never a mix, whichever
// process or thread wrote it.
//
// Threading: any thread. Writes of the same target within this process are serialised (so that
// they land in the order they began); writes of different targets run in parallel, and so do
// other processes' writes of any target.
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

// Writes `bytes` to a temporary of this write's own beside the target ("install.json" ->
// "install.json.<16 random hex>.tmp"), flushes it to the disk (unless told not to) and renames it
// over the target. Several processes may write one target at once: each write publishes its own
// whole bytes, and the last rename wins. On failure the target is unchanged and the temporary is
// removed; one that a killed write left is removed by the next write of the target, never while
// its writer lives (never following a link that stands under a temporary's name).
Status<ClientError> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                 const AtomicWriteOptions& options = {});

// write_atomic, but the target is created, never replaced: the whole file is put in place only if
// nothing stands at its name. True when it was written; false when something was already there
// (which is left as it was, and the temporary removed). Of several processes creating one target
// at once, exactly one gets true, and the file is that one's bytes. On a drive without hard links
// and without renameat2's RENAME_NOREPLACE (FAT and exFAT) the check and the rename are two steps,
// and two processes creating one target at the very same instant may replace one another there.
Result<bool, ClientError> create_atomic(const std::filesystem::path& target, std::string_view bytes,
                                        const AtomicWriteOptions& options = {});

}  // namespace playvane::client
