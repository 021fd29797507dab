// The library scan: every configured library as it is on disk (usable or not, free space, the
// games it holds with their installed and staged versions), merged into the game table, and
// games still running from an earlier launcher found again through their running.json.
//
// The scan only adds to the table: it never removes a game and never changes one the table
// already knows as installed; a game the table knows from the catalogue only adopts the install.
// It writes in two cases. An apply of a staged update that was recorded and never ended (the
// launcher killed mid-apply) is finished before the game is read, so that a folder that is part
// old build, part new is never shown as installed and playable; the table then reads as after any
// finished apply. Only one on the library's own drive is (one onto a drive of the game's own is
// left to the game's next job or Play, apply_record.h). And a running.json proven stale
// (reattach_running_game) is deleted once the merge has let go of the state lock, under the file's
// turn (run_record_writers.h), unless the game runs or is being started in the table by then, and
// only while the file still holds the record proven stale (run_record_file.h). A record another
// launcher wrote
// since the proof is judged once more, as at the first read: a game it shows running is watched.
//
// A library's read reads that library's drive only, never a game's own folder, which may be on a
// drive of its own (a link, a mount at games/<slug>). An uninstall killed part-way (its mark,
// uninstall_marked) is finished after the merge, as that game's own work: on a thread of the
// game's folder (drive_waits.h, keyed by games/<slug>), so that a drive of the game's own that
// does not answer holds up nothing else. Meanwhile the game shows as being uninstalled: not
// installed, and claimed (GameClaim::Uninstall), so that no job, Play or branch switch starts on
// it, from the merge that takes the read on, whether the table lists the game then or only once
// the catalogue does (EngineState::uninstalls_finishing); the claim goes when the finish ends (a
// failure leaves the mark for the next scan). How long it runs never shows the library as not
// answering (drive_waits.h judges that by looks).
// It never fails: every file-system error is absorbed (an unusable library shows as unavailable,
// an unreadable state folder as a library without games, an unusable running.json as a game
// that is not running). A folder name under state/ that is not a valid slug is skipped.
//
// A library's drive may be slow (a disk spinning up, a share waking) or not answer at all: each
// library is read on a thread of its own (drive_waits.h), and the scan waits for them at most
// EngineOptions::scan_wait, and for one whose games are remembered (remembered_games.h) no longer
// than for the others (EngineOptions::remembered_grace). A library whose read is still out then
// shows as `reading`, its remembered games as installed there (`remembered`), and its answer, when
// it comes, is merged as the scan merges, the remembered games giving way to what was read, and
// `changed` notified; where it changed what the table holds as installed (games joined, adopted
// an install, or took the read over what was remembered), a refresh is asked for, which gives them
// what the launcher's start gives (plans from the build on disk, their branch, automatic updates). The
// library shows as not answering only once a look at its drive has had no answer for
// EngineOptions::drive_answer_bound (drive_waits.h), and as answering again once one comes back. Where the work out was not a read (a command's, a refresh's),
// or one that an earlier scan merges before this scan's status, a read of the library starts once
// that work ends and is merged after this scan. Every read that answered is remembered.
//
// Threading: any thread. The state lock is held briefly to copy the library list and for the
// merge, which reads no drive and writes none; the rest runs unlocked. Where an uninstall ended since
// the reads, what they found is read again before the merge takes the lock (install.json and
// manifest.json of each game, on the thread of the drive's read for a late answer), and again
// while another uninstall ends meanwhile; the merge then takes only what was read. Watchers of
// re-attached games start after the merge, killed uninstalls' finishes then, and `changed` is
// notified once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "playvane/client/progress.h"
#include "playvane/engine/running_game.h"

namespace playvane::engine {

class Engine;

struct ScanOptions {
  // The start's scan: the launcher's own library (own_library_path), when the settings list it and
  // no games are remembered there, is made by its read where own_library_makeable allows, within
  // the same wait as every read; a failure to make it goes to the snapshot's message.
  bool claim_own_library = false;
};
void rescan_libraries(const std::shared_ptr<Engine>& engine, ScanOptions options = {});

// Bytes available to unprivileged users on the file system holding `root`; none when statfs fails
// or the file system reports no size (0 blocks).
std::optional<std::uint64_t> free_bytes_at(const std::filesystem::path& root);

// What running.json in `state_dir` tells of a game found on disk.
struct FoundRunRecord {
  // The game still runs. Either the record was written by another user or in another pid
  // namespace, in this boot, and its game is not proven to have ended (elsewhere_watch.h): a
  // handle marked `elsewhere`, whose group is never signalled here. Or the group is signallable
  // and alive, its first member is the group's leader (the launcher starts every game as one), the
  // record is from this boot (its boot id, or, in a record of an earlier launcher, a start not
  // before /proc/stat's btime), and /proc shows the group as the game's (read_game_group). None
  // otherwise.
  std::shared_ptr<RunningGame> handle;
  // The record as proven stale, which the scan deletes while running.json still holds it: it is
  // from another boot, its group is
  // gone (the null signal answers ESRCH), this user wrote it in this pid namespace and its group
  // went to another program, or it was written in another pid namespace and this launcher, in the
  // initial one, finds no process of its game. False for a record that cannot be read or parsed,
  // one that could never name a game's group, one whose group /proc cannot tell (kept for a later
  // scan), any other written elsewhere (its own launcher's to delete), and one of an earlier
  // launcher whose group lives (judged by the wall clock, which may be stepped back).
  std::optional<RunRecord> stale;
};
FoundRunRecord reattach_running_game(const std::filesystem::path& state_dir);

}  // namespace playvane::engine
