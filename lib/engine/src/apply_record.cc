#include "apply_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include "playvane/client/apply_staged.h"
#include "playvane/client/atomic_write.h"
#include "playvane/client/game_lock.h"
#include "file_text.h"

namespace playvane::engine {

namespace {

// The record's text: an apply from the download folder writes what every earlier launcher wrote.
constexpr std::string_view kDownloadFolderRecord = "{}";
constexpr std::string_view kRepairFolderRecord = "{\"staged_in\":\"repair\"}";

bool exists_nofollow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Any text but the repair's is an apply from the download folder, as it was before repairs staged
// apart (a record that cannot be read is finished from there too, as then).
StagedIn recorded_from(const client::GameDirs& dirs) {
  auto text = read_file_bytes(apply_record_path(dirs));
  return text && *text && **text == kRepairFolderRecord ? StagedIn::RepairFolder : StagedIn::DownloadFolder;
}

}  // namespace

std::filesystem::path apply_record_path(const client::GameDirs& dirs) {
  return dirs.state_dir / "applying";
}

client::GameDirs repair_download_dirs(const client::GameDirs& dirs) {
  client::GameDirs own = dirs;
  own.download_dir = dirs.download_dir / "repair";
  return own;
}

std::filesystem::path kept_link_path(const client::GameDirs& dirs) {
  return repair_download_dirs(dirs).download_dir / "kept-link";
}

void put_back_kept_link(const client::GameDirs& dirs) {
  const auto kept = kept_link_path(dirs);
  struct stat st {};
  if (::lstat(kept.c_str(), &st) != 0 || apply_recorded(dirs)) return;
  std::error_code ec;
  const std::filesystem::path text = std::filesystem::read_symlink(kept, ec);
  if (ec) return;
  if (::lstat(dirs.install_dir.c_str(), &st) != 0 && errno == ENOENT && ::symlink(text.c_str(), dirs.install_dir.c_str()) != 0) {
    return;  // kept for the next look
  }
  (void)::unlink(kept.c_str());
}

void discard_repair_leftovers(const client::GameDirs& dirs) {
  put_back_kept_link(dirs);
  const client::GameDirs own = repair_download_dirs(dirs);
  if (!client::remove_path(client::discarded_download_dir(own)) || !client::remove_path(own.download_dir)) return;
  (void)::rmdir(dirs.download_dir.c_str());  // fails, as it should, while anything else is there
}

Result<std::optional<std::string>, client::ClientError> apply_staged_recorded(
    const client::GameDirs& dirs, const std::function<Status<client::ClientError>()>& ready, StagedIn from,
    client::ApplyBegun begun) {
  const auto record = apply_record_path(dirs);
  const bool repair = from == StagedIn::RepairFolder;
  // Flushed before the first change: after a crash the record must be there if any file moved. An
  // apply refused before that (a mount in the way, or `ready`) leaves no record, so nothing takes
  // the folder for half-applied.
  auto applied = client::apply_staged(repair ? repair_download_dirs(dirs) : dirs, [&]() -> Status<client::ClientError> {
    if (ready) {
      if (auto go_on = ready(); !go_on) return go_on;
    }
    return client::write_atomic(record, repair ? kRepairFolderRecord : kDownloadFolderRecord);
  }, begun);
  if (!applied) return applied;
  if (auto removed = client::remove_path(record); !removed) return fail(std::move(removed).error());
  // The apply deleted the repair's folder: the game's download folder goes too where that was all
  // it held.
  if (repair) (void)::rmdir(dirs.download_dir.c_str());
  return applied;
}

bool apply_recorded(const client::GameDirs& dirs) {
  return exists_nofollow(apply_record_path(dirs));
}

Result<bool, client::ClientError> finish_interrupted_apply(const client::GameDirs& dirs) {
  if (!apply_recorded(dirs)) return false;
  auto finished = apply_staged_recorded(dirs, {}, recorded_from(dirs), client::ApplyBegun::Earlier);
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
