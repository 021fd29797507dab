#include "playvane/client/folder_there.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "file_io.h"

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

enum class GamesFolder { Holds, EmptyOrGone, Unreadable };

GamesFolder look_at_games_folder(const fs::path& games) {
  std::error_code ec;
  fs::directory_iterator it(games, ec);
  if (!ec) return it == fs::directory_iterator() ? GamesFolder::EmptyOrGone : GamesFolder::Holds;
  if (ec == std::errc::no_such_file_or_directory || drive_gone_error(ec.value())) return GamesFolder::EmptyOrGone;
  return GamesFolder::Unreadable;
}

// Whether state/<other>/manifest.json is there for a game other than `slug`: one installed build
// is enough, so the listing stops at the first.
bool records_another_installed_game(const fs::path& library_root, std::string_view slug) {
  std::error_code ec;
  for (fs::directory_iterator it(library_root / "state", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == slug) continue;
    struct stat st {};
    if (::stat((it->path() / "manifest.json").c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

}  // namespace

Status<ClientError> check_library_games_there(const fs::path& library_root, std::string_view slug) {
  const fs::path games = library_root / "games";
  if (look_at_games_folder(games) != GamesFolder::EmptyOrGone) return {};
  if (!records_another_installed_game(library_root, slug)) return {};
  return fail(ClientError::user_message(
      lossy_utf8(games.native()) +
      " isn't there. If this library's games are on a drive that isn't plugged in, plug it in and try again."));
}

}  // namespace playvane::client
