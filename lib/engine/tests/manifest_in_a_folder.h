// An apply stopped by an error once its changes are made, before manifest.json names the new build:
// at that step (client::ApplyStep::ChangesMade) a folder is put where manifest.json stands, holding
// the real file, and the write of manifest.json fails at its rename (a file is never renamed over a
// folder). The apply has read manifest.json by then, so nothing before that step sees the folder;
// the test takes the file out again once the apply has failed.
//
// Threading: the hook is process-wide (client::apply_step_seen); one test at a time sets it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "playvane/client/apply_staged.h"
#include "playvane/client/game_dirs.h"

namespace playvane::engine::test {

inline void put_manifest_in_a_folder(const std::filesystem::path& state_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::rename(state_dir / "manifest.json", state_dir / "manifest.held", ec);
  if (!ec) fs::create_directory(state_dir / "manifest.json", ec);
  if (!ec) fs::rename(state_dir / "manifest.held", state_dir / "manifest.json" / "held", ec);
  if (ec) std::fprintf(stderr, "cannot put manifest.json in a folder: %s\n", ec.message().c_str());
}

// The real manifest.json back where it was; false when it was not in its folder.
inline bool take_manifest_out_of_its_folder(const std::filesystem::path& state_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::rename(state_dir / "manifest.json" / "held", state_dir / "manifest.held", ec);
  if (!ec) fs::remove(state_dir / "manifest.json", ec);
  if (!ec) fs::rename(state_dir / "manifest.held", state_dir / "manifest.json", ec);
  return !ec;
}

inline void manifest_in_a_folder_at_changes_made(client::ApplyStep step, const client::GameDirs& dirs) {
  if (step == client::ApplyStep::ChangesMade) put_manifest_in_a_folder(dirs.state_dir);
}

// Sets the hook while it lives; every apply in that time stops there.
class ManifestInAFolderAtChangesMade {
 public:
  ManifestInAFolderAtChangesMade() { client::apply_step_seen = &manifest_in_a_folder_at_changes_made; }
  ~ManifestInAFolderAtChangesMade() { client::apply_step_seen = nullptr; }
  ManifestInAFolderAtChangesMade(const ManifestInAFolderAtChangesMade&) = delete;
  ManifestInAFolderAtChangesMade& operator=(const ManifestInAFolderAtChangesMade&) = delete;
};

}  // namespace playvane::engine::test
