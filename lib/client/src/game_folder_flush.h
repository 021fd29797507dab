// Putting an apply's changes to the game's folder on its drive before manifest.json names the new
// build.
//
// The apply's changes are renames, removals and changes of mode: metadata, which a file system
// writes when it likes. manifest.json is flushed as it is written, so without this step a drive
// pulled out (or a power cut) seconds after an update reported success could bring back the old
// build under the new build's name, with the staged build already gone. Three cases:
//  - the game's folder is on the same file system as its state folder, and that file system keeps
//    a journal that commits in order (ext3/4 with one, XFS; told by the mount, mount_journal.h):
//    the fsync of manifest.json commits every change made before it. Nothing to do here, and the
//    apply is no slower.
//  - else, on a file system whose syncfs writes and commits everything (ext2/3/4, XFS, Btrfs,
//    F2FS): one syncfs. Btrfs persists by fsync only what was fsynced, so a later fsync in the
//    state folder (running.json's) could carry manifest.json and the apply record's deletion to
//    disk without the renames; an ext2 or an ext4 without a journal writes by fsync only the file
//    and folder named.
//  - elsewhere (FUSE drives such as exFAT or NTFS, FUSE layers such as bindfs, network file
//    systems): an fsync of each folder that gained or lost a name, the game's folder and the
//    folder holding it included, then flush_through_a_file, for a layer whose folder fsync does
//    nothing; syncfs never reaches a FUSE daemon.
//
// Threading: plain blocking file calls; the caller holds the game's GameLock.
#pragma once

#include "playvane/client/client_error.h"
#include "playvane/client/game_dirs.h"
#include "playvane/client/state_files.h"
#include "playvane/core/result.h"

namespace playvane::client {

// Flushes what the apply of `staged` changed in dirs.install_dir, as above. Io naming the folder
// when a flush fails: the apply then stops before manifest.json, and running it again finishes it.
Status<ClientError> flush_game_folder_changes(const GameDirs& dirs, const StagedUpdate& staged);

// After an fsync of a folder of the game's drive that may have reached nothing (a FUSE layer such
// as bindfs answers a folder's fsync with ENOSYS, which the kernel turns into success): an fsync,
// which such a layer passes on, of one file in the open folder `game` (the game's folder, the
// launcher's folder left out), its times first set to what they are (another player's file: its
// access time to now) so that its fsync commits what the file system below holds of every earlier
// change where that file system keeps a journal that commits in order (game_folder_flush.cc says
// why). No file's mode, owner, mtime or bytes change, whatever the layer shows. Success where no
// such file is found; Io naming `install_dir` when the fsync fails.
Status<ClientError> flush_through_a_file(int game, const std::filesystem::path& install_dir);

}  // namespace playvane::client
