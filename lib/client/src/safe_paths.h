// Reaching a path inside one of a game's folders without following a symbolic link.
//
// The installer creates, replaces, deletes and re-flags files at manifest paths below a game's
// folders. A link planted on the way (games/<slug>/data pointing at another folder) would carry
// that work outside the library, so such paths are reached one folder at a time from the root,
// each folder opened without following a link, and the last step is made relative to the open
// parent (openat, renameat, unlinkat, fchmodat). The root itself may be a link: the user chose it.
//
// Threading: plain file-system calls with no shared state; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "playvane/client/client_error.h"
#include "playvane/core/unique_fd.h"

namespace playvane::client {

// The open folder that holds a path, and the path's last component.
struct ParentDir {
  core::UniqueFd fd;
  std::string leaf;
};

// Opens the folder that holds root/<manifest_path>, walking from root one component at a time
// without following a link. With `create`, missing folders (root included) are made, mode 0o777
// before the umask, and a file that is neither a folder nor a link standing where a folder is
// needed is replaced by one (as a folder in the way of a file is). Gives 0 or an errno value:
// ELOOP when a folder on the way is a symbolic link, ENOTDIR when it is another kind of file (and
// not replaced), ENOENT when one is missing and not created.
int open_parent(const std::filesystem::path& root, std::string_view manifest_path, bool create, ParentDir& out);

// open_parent inside a game's folder, where a player may have mounted a folder of theirs: every
// folder on the way is checked to lie on root's mount as it is opened, before anything is made in
// it or opened below it, so a mount made since the apply's check is never written through. EXDEV
// when one does not; `mount` then names it (root/<its relative path>).
int open_parent_on_root_mount(const std::filesystem::path& root, std::string_view manifest_path, bool create,
                              ParentDir& out, std::filesystem::path& mount);

// The error for a path whose folders include a link (ELOOP from open_parent):
// Integrity "unsafe path \"<path>\" goes through a symbolic link".
ClientError link_in_path(const std::filesystem::path& path);

// An Io error that names the path it concerns: "io: <path>: <reason>".
ClientError io_error(int err, const std::filesystem::path& path);

// io_error, or link_in_path for ELOOP.
ClientError path_error(int err, const std::filesystem::path& path);

}  // namespace playvane::client
