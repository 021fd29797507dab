// The record that an apply of a staged update has begun: state_dir/applying.
//
// apply_staged moves files one by one and writes manifest.json near its end, so an apply stopped
// half-way (the launcher killed, the machine off) leaves a game folder that is part old build, part
// staged build, while manifest.json still names the old one. A job that planned from that
// manifest.json would skip files it believes unchanged and report success over wrong ones. So the
// record is written (and flushed) before the apply's first change and removed once it is done, and
// every job that takes the game lock first finishes an apply it finds recorded: repeating
// apply_staged is safe, and staged.json is its last step to go, so a record without staged.json
// means the apply had finished and only the record was left.
//
// Threading: plain blocking file calls; the caller holds the game's GameLock.
#pragma once

#include <optional>
#include <string>

#include "playvane/client/client_error.h"
#include "playvane/client/game_dirs.h"
#include "playvane/core/result.h"

namespace playvane::engine {

// state_dir/applying.
std::filesystem::path apply_record_path(const client::GameDirs& dirs);

// Writes the record (flushed) when a staged.json is there, runs apply_staged, removes the record
// on success. The applied version, or none when nothing was staged.
Result<std::optional<std::string>, client::ClientError> apply_staged_recorded(const client::GameDirs& dirs);

// When the record is there: finishes the recorded apply (or only removes the record when the apply
// had finished). Nothing to do otherwise.
Status<client::ClientError> finish_interrupted_apply(const client::GameDirs& dirs);

}  // namespace playvane::engine
