#include "playvane/client/folder_there.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <set>
#include <system_error>

#include "file_io.h"
#include "mount_check.h"
#include "playvane/client/atomic_write.h"

namespace playvane::client {

namespace fs = std::filesystem;

bool drive_gone_error(int err) {
  switch (err) {
    case ENOTCONN:
    case ECONNABORTED:
    case EIO:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ETIMEDOUT:
    case ESTALE:
    case ENODEV:
    case ENXIO:
    case ENOMEDIUM:
    case ESHUTDOWN:
      return true;
    default:
      return false;
  }
}

namespace {

bool exists_nofollow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The mount of `mounts` that holds `path` (absolute and lexically normal): the deepest mount point
// that is `path` or a folder above it.
std::string holding_mount(const std::set<std::string>& mounts, fs::path path) {
  for (;;) {
    if (mounts.contains(path.native())) return path.native();
    fs::path parent = path.parent_path();
    if (parent == path) return path.native();
    path = std::move(parent);
  }
}

// Where the link `link` leads, absolute and lexically normal, read without following it; none when
// `link` is no link.
std::optional<fs::path> link_target(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  if (target.is_relative()) target = link.parent_path() / target;
  target = target.lexically_normal();
  if (!target.has_filename() && target.has_parent_path() && target != target.root_path()) {
    target = target.parent_path();  // "…/drive/" names the folder "…/drive"
  }
  return target;
}

void write_record(const fs::path& record) {
  if (exists_nofollow(record)) return;
  (void)write_atomic(record, "{}\n");
}

// Whether `folder` leads now, with its drive there, onto another mount than the library's state
// folder: a drive mounted there, or at games/, or a link to one. The device number tells most; a
// bind mount of the library's own file system keeps it, and the mount table tells that one.
bool on_another_drive_now(const fs::path& folder, const fs::path& state) {
  struct stat at {}, library {};
  if (::stat(folder.c_str(), &at) != 0 || ::stat(state.c_str(), &library) != 0) return false;
  if (at.st_dev != library.st_dev) return true;
  std::set<std::string> mounts;
  if (read_mount_points(mounts) != 0) return false;
  std::error_code ec;
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return false;
  const fs::path real_state = fs::canonical(state, ec);
  if (ec) return false;
  return holding_mount(mounts, real_folder) != holding_mount(mounts, real_state);
}

}  // namespace

fs::path games_on_another_drive_record(const fs::path& library_root) {
  return library_root / "state" / ".games-on-another-drive";
}

fs::path folder_on_another_drive_record(const GameDirs& dirs) { return dirs.state_dir / "folder-on-another-drive"; }

void remember_folders_on_other_drives(const fs::path& library_root, const std::vector<std::string>& slugs,
                                      const std::function<void()>& looked_at) {
  std::set<std::string> mounts;
  if (read_mount_points(mounts) != 0) return;
  // The mount table names paths without links: so must the paths looked for in it. Only the
  // library's own folders are resolved.
  std::error_code ec;
  const fs::path root = fs::canonical(library_root, ec);
  if (ec) return;
  const std::string library_mount = holding_mount(mounts, root);
  // A folder is looked at with lstat only where it is no mount point: lstat of a mount point asks
  // the drive mounted there.
  const auto elsewhere = [&](const fs::path& folder) {
    if (mounts.contains(folder.native())) return true;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    const auto target = link_target(folder);
    return target && holding_mount(mounts, *target) != library_mount;
  };
  // A folder that is no mount point nor link, and holds something, is the library drive's own now:
  // a drive that is away leaves an empty folder or none. A record of an earlier place (the player
  // moved the folder back) goes then, or it would take the folder, emptied by hand later, for a
  // drive that is away.
  const auto here_and_holding = [&](const fs::path& folder) {
    if (mounts.contains(folder.native())) return false;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::error_code ec;
    const fs::directory_iterator it(folder, ec);
    return !ec && it != fs::directory_iterator();
  };
  const fs::path games = root / "games";
  if (elsewhere(games)) {
    if (make_dirs(library_root / "state") == 0) write_record(games_on_another_drive_record(library_root));
    // Every game's folder is then on that drive: looking into it would touch it.
    return;
  }
  if (const fs::path record = games_on_another_drive_record(library_root);
      exists_nofollow(record) && here_and_holding(games)) {
    (void)::unlink(record.c_str());
  }
  for (const auto& slug : slugs) {
    if (looked_at) looked_at();
    auto dirs = game_dirs(library_root, slug);
    if (!dirs) continue;
    const fs::path record = folder_on_another_drive_record(*dirs);
    if (!elsewhere(games / slug)) {
      if (exists_nofollow(record) && here_and_holding(games / slug)) (void)::unlink(record.c_str());
      continue;
    }
    if (exists_nofollow(dirs->state_dir)) write_record(record);
  }
}

bool game_folder_left_by_a_drive(const GameDirs& dirs) {
  struct stat st {};
  if (::stat(dirs.install_dir.c_str(), &st) != 0) {
    if (drive_gone_error(errno)) return true;
    if (::lstat(dirs.install_dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;  // a link to nothing
  }
  const fs::path library_root = dirs.state_dir.parent_path().parent_path();
  if (!exists_nofollow(folder_on_another_drive_record(dirs)) &&
      !exists_nofollow(games_on_another_drive_record(library_root))) {
    return false;
  }
  return !on_another_drive_now(dirs.install_dir, dirs.state_dir);
}

namespace {

enum class GamesFolder { Holds, EmptyOrGone, DriveGone, Unreadable };

GamesFolder look_at_games_folder(const fs::path& games) {
  std::error_code ec;
  fs::directory_iterator it(games, ec);
  if (!ec) return it == fs::directory_iterator() ? GamesFolder::EmptyOrGone : GamesFolder::Holds;
  if (drive_gone_error(ec.value())) return GamesFolder::DriveGone;
  if (ec == std::errc::no_such_file_or_directory) return GamesFolder::EmptyOrGone;
  return GamesFolder::Unreadable;
}

// Whether the library records a game other than `slug` as installed: its install.json (an
// uninstall moves it aside first). One installed game is enough, so the listing stops at the
// first. A state folder an uninstall killed part-way left behind, or one holding only a lock or
// manifest.json, is no game.
bool records_another_installed_game(const fs::path& library_root, std::string_view slug) {
  std::error_code ec;
  for (fs::directory_iterator it(library_root / "state", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == slug) continue;
    auto dirs = game_dirs(library_root, name);
    if (!dirs) continue;
    struct stat st {};
    if (::stat((dirs->state_dir / "install.json").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    return true;
  }
  return false;
}

}  // namespace

Status<ClientError> check_library_games_there(const fs::path& library_root, std::string_view slug) {
  const fs::path games = library_root / "games";
  const GamesFolder look = look_at_games_folder(games);
  if (look == GamesFolder::Holds || look == GamesFolder::Unreadable) return {};
  if (!records_another_installed_game(library_root, slug)) return {};
  // A drive gone while mounted there is proof enough. An empty or missing games folder is the
  // player's own doing, unless it was seen on another drive and that drive is not there now.
  if (look != GamesFolder::DriveGone) {
    if (!exists_nofollow(games_on_another_drive_record(library_root))) return {};
    if (on_another_drive_now(games, library_root / "state")) return {};
  }
  return fail(ClientError::user_message(
      lossy_utf8(games.native()) +
      " isn't there. If this library's games are on a drive that isn't plugged in, plug it in and try again."));
}

}  // namespace playvane::client
