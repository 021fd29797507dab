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
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "playvane/client/client_error.h"
#include "playvane/client/game_dirs.h"
#include "playvane/core/result.h"

namespace playvane::client {

// Whether a failure to list or open a folder is that of a drive that is gone rather than of the
// folder: ENOTCONN (a FUSE daemon that died: sshfs after its connection dropped), EIO (a USB drive
// pulled while mounted), EHOSTDOWN, EHOSTUNREACH, ETIMEDOUT and ESTALE (a network share out of
// reach or whose server forgot the folder), ENODEV, ENXIO, ENOMEDIUM, ESHUTDOWN (a file system
// shut down after an error) and ECONNABORTED.
bool drive_gone_error(int err);

// The launcher's records that the library's games folder, or one game's folder, was seen on a drive
// other than the library's own: a mount point, or a link to a folder on another mount. An empty or
// missing folder is what such a drive leaves behind once unplugged, and also what a player leaves
// who deleted the folder by hand: only the record tells the two apart. They are kept in the
// library's state folder, not in the launcher's own data folder: every launcher and user of the
// library (two users on one library, a library added again after a reinstall) then knows what one
// of them saw; they stay on the library's drive, which is there when the games' drive is not; and
// a game's record goes with its state folder at uninstall. A library with no record (one from
// before the records were kept) is one whose folders were never seen on another drive.
//   state/.games-on-another-drive   for games/ (a name no game's slug can take: the scans, which
//                                   take every other entry of state/ for a game's, pass it by)
//   state/<slug>/folder-on-another-drive   for games/<slug>
std::filesystem::path games_on_another_drive_record(const std::filesystem::path& library_root);
std::filesystem::path folder_on_another_drive_record(const GameDirs& dirs);

// Writes the records for what is on another drive now: games/, else each games/<slug> of `slugs`
// (whose state folder is there). A mount point is read from the mount table and a link with
// readlink, so nothing of another drive is touched: the library scan asks it, and a drive that
// does not answer must not hold it up. Once written, a record stays while the drive may be away
// at the next look; it goes once the folder is seen as a folder of the library's own drive that
// holds something (the player moved it back), which no drive that is away leaves. Best effort: a
// record that cannot be written is looked for again the next time.
// `looked_at` runs after each game's folder was looked at (the scan tells its drive's wait that the
// drive answers).
void remember_folders_on_other_drives(const std::filesystem::path& library_root,
                                      const std::vector<std::string>& slugs,
                                      const std::function<void()>& looked_at = {});

// Whether the game's folder, found missing or empty (check_game_folder_there), is what a drive
// that is away leaves: a link to nothing, a mount whose drive is gone (drive_gone_error), or a
// folder that was seen on another drive (its record, or that of games/) and is on none now. A
// folder emptied or deleted on the library's own drive is not. May touch the game's drive.
bool game_folder_left_by_a_drive(const GameDirs& dirs);

// Refuses (a user message: "<library_root>/games isn't there. If this library's games are on a
// drive that isn't plugged in, plug it in and try again.") an install of `slug` into the library
// whose games folder is gone with its drive (drive_gone_error), or that was seen on another drive
// (games_on_another_drive_record), is on none now and is missing or empty, while the library
// records another game as installed (its install.json): the install
// would land on the library's own drive, hidden under the games' drive once it is back. A games
// folder the player emptied or deleted on the library's own drive passes, and so does a library
// with no other game installed, one whose games folder holds anything, or any other failure to
// list it, for the install's own steps to report. Reads the library's drive, and where games/ was
// seen elsewhere, the mount table and games/ itself.
Status<ClientError> check_library_games_there(const std::filesystem::path& library_root, std::string_view slug);

}  // namespace playvane::client
