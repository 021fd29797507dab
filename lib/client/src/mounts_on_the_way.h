// Finding what inside a game's folder a job's paths would reach through: a mount, or a link.
//
// A job that adds, replaces, removes or re-flags files must not do any of it at or below a mount
// inside the game's folder (a player's saves folder, or a file of theirs, mounted there), nor in a
// folder reached through a symbolic link there (the player's saves moved elsewhere, a link left in
// their place): it checks every path it will touch before it changes anything, so that it can stop
// with the game as it was. One MountsOnTheWay serves all of a job's paths: each folder is looked at
// once, and the walk that looks for mounts is the one that meets the links, so a job of many files
// in few folders costs one statx per file, as the chmod-only update must.
//
// The check is made before the work, so a mount or a link made between the two is not seen here:
// the removals, the folders made for moved files and the re-flags go through descriptors checked
// as they go (remove_manifest_path, open_parent_on_root_mount, apply_staged's set_flag).
//
// Threading: one thread at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "mount_check.h"
#include "playvane/client/client_error.h"
#include "playvane/core/result.h"
#include "playvane/core/unique_fd.h"

namespace playvane::client {

// What stands on the way to a path, where nothing below it is the job's to reach.
struct InTheWay {
  enum class Kind {
    Mount,  // a mount point other than root's mount
    Link,   // a symbolic link where a folder of the path should be
  };
  Kind kind = Kind::Mount;
  std::string relative;        // its manifest path below root ("saves")
  std::filesystem::path path;  // root/<relative>
};

class MountsOnTheWay {
 public:
  // For paths below `root` (which may itself be a link, or a mount: the player chose it). A root
  // that does not exist holds no mount. Io naming root when it cannot be looked at.
  static Result<MountsOnTheWay, ClientError> of(const std::filesystem::path& root);

  // The first mount point at or on the way to root/<manifest_path>, or the first symbolic link on
  // the way to it (a folder of the path that is a link), whichever comes first. A link at the path
  // itself is not on the way: a job removes or replaces it as a link and never follows it. None
  // when there is none, or where the way ends early (a folder missing, a file where a folder
  // should be), as nothing below such a place is reached. The path must be one that
  // core::is_safe_path accepts.
  Result<std::optional<InTheWay>, ClientError> first(std::string_view manifest_path);

  // first(), and where there is none and root/<manifest_path> is a real folder, the first mount
  // met below it: for a path whose folder the job would delete as a whole (a folder in the way of a
  // file, a removed folder), where the deletion would stop at that mount only after the rest went.
  // Links below it are deleted as links, so they stand in no one's way.
  Result<std::optional<InTheWay>, ClientError> first_at_or_below(std::string_view manifest_path);

 private:
  std::filesystem::path root_path_;
  core::UniqueFd root_;
  MountCheck mounts_;
  // Folders (relative, '/'-joined) already found to be real folders on root's mount.
  std::unordered_set<std::string> plain_folders_;
};

}  // namespace playvane::client
