/*
 * Reads and writes the launcher's JSON state records: install.json and manifest.json in a game's
 * state folder, and staged.json in its download folder. Every read goes through read_record, which
 * turns a file that read_whole_file reports as absent into an empty optional rather than an error.
 * Every write replaces the whole file through write_atomic. The json_record overloads give
 * json::parse and json::to_json the field mapping for each record type.
 */
#include "playvane/client/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_io.h"
#include "playvane/client/atomic_write.h"
#include "safe_paths.h"

namespace playvane::client {

namespace fs = std::filesystem;

// The unused pointer parameter only selects the overload by type; each mapping is built once, in a
// function-local static.
const json::Record<InstallState>& json_record(const InstallState*) {
  static const auto record = json::Record<InstallState>("InstallState")
                                 .required("game", &InstallState::game)
                                 .required("channel", &InstallState::channel)
                                 .nullable("name", &InstallState::name);
  return record;
}

const json::Record<StagedUpdate>& json_record(const StagedUpdate*) {
  static const auto record = json::Record<StagedUpdate>("StagedUpdate")
                                 .required("manifest", &StagedUpdate::manifest)
                                 .required("build", &StagedUpdate::build)
                                 .required("chmod", &StagedUpdate::chmod)
                                 .required("remove", &StagedUpdate::remove);
  return record;
}

namespace {

template <class T>
Result<std::optional<T>, ClientError> read_record(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text) return fail(io_error(text.error(), path));
  if (!text->has_value()) return std::optional<T>();
  auto parsed = json::parse<T>(**text);
  // A file that exists but does not parse is an error, not an absent record.
  if (!parsed) return fail(ClientError::from_json(std::move(parsed).error()));
  return std::optional<T>(std::move(parsed).value());
}

}  // namespace

Result<std::optional<InstallState>, ClientError> read_install_state(const fs::path& state_dir) {
  return read_record<InstallState>(state_dir / "install.json");
}

Result<std::optional<core::Manifest>, ClientError> read_installed_manifest(const fs::path& state_dir) {
  return read_record<core::Manifest>(state_dir / "manifest.json");
}

Result<std::optional<StagedUpdate>, ClientError> read_staged(const fs::path& download_dir) {
  return read_record<StagedUpdate>(download_dir / "staged.json");
}

Status<ClientError> write_install_state(const fs::path& state_dir, const std::string& game,
                                        const std::string& channel, const std::optional<std::string>& name) {
  auto current = read_install_state(state_dir);
  if (!current) return fail(std::move(current).error());
  // A state folder belongs to one game. Writing game "b" where install.json already names "a"
  // fails with Integrity before anything is made or written.
  if (current->has_value() && (*current)->game != game) {
    return fail(ClientError::integrity(lossy_utf8(state_dir.native()) + " already holds " + (*current)->game));
  }
  if (const int err = make_dirs(state_dir)) return fail(io_error(err, state_dir));
  InstallState record{game, channel, name};
  // Channel is always replaced, but a missing name keeps the stored one: stored name "X", then a
  // call with no name and channel "beta", writes channel "beta" with name "X".
  if (!record.name && current->has_value()) record.name = (*current)->name;
  return write_atomic(state_dir / "install.json", json::to_json(record, json::Writer::Style::Pretty));
}

Status<ClientError> write_installed_manifest(const fs::path& state_dir, const core::Manifest& manifest) {
  return write_atomic(state_dir / "manifest.json", core::manifest_to_json(manifest));
}

Status<ClientError> write_staged(const fs::path& download_dir, const StagedUpdate& staged) {
  return write_atomic(download_dir / "staged.json", json::to_json(staged));
}

}  // namespace playvane::client
