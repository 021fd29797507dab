// The record that an apply of a staged update has begun: state_dir/applying.
//
// apply_staged moves files one by one and writes manifest.json near its end, so an apply stopped
// half-way (the launcher killed, the machine off) leaves a game folder that is part old build, part
// staged build, while manifest.json still names the old one. A job that planned from that
// manifest.json would skip files it believes unchanged and report success over wrong ones. So the
// record is written (and flushed) before the apply's first change and removed once it is done, and
// every job that takes the game lock first finishes an apply it finds recorded: repeating
// apply_staged is safe, and staged.json is its last step to go, so a record without staged.json
// means the apply had finished and only the record was left. The library scan and Play finish it
// too, so that a half-applied folder is never shown as installed nor started; but the scan leaves
// an apply onto a drive of the game's own (client::game_drive_copy_mark, there from before such an
// apply's record until it is done, whether it copied files or not) to the game's next job or Play,
// which the game shows as its staged update meanwhile: the scan reads only the library's drive, so
// that a game's drive that does not answer never holds up the start.
// The uninstall does not finish it: it deletes the files of both builds and the staged build with
// them, under the game lock.
// A repair stages in a folder of its own (repair_download_dirs), so that it never touches what an
// install or update left in the game's download folder; the record of its apply says so, and the
// apply is finished from there.
//
// Threading: plain blocking file calls; the caller holds the game's GameLock, except for
// lock_and_finish_interrupted_apply, which takes it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "playvane/client/apply_staged.h"
#include "playvane/client/client_error.h"
#include "playvane/client/game_dirs.h"
#include "playvane/core/result.h"

namespace playvane::engine {

class Engine;

// state_dir/applying.
std::filesystem::path apply_record_path(const client::GameDirs& dirs);

// Where an apply takes its staged build from.
enum class StagedIn {
  DownloadFolder,  // dirs.download_dir: an install's or update's
  RepairFolder,    // repair_download_dirs(dirs).download_dir: a repair's
};

// The game's folders with download_dir/repair as the download folder: a repair's chunks, staging
// folder and staged.json. Inside download_dir, so that the uninstall and an update's apply, which
// delete download_dir whole, take a repair's leftovers with them.
client::GameDirs repair_download_dirs(const client::GameDirs& dirs);

// Deletes what a repair left in repair_download_dirs (its chunks and build, a folder its apply put
// aside), and download_dir itself when that leaves it empty. The caller holds the game lock and has
// finished the apply recorded there, if any.
// It first puts back a link that a Download again deleted (kept_link_path) when the launcher was
// killed before the apply's record: the player's link to the old copy is never lost.
void discard_repair_leftovers(const client::GameDirs& dirs);

// Where a Download again that must delete the player's link before its apply (no exchange of the
// two names on that drive) keeps the link's text until the apply's record is written.
std::filesystem::path kept_link_path(const client::GameDirs& dirs);

// Puts the kept link back at the game's folder when no apply is recorded and nothing took its
// place, then forgets it; nothing when none is kept. The start and the game's next job ask it. A
// folder there holding nothing but the launcher's copy onto games/'s drive (the apply was stopped
// while it copied, or once its copy was whole but before its record) took no one's place: that copy
// and its mark go, and the link is put back in the folder's stead.
void put_back_kept_link(const client::GameDirs& dirs);

// Runs apply_staged from `from`, writing the record (flushed, naming `from`) once it found a
// staged.json it may apply and before its first change; removes the record on success. `ready`,
// when given, runs just before the record is written; its failure is the apply's, with nothing
// changed and no record. The applied version, or none when nothing was staged.
// `begun` is client::apply_staged's: Earlier when finishing a recorded apply.
Result<std::optional<std::string>, client::ClientError> apply_staged_recorded(
    const client::GameDirs& dirs, const std::function<Status<client::ClientError>()>& ready = {},
    StagedIn from = StagedIn::DownloadFolder, client::ApplyBegun begun = client::ApplyBegun::Now);

// Whether the record is there.
bool apply_recorded(const client::GameDirs& dirs);

// Where the recorded apply takes its staged build from; none without a record.
std::optional<StagedIn> recorded_apply(const client::GameDirs& dirs);

// When the record is there: finishes the recorded apply from the folder it names (or only removes
// the record when the apply had finished) and gives true. Nothing to do otherwise: false. A game's
// folder the apply emptied (every path of the update changed, the removals done and no move yet) is
// finished too, unless a drive that is away left it so (client::game_folder_left_by_a_drive):
// NotThere then, the record kept for when the drive is back.
Result<bool, client::ClientError> finish_interrupted_apply(const client::GameDirs& dirs);

// finish_interrupted_apply under the game lock, taken without waiting (Busy when another job or
// launcher holds it). False without a record, and then the lock is not taken.
Result<bool, client::ClientError> lock_and_finish_interrupted_apply(const client::GameDirs& dirs);

// After a recorded apply was finished outside apply_staged_job: the game's entry as a finished
// apply leaves it (installed fields from manifest.json, no staged version, no plan), when the
// table has the game installed in these folders. Reads manifest.json without the state lock.
void take_finished_apply(Engine& engine, std::string_view slug, const client::GameDirs& dirs);

}  // namespace playvane::engine
