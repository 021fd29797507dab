#include "apply_record.h"

#include <sys/stat.h>

#include "playvane/client/apply_staged.h"
#include "playvane/client/atomic_write.h"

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

Result<std::optional<std::string>, client::ClientError> apply_staged_recorded(const client::GameDirs& dirs) {
  const auto record = apply_record_path(dirs);
  if (exists_nofollow(dirs.download_dir / "staged.json")) {
    // Flushed before the first change: after a crash the record must be there if any file moved.
    if (auto written = client::write_atomic(record, "{}"); !written) return fail(std::move(written).error());
  }
  auto applied = client::apply_staged(dirs);
  if (!applied) return applied;
  if (auto removed = client::remove_path(record); !removed) return fail(std::move(removed).error());
  return applied;
}

Status<client::ClientError> finish_interrupted_apply(const client::GameDirs& dirs) {
  if (!exists_nofollow(apply_record_path(dirs))) return {};
  auto finished = apply_staged_recorded(dirs);
  if (!finished) return fail(std::move(finished).error());
  return {};
}

}  // namespace playvane::engine
