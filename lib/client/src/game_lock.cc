#include "playvane/client/game_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "file_io.h"
#include "safe_paths.h"

namespace playvane::client {

Result<GameLock, ClientError> lock_game(const std::filesystem::path& state_dir) {
  if (const int err = make_dirs(state_dir)) return fail(io_error(err, state_dir));
  // Close-on-exec: a game the launcher starts must not inherit the descriptor and with it the
  // lock, or the game would keep its own folder locked after the launcher exits.
  // Never through a link: the lock file is created in state_dir itself or not at all.
  const std::filesystem::path lock_path = state_dir / "lock";
  UniqueFd fd(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(path_error(errno, lock_path));
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      std::filesystem::path name = state_dir.filename();
      if (name.empty()) name = state_dir.parent_path().filename();  // "…/slug/"
      return fail(ClientError::busy(lossy_utf8(name.native())));
    }
    return fail(io_error(err, lock_path));
  }
  return GameLock(std::move(fd));
}

}  // namespace playvane::client
