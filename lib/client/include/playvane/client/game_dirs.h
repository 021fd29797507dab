// The three folders of a game in a library root, and the path operations the installer runs on
// manifest paths.
//
// Layout of a library root R for the game S:
//   R/games/S        the installed build and nothing else
//   R/downloading/S  chunks/ (verified chunk files), staging/ (rebuilt files), staged.json
//   R/state/S        lock, install.json, manifest.json, running.json
//
// Threading: every function here is a plain file-system call with no shared state; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "playvane/client/client_error.h"
#include "playvane/core/result.h"

namespace playvane::client {

struct GameDirs {
  std::filesystem::path install_dir;   // R/games/S
  std::filesystem::path download_dir;  // R/downloading/S
  std::filesystem::path state_dir;     // R/state/S

  friend bool operator==(const GameDirs&, const GameDirs&) = default;
};

// The folders of `slug` under `library_root`. Touches no file. A slug that is not a valid game
// slug (core::is_valid_slug) is refused, so that no folder is ever created or deleted from a
// name such as "..", "" or "a/b" that a broken state file or service reply could carry.
Result<GameDirs, ClientError> game_dirs(const std::filesystem::path& library_root, std::string_view slug);

// A fresh library id: the first 16 hex characters of the BLAKE3 of "<path>|<ns since epoch>|<pid>".
std::string new_library_id(const std::filesystem::path& library_root);

// Appends the '/'-separated components of a manifest path to root, one at a time. They are not
// interpreted: callers pass only paths that core::is_safe_path accepts.
std::filesystem::path join_manifest_path(const std::filesystem::path& root, std::string_view manifest_path);

// Looks at root/<manifest_path> as the installer reaches its files: one folder at a time from
// root (root itself may be a link), none of them a symbolic link, and the last component not a
// link either. 0 when so; ELOOP for a link on the way or at the end; another errno value when a
// folder on the way or the last component cannot be looked at (ENOENT when missing). The path
// must be one that core::is_safe_path accepts.
int check_no_links(const std::filesystem::path& root, std::string_view manifest_path);

// The first mount point on the way from root to root/<manifest_path>, the last component
// included, that is not on root's own mount; none when there is none, and none where the way
// ends early (a component missing, a link, a file where a folder should be), as nothing below
// such a place can be reached. The path must be one that core::is_safe_path accepts.
std::optional<std::filesystem::path> mount_on_the_way(const std::filesystem::path& root,
                                                      std::string_view manifest_path);

// How remove_manifest_path treats what it finds.
struct ManifestPathRemovalOptions {
  bool keep_folder = false;    // a folder at the path stays (only a file or a link there goes)
  bool prune_parents = true;   // the folders above the path go too while they are empty
};

// What remove_manifest_path met.
struct ManifestPathRemoval {
  std::vector<std::filesystem::path> kept;  // mount points kept, in the order met
  bool through_link = false;                // a folder on the way is a symbolic link: nothing was removed
};

// Removes root/<manifest_path> (a file, a link, or a folder with all it holds), then, by default,
// its parent folders while they are empty, bottom-up, never root. Each folder on the way is opened
// relative to the one above without following a link and checked to lie on root's mount, and
// every removal is made relative to its checked folder, so a mount made meanwhile is never crossed:
// a mount on the way is kept and nothing is removed, a mount below a folder at the path is kept
// with the folders above it, a file mounted at the path stays. A path already gone, or below a
// file, is success (its empty parents are still pruned). Io names the path. The path must be one
// that core::is_safe_path accepts.
Result<ManifestPathRemoval, ClientError> remove_manifest_path(const std::filesystem::path& root,
                                                              std::string_view manifest_path,
                                                              ManifestPathRemovalOptions options = {});

// Where apply_staged moves download_dir before deleting it: R/downloading/S.discarded. A stop
// during the deletion leaves this folder rather than a half-deleted download_dir, and the next
// apply, download or uninstall of the game removes it. Slugs hold no '.', so the name never meets
// another game's folder.
std::filesystem::path discarded_download_dir(const GameDirs& dirs);

// The name, inside the game's folder, of the folder where an apply copies the staged files when
// the game's folder is on another drive than the library's staging (apply_staged.h). It belongs
// to the launcher: listings of the game's files (extras, launch candidates) never show it, and it
// goes when the apply ends or fails, and at uninstall. A build that names a path inside it is
// refused.
inline constexpr std::string_view kGameDriveStagingName = ".playvane-staging";

// install_dir/<kGameDriveStagingName>.
std::filesystem::path game_drive_staging_dir(const GameDirs& dirs);

// state_dir/game-drive-copy: on the library's drive, there from before an apply onto the game's
// own drive makes anything there (its copy of the staged files, or, where it copies nothing, its
// first change) until that apply is done, so that the launcher learns of a copy left behind, or of
// an apply left to finish there, without reading the game's drive, which may not answer
// (unplugged, a stopped network share).
std::filesystem::path game_drive_copy_mark(const GameDirs& dirs);

// Deletes a file, a link (never what it points to) or a whole folder tree, never crossing into
// another mount: a folder or file mounted below path is kept with all it holds, and so are the
// folders above it; where path itself is a mount point, its contents go and it stays. Gives those
// mount points, in the order met. Absence is success. Io names the path.
Result<std::vector<std::filesystem::path>, ClientError> remove_path_keeping_mounts(
    const std::filesystem::path& path);

// remove_path_keeping_mounts for a caller that only needs the rest gone: a kept mount is no error.
Status<ClientError> remove_path(const std::filesystem::path& path);

}  // namespace playvane::client
