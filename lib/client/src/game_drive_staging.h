// The staged files, where an apply takes them from: on the game's own drive.
//
// A player frees space by moving a game to another drive and leaving a link at games/<slug>, or
// mounts a drive at games/<slug> or at games/. No rename crosses file systems (nor two mounts of
// one), and an apply that copied file by file into such a folder met a full drive, a drive out of
// inodes, a name the drive cannot hold or a read error part-way, with the game half old, half
// new and unplayable. So where the game's folder lies on another mount than the library's
// staging folder, every staged file is first copied into a folder of the launcher's inside the
// game's folder (the one place sure to be on that drive), and the copies are flushed as a build
// is; only then does the apply begin its changes, which are renames on one drive, as on the
// library's own. A failure while copying stops the apply before its first change: the copies are
// deleted, the game's folder is as it was, and the staged build stays for a retry.
//
// The copy holds the staged files in files/ and, once they are all there and flushed, staged.hash,
// the hash of the staged.json it was made for: only a copy made for the staged.json being applied
// counts as whole. An apply
// stopped during its changes (killed, or failed on a mount made since its checks) finishes from
// the copy it left, which holds what is still to move; any other copy is deleted and made anew
// (the staged build keeps every file until the apply's end).
//
// A mark in the game's state folder (game_drive_copy_mark), on the library's drive, is written and
// flushed before the copy's first file, and before the first change of an update that copies
// nothing (it only removes files or changes executable bits), and deleted once the apply is done:
// the launcher learns of a copy left behind (a launcher killed while copying) without reading the
// game's drive, which may not answer, and the game's next job deletes it (discard_unfinished_copy);
// and the library scan learns that an apply left recorded is one to finish on the game's drive,
// and leaves it to the game's next job or Play (apply_record.h).
//
// Threading: plain blocking file calls; the caller holds the game's GameLock.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "playvane/client/client_error.h"
#include "playvane/client/game_dirs.h"
#include "playvane/client/state_files.h"
#include "playvane/core/result.h"

namespace playvane::client {

class GameDriveStaging {
 public:
  // The folder the apply of `staged` moves its files from: the library's staging folder where a
  // rename reaches the game's folder from there or where there is no file to move, else a whole,
  // flushed copy of the staged files in game_drive_staging_dir (a first install makes the game's
  // folder for it). A copy that fails is deleted, and the error names the drive and the cause
  // ("Not enough room on …", with the room the update needs there and the room free); so does a
  // drive mounted read-only. A whole copy of this very staged
  // build, left by an apply stopped during its changes, is taken as it is: what it still holds is
  // what is left to move, and copying the build again would need room for a second copy. Where the
  // game's folder is on another mount than the staging folder, copy or none, the mark is there
  // (flushed) on return.
  static Result<GameDriveStaging, ClientError> prepare(const GameDirs& dirs, const StagedUpdate& staged);

  GameDriveStaging(GameDriveStaging&& other) noexcept;
  GameDriveStaging& operator=(GameDriveStaging&&) = delete;
  GameDriveStaging(const GameDriveStaging&) = delete;
  // Deletes a copy that prepare() made, and a mark it wrote, until changes_began(): an apply that
  // fails before its first change leaves the game's folder, and the state folder, as it found them.
  ~GameDriveStaging();

  const std::filesystem::path& folder() const { return folder_; }

  // The apply's changes begin: from now on a failure leaves the copy for the apply run again,
  // which finishes from it.
  void changes_began() { delete_on_drop_ = false; }

  // Deletes what is left of the copy (the folders its files were moved from) once the apply has
  // moved them, before it deletes the staged build: a finished apply leaves none behind. The mark
  // stays: a stop before the staged build is gone leaves an apply that reads the game's drive.
  Status<ClientError> discard();

  // The staged build is gone, and an apply run again would change nothing on the game's drive:
  // the mark goes (one not flushed away comes back only to be deleted by the game's next job).
  void apply_done();

 private:
  GameDriveStaging(std::filesystem::path root, std::filesystem::path folder, std::filesystem::path mark,
                   std::filesystem::path mark_made_here, bool delete_on_drop)
      : root_(std::move(root)),
        folder_(std::move(folder)),
        mark_(std::move(mark)),
        mark_made_here_(std::move(mark_made_here)),
        delete_on_drop_(delete_on_drop) {}

  std::filesystem::path root_;    // game_drive_staging_dir, or empty where nothing is copied
  std::filesystem::path folder_;  // the staged files: root_/files, or the library's staging folder
  std::filesystem::path mark_;    // game_drive_copy_mark where the apply changes the game's drive
  // mark_ where this apply wrote it (else empty): a failure before the changes deletes only that
  // one, as a mark found there may stand for an apply recorded earlier and not finished.
  std::filesystem::path mark_made_here_;
  bool delete_on_drop_ = false;
};

}  // namespace playvane::client
