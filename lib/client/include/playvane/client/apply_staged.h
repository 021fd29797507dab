// Making a staged update the installed build.
//
// Threading: blocks its caller; the caller holds the game's GameLock.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "playvane/client/client_error.h"
#include "playvane/client/game_dirs.h"
#include "playvane/client/state_files.h"
#include "playvane/core/result.h"

namespace playvane::client {

// Removes the paths the new build no longer has, moves the rebuilt files from staging into
// install_dir, sets the executable flags that changed, writes manifest.json and deletes
// download_dir. Gives the applied version, or none when nothing is staged. Nothing is rolled
// back on failure, and staged.json stays until the very end, so running it again after an
// interruption reaches the same end state. A staged.json whose paths could leave the game's
// folders is refused (Integrity) before anything changes, and so is one that would remove, replace,
// add or re-flag a file at or below a mount inside install_dir (Mounted, naming the first such
// mount), or in a folder reached through a symbolic link inside install_dir (Linked, naming the
// link; a link at a listed path is removed or replaced as a link, or left alone by a re-flag): what
// is there is the player's. A staging folder that is a link, or has a link or a mount on the way to
// a staged file, is refused too (Integrity naming the link, or Mounted), and so is an update of
// the installed build (one that keeps some installed files, or rewrites them all into other ones)
// while the game's folder is missing or empty (check_game_folder_there: a drive unplugged). Where the game's folder is
// on another drive than the staging folder, the staged files are then copied onto that drive
// (game_drive_staging.h); a copy that fails (no room, a name the drive cannot hold) stops the apply
// too, naming the drive. `before_changes`, when
// given, runs once those steps passed and before the first change; its failure is the apply's,
// with nothing changed.
//
// `begun` Earlier: this staged build's apply began before and was stopped (its record says so), so
// the game's folder may be empty of it: its removals done, none of its moves. Such a folder on the
// library's own drive is that apply's to finish; only one that a drive away left behind
// (game_folder_left_by_a_drive) is refused as not there.
enum class ApplyBegun { Now, Earlier };
Result<std::optional<std::string>, ClientError> apply_staged(
    const GameDirs& dirs, const std::function<Status<ClientError>()>& before_changes = {},
    ApplyBegun begun = ApplyBegun::Now);

// Where an apply stands, for a test that stops the machine there (a drive pulled out, the launcher
// killed). Before its changes, where it copies onto the game's drive: one more staged file copied
// there (FileCopied, once a file); the copy whole, before the apply's record (CopyWhole). Once its
// changes began: the old build's paths removed, before the first move (RemovalsMade); one more
// staged file moved in (FileMoved, once a file); the files in place (ChangesMade); manifest.json
// names the new build (ManifestWritten), each before the staged build and the copy go.
enum class ApplyStep { FileCopied, CopyWhole, RemovalsMade, FileMoved, ChangesMade, ManifestWritten };
using ApplyStepSeen = void (*)(ApplyStep step, const GameDirs& dirs);
extern std::atomic<ApplyStepSeen> apply_step_seen;

// Refuses a staged update with a path that core::is_safe_path rejects, or one inside the
// launcher's folder kGameDriveStagingName, in any of its lists or its manifest.
Status<ClientError> check_staged_paths(const StagedUpdate& staged);

// Refuses (NotThere: "<install_dir> isn't there. If the game is on a drive that isn't plugged
// in, plug it in and try again.") a game's folder that is missing, a link to nothing, empty but
// for the launcher's own folder, or whose listing fails as a drive that is gone does
// (folder_there.h: a FUSE daemon that died, a share out of reach): what a drive the game was on
// leaves once away. Play, and every job of an installed game, asks it before anything is fetched
// or made (apply_staged does too, unless the staged build is the installed one's own files, as in
// a repair, or nothing is installed); any other failure to list the folder passes, for the steps
// that use it to report. Reads the folder, on the caller's thread (folder_there.h): a job's caller
// holds the game's GameLock.
Status<ClientError> check_game_folder_there(const GameDirs& dirs);

// Deletes the copy onto the game's drive that an apply left in the game's folder (a launcher killed
// while making it), where the game's state folder holds the mark that one was begun and the copy is
// not a whole one of the build staged now (the next apply takes that as it is). A game without the
// mark costs one look at the library's drive, never one at its own; a game whose folder is not
// there (its drive unplugged) keeps the mark, as its drive may hold the copy still. The caller
// holds the game lock and has finished the apply recorded there, if any: an apply stopped during
// its changes finishes from its copy.
void discard_unfinished_copy(const GameDirs& dirs);

}  // namespace playvane::client
