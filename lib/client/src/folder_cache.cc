/*
 * Turns a manifest path into its parent folder's open descriptor and its last component, walking
 * the path through open_parent only when the folder is not already in the map shared by all
 * threads.
 */
#include "folder_cache.h"

#include "safe_paths.h"

namespace playvane::client {

int FolderCache::open(std::string_view manifest_path, CachedParent& out) {
  // "a/b/c.pak" gives folder "a/b" and leaf "c.pak"; a path without a slash gives folder "" (the
  // root) and is its own leaf.
  const std::size_t slash = manifest_path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : manifest_path.substr(0, slash);
  out.leaf.assign(slash == std::string_view::npos ? manifest_path : manifest_path.substr(slash + 1));
  out.owned.reset();
  {
    std::lock_guard lock(mu_);
    if (const auto it = folders_.find(std::string(folder)); it != folders_.end()) {
      out.fd = it->second.get();
      return 0;
    }
  }
  ParentDir parent;
  if (const int err = open_parent(root_, manifest_path, create_, parent)) return err;
  std::lock_guard lock(mu_);
  if (folders_.size() < kMaxFolders) {
    // Another thread may have opened the same folder meanwhile: its descriptor is kept, this one
    // goes with the caller.
    const auto [it, inserted] = folders_.try_emplace(std::string(folder));
    if (inserted) {
      it->second = std::move(parent.fd);
      out.fd = it->second.get();
      return 0;
    }
    out.fd = it->second.get();
    return 0;
  }
  // Past kMaxFolders the caller holds the only descriptor, which closes when `out.owned` is reset
  // or destroyed.
  out.owned = std::move(parent.fd);
  out.fd = out.owned.get();
  return 0;
}

}  // namespace playvane::client
