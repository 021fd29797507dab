// The folders below one root that hold a pass's files, each opened once.
//
// Reaching a manifest path without following a link (open_parent) opens the root and every folder
// on the way anew; for a build of many small files spread over a few folders that walk was most
// of the system calls per file. A cache keeps each folder it opened, reached the same safe way,
// for the rest of the pass, so that a file costs one look-up and the calls on the file itself.
// It is meant for one pass over a set of files during which nothing else moves those folders
// (a build into staging, the re-flagging of an apply): a folder replaced after it was cached is
// not seen again.
//
// Threading: open() may be called from any number of threads at once; the lock is held only
// for the look-up and the insertion, never across a call to the disk.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "playvane/core/unique_fd.h"

namespace playvane::client {

// The open folder that holds a path, and the path's last component. `fd` is either `owned` or
// a folder that the cache keeps open for its whole life.
struct CachedParent {
  int fd = -1;
  std::string leaf;
  core::UniqueFd owned;
};

class FolderCache {
 public:
  // `create` as for open_parent: missing folders are made.
  FolderCache(std::filesystem::path root, bool create) : root_(std::move(root)), create_(create) {}
  FolderCache(const FolderCache&) = delete;
  FolderCache& operator=(const FolderCache&) = delete;

  // open_parent(root, manifest_path, create, ...) for a folder not opened before; the same errno
  // values (ELOOP for a link on the way).
  int open(std::string_view manifest_path, CachedParent& out);

 private:
  // Enough for the folders of a large game's build, few enough that the cached descriptors stay
  // well under the usual limit of 1,024 beside the flusher's and the builders' own. Folders past
  // the bound are opened for each file, as without a cache.
  static constexpr std::size_t kMaxFolders = 256;

  const std::filesystem::path root_;
  const bool create_;
  std::mutex mu_;  // guards folders_
  std::unordered_map<std::string, core::UniqueFd> folders_;  // folder path ("" for root) -> open folder
};

}  // namespace playvane::client
