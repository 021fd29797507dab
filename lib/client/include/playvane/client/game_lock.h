// The per-game lock that keeps two Playvane processes (or two jobs of one process) out of the
// same game's folders.
//
// Threading: lock_game may be called from any thread. A GameLock is owned by one holder at a
// time; it can be moved, and releasing it (destruction or release()) ends the lock.
#pragma once

#include <filesystem>

#include "playvane/client/client_error.h"
#include "playvane/core/result.h"

namespace playvane::client {

class GameLock {
 public:
  GameLock() = default;
  GameLock(GameLock&& o) noexcept;
  GameLock& operator=(GameLock&& o) noexcept;
  GameLock(const GameLock&) = delete;
  GameLock& operator=(const GameLock&) = delete;
  ~GameLock();

  bool held() const { return fd_ >= 0; }
  // Ends the lock now by closing the descriptor.
  void release();

 private:
  friend Result<GameLock, ClientError> lock_game(const std::filesystem::path& state_dir);
  explicit GameLock(int fd) : fd_(fd) {}

  int fd_ = -1;
};

// Takes the exclusive lock on state_dir/lock without waiting: Busy (naming the game) when any
// other descriptor holds it, in this process or another. Creates state_dir and the empty lock
// file when missing; never writes to the lock file.
Result<GameLock, ClientError> lock_game(const std::filesystem::path& state_dir);

}  // namespace playvane::client
