/*
 * Reads and writes library.json, the marker that gives a library folder its id, and chooses and
 * claims library folders. A missing marker is not an error but "no library here". Claiming reads
 * the marker first and creates one only when none exists, through an atomic create, so two
 * launchers starting together end up sharing one id. own_library_makeable decides whether the
 * launcher may create its own library folder at a path, and default_library claims the first
 * library in the settings.
 */
#include "playvane/engine/library_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "playvane/client/atomic_write.h"
#include "playvane/client/game_dirs.h"
#include "playvane/core/text.h"
#include "playvane/engine/engine.h"
#include "file_text.h"

namespace playvane::engine {

// Both fields are required, so a marker missing either one fails to parse; this one record also
// drives library_file_json.
const json::Record<LibraryFile>& json_record(const LibraryFile*) {
  static const auto record = json::Record<LibraryFile>("LibraryFile")
                                 .required("format", &LibraryFile::format)
                                 .required("id", &LibraryFile::id);
  return record;
}

Result<std::optional<LibraryFile>, client::ClientError> parse_library_file(
    const std::filesystem::path& file) {
  auto bytes = read_file_bytes(file);
  if (!bytes) return fail(client::ClientError::from_errno(bytes.error()));
  // No bytes means no file: the result is none, not a failure.
  if (!bytes->has_value()) return std::optional<LibraryFile>{};
  auto parsed = json::parse<LibraryFile>(**bytes);
  if (!parsed) return fail(client::ClientError::from_json(parsed.error()));
  return std::optional<LibraryFile>(std::move(parsed).value());
}

Result<std::optional<LibraryRef>, client::ClientError> read_library_file(
    const std::filesystem::path& root) {
  auto file = parse_library_file(root / "library.json");
  if (!file) return fail(std::move(file).error());
  if (!file->has_value()) return std::optional<LibraryRef>{};
  // Format 1 is the only one this code writes, and a marker with a higher number is refused rather
  // than half understood.
  if ((*file)->format > 1) {
    return fail(client::ClientError::integrity(core::lossy_utf8(root.string()) +
                                               " was made by a newer Playvane"));
  }
  return std::optional<LibraryRef>(LibraryRef{root, (*file)->id});
}

std::string library_file_json(const LibraryFile& file) {
  return json::to_json(file, json::Writer::Style::Pretty);
}

namespace {

Result<LibraryRef, client::ClientError> claim_library(const std::filesystem::path& root) {
  auto existing = read_library_file(root);
  if (!existing) return fail(std::move(existing).error());
  // An existing marker keeps its id, so claiming the same folder twice gives the same LibraryRef.
  if (existing->has_value()) return **existing;

  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return fail(client::ClientError::from_io(ec));
  LibraryFile file{1, client::new_library_id(root)};
  auto made = client::create_atomic(root / "library.json", library_file_json(file));
  if (!made) return fail(std::move(made).error());
  // create_atomic reports true only when this call created the file.
  if (*made) return LibraryRef{root, file.id};
  // Another launcher made it meanwhile (two started at once): its id is the library's.
  auto theirs = read_library_file(root);
  if (!theirs) return fail(std::move(theirs).error());
  // The rival's file was there a moment ago and is gone or empty now, so there is no id to adopt.
  if (!theirs->has_value()) return fail(client::ClientError::integrity(core::lossy_utf8(root.string()) + " has no usable library.json"));
  return **theirs;
}

}  // namespace

std::optional<std::string> default_library_path(const Engine& engine) {
  return engine.read_state([](const EngineState& s) -> std::optional<std::string> {
    // With an empty list the result is none, and default_library then asks the player to add a
    // library in Settings.
    if (s.settings.libraries.empty()) return std::nullopt;
    return s.settings.libraries.front();
  });
}

Result<LibraryRef, std::string> claim_library_at(const std::filesystem::path& root) {
  auto claimed = claim_library(root);
  if (!claimed) {
    return fail("Couldn't use the library at " + core::lossy_utf8(root.string()) + ": " +
                claimed.error().text());
  }
  return std::move(claimed).value();
}

std::string own_library_path(const Engine& engine) { return (engine.data_dir / "library").string(); }

bool own_library_makeable(const std::filesystem::path& root) {
  struct statx at {};
  if (::statx(AT_FDCWD, root.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID, &at) != 0) {
    // A path that does not exist yet can be made; any other stat failure counts as not makeable.
    return errno == ENOENT;
  }
  // AT_SYMLINK_NOFOLLOW examined the link itself, and a link at the path is refused outright.
  if (S_ISLNK(at.stx_mode)) return false;
  if (!S_ISDIR(at.stx_mode)) return true;
  // The data folder's own drive, wherever a link to the data folder leads.
  struct statx data {};
  // The parent is examined following links, so the mount compared is where the data folder really
  // lives.
  if (::statx(AT_FDCWD, root.parent_path().c_str(), AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID, &data) != 0) return false;
  // A mount id tells a bind mount of the same file system too; kernels before 5.8 give none.
  if ((at.stx_mask & STATX_MNT_ID) != 0 && (data.stx_mask & STATX_MNT_ID) != 0) {
    return at.stx_mnt_id == data.stx_mnt_id;
  }
  return at.stx_dev_major == data.stx_dev_major && at.stx_dev_minor == data.stx_dev_minor;
}

Result<LibraryRef, std::string> default_library(Engine& engine) {
  auto first = default_library_path(engine);
  if (!first) return fail(std::string("Add a library in Settings first."));
  return claim_library_at(std::filesystem::path(*first));
}

}  // namespace playvane::engine
