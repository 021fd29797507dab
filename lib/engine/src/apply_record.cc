#include "apply_record.h"

#include <sys/stat.h>

#include "playvane/client/apply_staged.h"
#include "playvane/client/atomic_write.h"
#include "playvane/client/game_lock.h"

namespace playvane::engine {

namespace {

bool exists_nofollow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::filesystem::path apply_record_path(const client::GameDirs& dirs) {
  return dirs.state_dir / "applying";
}

Result<std::optional<std::string>, client::ClientError> apply_staged_recorded(
    const client::GameDirs& dirs, const std::function<Status<client::ClientError>()>& ready,
    client::ApplyBegun begun) {
  const auto record = apply_record_path(dirs);
  // Flushed before the first change: after a crash the record must be there if any file moved. An
  // apply refused before that (a mount in the way, or `ready`) leaves no record, so nothing takes
  // the folder for half-applied.
  auto applied = client::apply_staged(dirs, [&]() -> Status<client::ClientError> {
    if (ready) {
      if (auto go_on = ready(); !go_on) return go_on;
    }
    return client::write_atomic(record, "{}");
  }, begun);
  if (!applied) return applied;
  if (auto removed = client::remove_path(record); !removed) return fail(std::move(removed).error());
  return applied;
}

bool apply_recorded(const client::GameDirs& dirs) {
  return exists_nofollow(apply_record_path(dirs));
}

Result<bool, client::ClientError> finish_interrupted_apply(const client::GameDirs& dirs) {
  if (!apply_recorded(dirs)) return false;
  auto finished = apply_staged_recorded(dirs, {}, client::ApplyBegun::Earlier);
  if (!finished) return fail(std::move(finished).error());
  return true;
}

Result<bool, client::ClientError> lock_and_finish_interrupted_apply(const client::GameDirs& dirs) {
  if (!apply_recorded(dirs)) return false;
  auto lock = client::lock_game(dirs.state_dir);
  if (!lock) return fail(std::move(lock).error());
  return finish_interrupted_apply(dirs);  // the lock is released when `lock` goes
}

}  // namespace playvane::engine
