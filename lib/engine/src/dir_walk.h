// A recursive directory walker that never follows a symbolic link below its root.
//
// Entries come depth first, each folder's entries in the file system's listing order, a folder's
// contents right after the folder. A link is reported as a link (neither entered nor taken for
// what it points at); folders are opened relative to their parent's descriptor with O_NOFOLLOW,
// so a folder swapped for a link during the walk is not entered either. The root is followed
// when it is itself a link.
//
// At most `max_open` folders are open at once: when one more would pass the bound, the oldest
// open folder's remaining entries are read into memory and that folder is closed (its children
// are then opened by path, still with O_NOFOLLOW on the last component).
//
// Errors (a folder that cannot be opened or read, an entry whose type cannot be told) skip what
// they concern; the walk goes on with everything else.
//
// Threading: walk_dir keeps no state between calls; call it from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>

namespace playvane::engine {

enum class WalkKind { File, Folder, Link, Other };

struct WalkEntry {
  std::filesystem::path path;      // the root joined with each component
  std::filesystem::path relative;  // the components below the root; empty for the root
  std::size_t depth = 0;       // 0 for the root itself
  WalkKind kind = WalkKind::Other;
};

struct WalkOptions {
  // Entries deeper than this are not reported, and folders at this depth are not entered.
  std::size_t max_depth = 0;
  // Why 10: a walk must not run a process out of descriptors, and a build folder is rarely more
  // than a few levels deep, so ten streams keep the walk lazy in practice.
  std::size_t max_open = 10;
};

// Calls `visit` for the root and every entry below it down to `options.max_depth`. A root that
// does not exist gives no call.
void walk_dir(const std::filesystem::path& root, const WalkOptions& options,
              const std::function<void(const WalkEntry&)>& visit);

}  // namespace playvane::engine
