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
// The copy is made afresh by every apply, also one that finishes an interrupted apply: the staged
// build keeps every file until the apply's end, so nothing is lost, and a copy a killed launcher
// left half-made is never taken for a whole one.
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
  // ("Not enough room on …"); so does a drive mounted read-only.
  static Result<GameDriveStaging, ClientError> prepare(const GameDirs& dirs, const StagedUpdate& staged);

  GameDriveStaging(GameDriveStaging&& other) noexcept;
  GameDriveStaging& operator=(GameDriveStaging&&) = delete;
  GameDriveStaging(const GameDriveStaging&) = delete;
  ~GameDriveStaging();  // deletes the copy: after the apply, what is left of it; after a failure, all of it

  const std::filesystem::path& folder() const { return folder_; }

  // Deletes what is left of the copy (the folders its files were moved from) once the apply has
  // moved them: before manifest.json is written, so that a finished apply leaves none behind.
  Status<ClientError> discard();

 private:
  GameDriveStaging(std::filesystem::path folder, bool copied) : folder_(std::move(folder)), copied_(copied) {}

  std::filesystem::path folder_;
  bool copied_ = false;
};

}  // namespace playvane::client
