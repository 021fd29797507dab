// The per-game lock that keeps two Playvane processes (or two jobs of one process) out of the
// same game's folders.
//
// Threading: lock_game may be called from any thread. A GameLock is owned by one holder at a
// time; it can be moved, and releasing it (destruction or release()) ends the lock.
#pragma once

#include <filesystem>
#include <utility>

#include "playvane/client/client_error.h"
#include "playvane/core/result.h"
#include "playvane/core/unique_fd.h"

namespace playvane::client {

class GameLock {
 public:
  GameLock() = default;
  GameLock(GameLock&&) noexcept = default;
  GameLock& operator=(GameLock&&) noexcept = default;
  GameLock(const GameLock&) = delete;
  GameLock& operator=(const GameLock&) = delete;

  bool held() const { return fd_.valid(); }
  // Ends the lock now by closing the descriptor.
  void release() { fd_.reset(); }

 private:
  friend Result<GameLock, ClientError> lock_game(const std::filesystem::path& state_dir);
  explicit GameLock(core::UniqueFd fd) : fd_(std::move(fd)) {}

  core::UniqueFd fd_;
};

// Takes the exclusive lock on state_dir/lock without waiting: Busy (naming the game) when any
// other descriptor holds it, in this process or another. Creates state_dir and the empty lock
// file when missing; never writes to the lock file.
Result<GameLock, ClientError> lock_game(const std::filesystem::path& state_dir);

}  // namespace playvane::client
