// The small state files beside each game: install.json and manifest.json in state_dir,
// staged.json in download_dir. Each is replaced only as a whole, through write_atomic.
//
// Threading: plain blocking file calls, any thread. The caller holds the game's GameLock when it
// changes the game's folders; reading needs no lock (a reader sees an old or a new file).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "playvane/client/client_error.h"
#include "playvane/core/json.h"
#include "playvane/core/manifest.h"
#include "playvane/core/result.h"

namespace playvane::client {

// What a game folder holds: state_dir/install.json, pretty-printed.
struct InstallState {
  std::string game;                 // the slug
  std::string channel;              // the branch the install follows
  std::optional<std::string> name;  // display name; not written when absent

  friend bool operator==(const InstallState&, const InstallState&) = default;
};

// A rebuilt build waiting in download_dir/staging to be moved into place: download_dir/staged.json,
// compact.
struct StagedUpdate {
  core::Manifest manifest;         // the whole target manifest
  std::vector<std::string> build;  // manifest paths rebuilt in staging, plan order
  std::vector<std::string> chmod;  // installed paths whose executable flag alone changes
  std::vector<std::string> remove; // installed paths to delete

  friend bool operator==(const StagedUpdate&, const StagedUpdate&) = default;
};

const json::Record<InstallState>& json_record(const InstallState*);
const json::Record<StagedUpdate>& json_record(const StagedUpdate*);

// Claims state_dir for `game` on `channel`. Integrity "<state_dir> already holds <other>" when the
// folder belongs to another game (nothing is touched). Without a new name the stored one stays.
Status<ClientError> write_install_state(const std::filesystem::path& state_dir, const std::string& game,
                                        const std::string& channel, const std::optional<std::string>& name);

// none when the file does not exist; Io when it cannot be read; Json when it does not parse.
Result<std::optional<InstallState>, ClientError> read_install_state(const std::filesystem::path& state_dir);
// The manifest is parsed, not validated: callers validate where they need to.
Result<std::optional<core::Manifest>, ClientError> read_installed_manifest(const std::filesystem::path& state_dir);
Result<std::optional<StagedUpdate>, ClientError> read_staged(const std::filesystem::path& download_dir);

// state_dir/manifest.json, compact manifest JSON.
Status<ClientError> write_installed_manifest(const std::filesystem::path& state_dir, const core::Manifest& manifest);
// download_dir/staged.json, compact.
Status<ClientError> write_staged(const std::filesystem::path& download_dir, const StagedUpdate& staged);

}  // namespace playvane::client
