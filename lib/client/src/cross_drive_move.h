// Moving a staged file into a game folder on another file system than the staging folder.
//
// A player frees space by moving a game to another drive, leaving a link at games/<slug>, or
// mounts a drive at games/<slug> or at games/ itself. No rename crosses file systems (nor mounts,
// even two of one file system), so there the apply copies each file beside its destination under
// a temporary name, flushes it, and renames it into place: the file still changes in one step, as
// a same-drive rename does. Only then is the staged file removed, so a stop at any point leaves
// either the staged file to copy again (the temporary a killed copy left is replaced by the next
// attempt) or the file in place with nothing left to do.
//
// Threading: plain blocking file calls; any thread.
#pragma once

#include <string>
#include <string_view>

namespace playvane::client {

// The temporary name the copy of `leaf` takes in its destination folder: the same for every
// attempt, so the next attempt finds and replaces what a killed one left.
std::string cross_drive_temporary(std::string_view leaf);

// Which side a failed move failed on, for the path its error names.
struct CrossDriveFailure {
  int err = 0;  // 0: moved
  bool at_source = false;
};

// Moves the regular file `src_leaf` of the open folder `src_dir` to `dst_leaf` of the open folder
// `dst_dir` (already checked to be where the file may go) by copy, fsync and rename, keeping its
// permission bits, then fsyncs `dst_dir` (best effort) and removes the source. EBUSY when the final
// rename meets a mount at `dst_leaf`; nothing is left at the temporary name after any failure the
// process lives through.
CrossDriveFailure move_across_drives(int src_dir, const std::string& src_leaf, int dst_dir, const std::string& dst_leaf);

}  // namespace playvane::client
