// Whether the folders a job or Play is about to use are there, or were left behind by a drive that
// is away: unplugged (a missing folder, an empty mount point, a link to nothing) or gone while
// mounted (its FUSE daemon dead, its network share out of reach). Asked before anything is fetched
// or written for the folder, so that nothing lands on the library's drive that the drive would hide
// once back. check_game_folder_there, for one game's folder, is in apply_staged.h.
//
// Threading: plain blocking file calls on the caller's thread. On a drive that stops answering
// they wait as long as it does: call them on a thread of the job's or the task's own, never on
// the window's nor on the pool for blocking work, where a few of them would hold every thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "playvane/client/client_error.h"
#include "playvane/core/result.h"

namespace playvane::client {

// Whether a failure to list or open a folder is that of a drive that is gone rather than of the
// folder: ENOTCONN (a FUSE daemon that died: sshfs after its connection dropped), EIO (a USB drive
// pulled while mounted), EHOSTDOWN, EHOSTUNREACH, ETIMEDOUT and ESTALE (a network share out of
// reach or whose server forgot the folder), ENODEV, ENXIO, ENOMEDIUM, ESHUTDOWN (a file system
// shut down after an error) and ECONNABORTED.
bool drive_gone_error(int err);

// Refuses (a user message: "<library_root>/games isn't there. If this library's games are on a
// drive that isn't plugged in, plug it in and try again.") an install of `slug` into the library
// whose games folder is missing, empty, or gone with its drive (drive_gone_error), while the
// library records another game as installed (a manifest.json in its state folder): the games
// folder is then most likely a drive the player mounted there and unplugged, and the install
// would land on the library's own drive, hidden under that drive once it is back. A library with
// no other game installed, or whose games folder holds anything, passes; so does any other failure
// to list it, for the install's own steps to report. Reads only the library's drive.
Status<ClientError> check_library_games_there(const std::filesystem::path& library_root, std::string_view slug);

}  // namespace playvane::client
