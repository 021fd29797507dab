// Changes to one installed game outside the jobs: following another branch, and deleting the
// game's files from its library.
//
// Threading: switch_channel runs on the caller's thread and holds the state lock only for its
// checks and the table change (install.json is written unlocked). uninstall_files_task blocks
// its caller (run it on the blocking pool), takes the game lock and no engine lock. uninstall_game
// blocks its caller until the deletion has ended or the player cancelled its wait (run it off the
// main thread); the deletion itself runs on its library's drive thread (drive_waits.h).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "playvane/client/client_error.h"
#include "playvane/client/game_dirs.h"
#include "playvane/core/result.h"

namespace playvane::engine {

class DriveChange;
class Engine;

// Refuses with "Unknown game", "No {} branch for this game" or "Wait for the current download to
// finish." (in that order); else selects the branch, clears `latest` and `plan`, rewrites
// install.json of an installed game (keeping its name; a failure answers its user_message text and
// notifies nothing), then notifies `changed` and `refresh_requested`. With `change`, run as a
// command's work on the game's drive: once the drive has answered a read of install.json, nothing
// is written or shown unless change->begin() (drive_wait_shown.h), else "Cancelled.".
Status<std::string> switch_channel(Engine& engine, std::string_view slug, std::string_view channel,
                                   DriveChange* change = nullptr);

// What an uninstall left in place, for the player to be told.
struct UninstallKept {
  // Mount points met in the game's folders (a folder or a single file the player mounted there, or
  // a disk mounted at one of the folders itself), kept with all they hold, in the order met; the
  // folders above them stay too.
  std::vector<std::filesystem::path> mounts;
  // Where install_dir was a symbolic link: what it pointed to (against the link's folder when
  // relative). Only the link went; the target and every file in it are as they were.
  std::optional<std::filesystem::path> link_target;
};

// Where an uninstall stands, for a test that kills the launcher there: its mark made
// (uninstall_marked), before any deletion (MarkWritten); one more file of the game deleted
// (FileDeleted, once a file); the game's folder done (FolderDeleted); its download folders gone
// (DownloadDeleted); its state folder renamed aside, before that is deleted (StateMovedAside).
enum class UninstallStep { MarkWritten, FileDeleted, FolderDeleted, DownloadDeleted, StateMovedAside };
using UninstallStepSeen = void (*)(UninstallStep step, const client::GameDirs& dirs);
extern std::atomic<UninstallStepSeen> uninstall_step_seen;

// Deletes, under the game lock, the files manifest.json lists and, while an apply is recorded
// (state_dir/applying), those of the staged build where staged.json can be read (the stopped apply
// has moved some in; it is not finished, as that writes and a full disk is when games get
// uninstalled; an update only waiting for the game's end has moved none, and a path only it has
// may hold the player's file), emptied folders pruned (never install_dir itself), then install_dir
// whole with `delete_extras` or only when empty without, then download_dir, the download folder
// an apply renamed aside (client::discarded_download_dir), then renames state_dir aside
// (state/.<slug><kStateAsideSuffix>); after the lock, deletes that. Before its first deletion it
// renames install.json to its mark (uninstall_marked), so that a job of another launcher finds the
// game uninstalled, and a start knows an uninstall killed part-way and finishes it; a failure
// gives install.json back. Writes nothing else. Stops at the first failure. A manifest.json that does not parse is done without when
// `delete_extras` (the folder goes whole); without it, nothing is deleted and the answer is a
// Message: "The record of this game's files is damaged, so they can't be told apart from files the
// game created. Uninstalling it with those files deleted too still works." The manifests come from
// disk: a path that could leave install_dir (absolute, "..", ".", empty components) or that reaches
// its file through a symbolic link is skipped, never deleted.
// Nothing is deleted across a mount (client::remove_manifest_path and remove_path_keeping_mounts):
// a manifest path that reaches or crosses one is skipped, each removal goes through the folder its
// mount check opened (so a mount made meanwhile is never crossed), and the mounts met are given
// back. An install_dir that is a
// symbolic link is removed as a link, whatever `delete_extras` and manifest.json say, and its target
// is given back. `ready`, when given, runs under the game lock before the first deletion; its
// failure is the uninstall's, with nothing deleted. `stepped`, when given, is told of each step
// that came back from the drive.
Result<UninstallKept, client::ClientError> uninstall_files_task(
    const client::GameDirs& dirs, bool delete_extras,
    const std::function<Status<client::ClientError>()>& ready = {},
    const std::function<void(UninstallStep step)>& stepped = {});

// Empty when nothing was kept; else what the player is told, naming what was: "Uninstalled.", then
// for a link " The game's folder was a link, so only the link was removed; its target {target} was
// kept.", then for mounts " {path} was kept: another drive or folder is mounted there." ("{a}, {b}
// and {c} were kept: other drives or folders are mounted there." for more).
std::string kept_text(const UninstallKept& kept);


// The name a state folder takes, as state/.<slug><kStateAsideSuffix>, once its uninstall has
// deleted all else: the start deletes what of it a killed uninstall left.
inline constexpr std::string_view kStateAsideSuffix = ".uninstalled";

// Whether an uninstall of the game is under way, or was killed part-way (its mark in the state
// folder): none when not, else whether it deletes the player's files in the game's folder too, as
// a start that finishes it must.
std::optional<bool> uninstall_marked(const client::GameDirs& dirs);

// The uninstall command's work. Refuses with "Unknown game", kRestartingText while the launcher
// restarts to update, "Already working on this game." (another uninstall, a Play starting the
// game or an apply after its end holds it), "Close the game and wait for downloads to finish
// first." (also when, under the game lock, running.json shows a game another launcher started
// since this one last read it: that game is then taken into the table as running elsewhere) or
// "Not installed"; else claims the game (GameClaim::Uninstall) for the whole deletion,
// runs uninstall_files_task as work in the game's folder, which may be on a drive of its own
// (wait_for_game_folder_shown: shown under its library in `drive_waits` while it waits there, ended
// by the player's Cancel), and on success clears the installation from
// the table in the same update that ends the claim, rescans the libraries and requests a refresh. A
// failed deletion answers its user_message text and leaves the table as it was. Cancelled before
// its first deletion, it answers kCancelledText and deletes nothing, even once the drive answers;
// cancelled once deleting, which cannot stop half-way, it answers "Cancelled. The game's files were
// already being deleted, so the uninstall ends once its drive answers." where a deletion came back,
// or, where only its mark was written and the first deletion is still out on the drive, "Cancelled.
// Nothing was deleted yet, but the uninstall had begun, so it ends once the game's drive answers.";
// the deletion, when it ends, does what the command would have (its failure or kept_text as the snapshot's message). Where the deletion
// kept something (a mount, a link's target), the game is uninstalled all the same and the answer
// is the failure kept_text: the page shows a command's failure text to the player, and drops a
// success's answer.
// `judged`, when given, runs once the uninstall has claimed the game or been refused, before any
// deletion: the command's turn among those naming the library ends there (command_turns.h).
Status<std::string> uninstall_game(const std::shared_ptr<Engine>& engine, std::string_view slug, bool delete_extras,
                                   const std::function<void()>& judged = {});

// "Not installed"
std::string not_installed_text();

// Where the game's folder install_dir is a symbolic link the player made: what it points to,
// against the link's folder when relative. The uninstall removes only the link.
std::optional<std::filesystem::path> game_folder_link_target(const std::filesystem::path& install_dir);

}  // namespace playvane::engine
