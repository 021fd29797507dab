// The one walk over a folder tree that the deletion (remove_path) and the listing of the files a
// game did not install (find_extra_files) share, so that the listing never offers a file the
// deletion would not reach.
//
// The walk never leaves the root's mount (mount_check.h): a mount point met below the root, a
// folder or a single file, is reported and never entered. It goes by descriptor, each folder
// opened relative to its parent with O_NOFOLLOW, each entry looked at with statx without following
// a link or setting off an automount: a walk by path could be carried into a mount made meanwhile,
// or through a link planted on the way. Links are visited as files, never followed.
//
// Threading: no shared state; any thread.
#pragma once

#include <filesystem>
#include <string>

#include "playvane/client/client_error.h"
#include "playvane/core/result.h"

namespace playvane::client {

// One entry below the root.
struct WalkEntry {
  int dir;                             // the open folder that holds it
  const char* name;                    // its name in that folder
  const std::filesystem::path& path;   // root/<its relative path>
  const std::string& relative;         // '/'-joined, lossy UTF-8
};

class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // Any entry but a folder (a file, a link, a pipe): 0 or an errno value. EBUSY says a mount
  // stands there, which the walk then reports as one.
  virtual int file(const WalkEntry& entry) = 0;
  // A folder once its entries were visited; `holds_mount` when a mount was met below it. 0 or an
  // errno value, EBUSY as for file().
  virtual int folder_done(const WalkEntry& entry, bool holds_mount) = 0;
  // A mount point: neither entered nor visited otherwise.
  virtual void mount(const std::filesystem::path& path) = 0;
};

// Visits the entries below the open folder `root`, whose path is `root_path` (for errors), folders
// after their contents. Entries that vanish during the walk are skipped. Gives whether a mount was
// met; Io naming the path for a failure, the visitor's included.
Result<bool, ClientError> walk_tree(int root, const std::filesystem::path& root_path, TreeVisitor& visitor);

}  // namespace playvane::client
