#include "apply_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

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

// Whether the folder holds nothing but the launcher's copy onto the game's drive (or nothing at
// all); none when it cannot be listed, which decides nothing.
std::optional<bool> holds_only_the_launchers_copy(const std::filesystem::path& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != client::kGameDriveStagingName) return false;
  }
  if (ec) return std::nullopt;
  return true;
}

// fsync of a folder: what was made or deleted in it is on its drive.
bool flush_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = ::fsync(fd) == 0 || errno == EINVAL;
  ::close(fd);
  return flushed;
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
  if (::lstat(dirs.install_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    const auto held = holds_only_the_launchers_copy(dirs.install_dir);
    if (!held) return;  // kept for the next look
    if (*held) {
      // The apply made this folder on games/'s drive for its copy and was stopped before its
      // record: the copy, never whole as the game's, goes, and the link takes the folder's place.
      // Every step may be repeated: the kept link stays until the link is back and flushed.
      if (!client::remove_path(client::game_drive_staging_dir(dirs))) return;
      (void)::unlink(client::game_drive_copy_mark(dirs).c_str());
      if (::rmdir(dirs.install_dir.c_str()) != 0) return;
    }
  }
  if (::lstat(dirs.install_dir.c_str(), &st) != 0) {
    if (errno != ENOENT || ::symlink(text.c_str(), dirs.install_dir.c_str()) != 0) return;
    if (!flush_folder(dirs.install_dir.parent_path())) return;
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

std::optional<StagedIn> recorded_apply(const client::GameDirs& dirs) {
  if (!apply_recorded(dirs)) return std::nullopt;
  return recorded_from(dirs);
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
