#include "playvane/engine/library_scan.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <limits>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "playvane/client/apply_staged.h"
#include "playvane/client/folder_there.h"
#include "playvane/client/game_dirs.h"
#include "playvane/client/game_lock.h"
#include "playvane/client/state_files.h"
#include "playvane/core/manifest.h"
#include "playvane/core/text.h"
#include "playvane/engine/engine.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/game_jobs.h"
#include "playvane/engine/library_file.h"
#include "apply_record.h"
#include "elsewhere_watch.h"
#include "file_text.h"
#include "game_claim.h"
#include "record_boot.h"
#include "run_record_file.h"

namespace playvane::engine {

namespace fs = std::filesystem;

namespace {

// An uninstall killed part-way, found by its mark: finished after the read, as the game's own work.
struct KilledUninstall {
  std::string slug;
  client::GameDirs dirs;
  bool delete_extras = false;
};

// What one library holds: its install records, sorted by game, and the uninstalls killed there;
// none when they could not all be read.
struct LibraryGames {
  std::vector<client::InstallState> records;
  std::vector<KilledUninstall> killed_uninstalls;
  bool readable = true;
};

LibraryGames read_library_games(const fs::path& root) {
  LibraryGames out;
  auto names = folder_names(root / "state");
  if (!names) return {{}, {}, false};
  for (const auto& raw : *names) {
    const std::string name = core::lossy_utf8(raw);
    // What an uninstall killed after its last step under the game lock left (uninstall_files_task).
    if (name.starts_with('.') && name.ends_with(kStateAsideSuffix)) {
      (void)client::remove_path(root / "state" / raw);
      continue;
    }
    // A name that breaks the slug rule never names a game's folders: skipped, not an error.
    auto dirs = client::game_dirs(root, name);
    if (!dirs) continue;
    auto record = client::read_install_state(dirs->state_dir);
    if (!record) return {{}, {}, false};
    if (record->has_value()) {
      out.records.push_back(std::move(**record));
      continue;
    }
    // An uninstall under way, or killed part-way, has made install.json its mark: no installed
    // game. A killed one is finished once the read is in, as the player asked, but not here: its
    // deletions reach the game's folder, which may be on a drive of its own (a link, a mount) that
    // does not answer, and the read of the library must not wait on it. Looked for only without
    // install.json, so an installed game costs nothing.
    if (const auto deleting_extras = uninstall_marked(*dirs)) {
      out.killed_uninstalls.push_back({name, *dirs, *deleting_extras});
    }
  }
  std::stable_sort(out.records.begin(), out.records.end(),
                   [](const client::InstallState& a, const client::InstallState& b) { return a.game < b.game; });
  return out;
}

bool game_drive_copy_marked(const client::GameDirs& dirs) {
  struct stat st {};
  return ::lstat(client::game_drive_copy_mark(dirs).c_str(), &st) == 0;
}

std::optional<core::Manifest> manifest_or_none(const fs::path& state_dir) {
  auto read = client::read_installed_manifest(state_dir);
  if (!read) return std::nullopt;
  return std::move(read).value();
}

// What the state folder of a found game holds now: its folder and branch while install.json still
// names the game, none once it is gone.
struct InstallRecord {
  fs::path state_dir;
  std::string channel;
};
std::optional<InstallRecord> install_record_of(const GameEntry& found) {
  const auto dirs = client::game_dirs(found.installed->path, found.slug);
  if (!dirs) return std::nullopt;
  auto record = client::read_install_state(dirs->state_dir);
  if (!record || !record->has_value() || (*record)->game != found.slug) return std::nullopt;
  return InstallRecord{dirs->state_dir, std::move((*record)->channel)};
}

// Close and force close signal the whole group a re-attached record names, so it must be the
// game's. The game was started as its group's leader, in this boot. Within this boot
// read_game_group tells the game's group from another of the same number, also when none of the
// recorded processes lives any more, as when a launcher that ended missed the game's last change
// of processes.
GroupOwner owner_of_recorded_group(const RunRecord& record) {
  if (record.members.empty()) return GroupOwner::Another;
  if (!group_alive(record.group)) return GroupOwner::Another;
  if (record.members.front().pid != record.group) return GroupOwner::Another;
  const auto this_boot = of_this_boot(record);
  if (!this_boot) return GroupOwner::Unknown;
  if (!*this_boot) return GroupOwner::Another;
  return read_game_group(record).owner;
}

struct StaleRecord {
  std::string slug;
  fs::path state_dir;
  RunRecord record;
};

// A stale record goes, so that no program that later gets its group's number can inherit it. Under
// the file's turn, where Play and the watcher write running.json: a game that runs or is being
// started in the table has a record of its own there by now. The state lock is held only to judge:
// the drive that answered the read may have stopped since, and the window reads the table. False
// when the file no longer holds the record proven stale: another launcher may have written one since.
bool delete_stale_record(Engine& engine, const StaleRecord& stale) {
  const auto turn = engine.run_record_writers.take(stale.state_dir);
  const bool started = engine.read_state([&](const EngineState& s) {
    const GameEntry* now = find_game(s, stale.slug);
    return now && (now->running || now->claim == GameClaim::Play);
  });
  if (started) return true;
  return delete_run_record_if_still(stale.state_dir, stale.record);
}

// A record another launcher wrote after the scan proved the one before it stale (a launcher in a
// container that played again) is judged as the scan judges every record: a game it shows running
// is the table's, unless the table has the game running or being started by now; one proven
// stale again goes, while the file holds it. Read and deleted under the file's turn, judged under
// the state lock.
std::shared_ptr<RunningGame> judge_record_written_since(Engine& engine, const StaleRecord& stale) {
  const auto turn = engine.run_record_writers.take(stale.state_dir);
  auto found = reattach_running_game(stale.state_dir);
  bool delete_again = false;
  std::shared_ptr<RunningGame> taken;
  {
    std::lock_guard lock(engine.state_lock);
    const EngineState& seen_only = engine.state;
    const GameEntry* now = find_game(seen_only, stale.slug);
    if (!now || !now->installed || now->running || now->claim == GameClaim::Play) return nullptr;
    if (found.stale) {
      delete_again = true;
    } else if (found.handle) {
      find_game(engine.state, stale.slug)->running = found.handle;
      taken = found.handle;
    }
  }
  if (delete_again) (void)delete_run_record_if_still(stale.state_dir, *found.stale);
  return taken;
}

}  // namespace

std::optional<std::uint64_t> free_bytes_at(const fs::path& root) {
  struct statfs st {};
  if (::statfs(root.c_str(), &st) != 0) return std::nullopt;
  // No blocks at all: a file system that does not know its size (fusefat, a FUSE daemon without
  // a statfs operation), not a full one. The page shows no free size for it and lets it be chosen.
  if (st.f_blocks == 0) return std::nullopt;
  const auto avail = static_cast<std::uint64_t>(st.f_bavail);
  const auto unit = static_cast<std::uint64_t>(st.f_frsize != 0 ? st.f_frsize : st.f_bsize);
  if (unit != 0 && avail > std::numeric_limits<std::uint64_t>::max() / unit) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return avail * unit;
}

FoundRunRecord reattach_running_game(const fs::path& state_dir) {
  bool unreadable = false;
  auto record = read_run_record(state_dir, unreadable);
  if (!record) return {};
  // A record that could never name a game's group is left as it is.
  const bool well_formed = !record->members.empty() && signallable_group(record->group) &&
                           record->members.front().pid == record->group;
  if (!well_formed) return {};
  // Another launcher's record is its own to delete, unless it is proven stale.
  if (record_written_elsewhere(*record)) {
    switch (ElsewhereWatch().check(*record, std::chrono::steady_clock::now())) {
      case ElsewhereGame::Runs: {
        auto handle = std::make_shared<RunningGame>();
        handle->record = std::move(record).value();
        handle->elsewhere = true;
        return {std::move(handle), std::nullopt};
      }
      case ElsewhereGame::Ended: return {};
      case ElsewhereGame::Stale: return {nullptr, std::move(record)};
    }
  }
  // Only what is proven stale goes: a record of another boot, one whose group is gone, and one
  // this launcher's user wrote in this pid namespace whose group went to another program. A record
  // of an earlier launcher names no user or namespace, and proves the rest only by the wall clock,
  // which may be stepped back again: it goes only once its group has.
  switch (owner_of_recorded_group(*record)) {
    case GroupOwner::Game: {
      auto handle = std::make_shared<RunningGame>();
      handle->record = std::move(record).value();
      return {std::move(handle), std::nullopt};
    }
    case GroupOwner::Another:
      if (of_another_boot(*record) || !group_alive(record->group) || record_written_here(*record)) {
        return {nullptr, std::move(record)};
      }
      return {};
    case GroupOwner::Unknown: return {};
  }
  return {};
}

namespace {

// What one library's drive told: its status and the games it holds, with the applies finished there
// and the running.json files proven stale.
struct LibraryRead {
  LibraryStatus status;
  std::vector<GameEntry> found;
  std::vector<std::pair<std::string, client::GameDirs>> finished_applies;
  std::vector<StaleRecord> stale_records;
  std::vector<KilledUninstall> killed_uninstalls;
  // Why the launcher's own library could not be made, for the player to read once.
  std::optional<std::string> claim_failed;
};

// Every disk read of the scan for one library, on the thread of its drive (drive_waits.h). With
// `claim_own`, the library is the launcher's own, made first where it may be (own_library_makeable),
// so that it shows as there from the first window: on its drive's thread, since a link or a mount
// there can lead to a drive that does not answer.
LibraryRead read_library(const std::string& root_text, bool is_default, bool claim_own) {
  const fs::path root(root_text);
  LibraryRead out;
  out.status.path = root_text;
  out.status.is_default = is_default;
  // A root holding a zero byte cannot be a path the system opens.
  const bool usable_path = root_text.find('\0') == std::string::npos;
  std::optional<LibraryFile> file;
  if (usable_path && claim_own && own_library_makeable(root)) {
    // The claim reads library.json first, and makes it only where there is none.
    if (auto claimed = claim_library_at(root)) {
      file = LibraryFile{1, claimed->id};
    } else {
      out.claim_failed = std::move(claimed).error();
    }
  } else if (usable_path) {
    if (auto parsed = parse_library_file(root / "library.json"); parsed && parsed->has_value() &&
                                                                   (*parsed)->format <= 1) {
      file = std::move(**parsed);
    }
  }
  out.status.available = file.has_value();
  if (!out.status.available) return out;
  LibraryGames games = read_library_games(root);
  std::vector<std::string> slugs;
  for (const auto& record : games.records) slugs.push_back(record.game);
  for (const auto& killed : games.killed_uninstalls) slugs.push_back(killed.slug);
  client::remember_folders_on_other_drives(root, slugs, [] {});
  out.status.free_bytes = free_bytes_at(root);
  out.status.games = games.records.size();
  out.killed_uninstalls = std::move(games.killed_uninstalls);

  for (auto& record : games.records) {
    auto dirs = client::game_dirs(root, record.game);
    if (!dirs) continue;  // install.json names no valid slug: never a folder name
    // Finished before anything is read; Busy means another job or launcher is at it. An apply onto
    // a drive of the game's own (its copy's mark, on this drive, says so) is left to the game's next
    // job or Play: finishing it here would wait on that drive, and with it the launcher's start and
    // every other game's job, when the drive does not answer.
    if (!game_drive_copy_marked(*dirs)) {
      if (auto finished = lock_and_finish_interrupted_apply(*dirs); finished && *finished) {
        out.finished_applies.emplace_back(record.game, *dirs);
      }
    }
    // A Download again killed after it deleted the player's link and before its apply's record:
    // the link goes back, under the game lock (a launcher at it now holds the lock).
    if (struct stat kept {}; ::lstat(kept_link_path(*dirs).c_str(), &kept) == 0) {
      if (auto lock = client::lock_game(dirs->state_dir)) put_back_kept_link(*dirs);
    }
    GameEntry entry;
    entry.slug = record.game;
    entry.name = record.name.value_or(record.game);
    entry.channel = record.channel;
    entry.installed = LibraryRef{root, file->id};
    set_installed_manifest(entry, manifest_or_none(dirs->state_dir));
    if (auto staged = client::read_staged(dirs->download_dir); staged && staged->has_value()) {
      entry.staged_version = (*staged)->manifest.version;
    }
    auto running = reattach_running_game(dirs->state_dir);
    if (running.stale) out.stale_records.push_back({record.game, dirs->state_dir, std::move(*running.stale)});
    entry.running = std::move(running.handle);
    out.found.push_back(std::move(entry));
  }
  return out;
}

// What a read found, as the launcher remembers it (remembered_games.h).
RememberedLibrary remembered_of(const LibraryRead& read) {
  RememberedLibrary out;
  for (const auto& entry : read.found) {
    if (out.id.empty()) out.id = entry.installed->id;
    out.games.push_back({entry.slug, entry.name, entry.installed_version, entry.channel, entry.installed_size,
                         (entry.installed->path / "games" / entry.slug).string()});
  }
  return out;
}

// The status of a library whose read is still out when the scan merges: its remembered games
// stand for what it holds. Whether it answers is set as the merge shows it.
LibraryStatus still_reading(const std::string& root_text, bool is_default, const std::optional<RememberedLibrary>& memory) {
  LibraryStatus status;
  status.path = root_text;
  status.is_default = is_default;
  status.available = memory.has_value();
  status.games = memory ? memory->games.size() : 0;
  status.reading = true;
  return status;
}

// Shows the remembered games of a library whose read is still out (caller holds the state lock):
// each as installed there, unless the table already has it installed or busy. A game the
// catalogue listed adopts the remembered install, as a game found on disk does.
void show_remembered(EngineState& s, const std::string& root_text, const RememberedLibrary& memory) {
  const EngineState& seen_only = s;
  for (const auto& game : memory.games) {
    const GameEntry* known = find_game(seen_only, game.slug);
    if (known && (known->installed || known->job || known->claim != GameClaim::None)) continue;
    GameEntry* entry = nullptr;
    if (known) {
      entry = find_game(s, game.slug);
    } else {
      GameEntry added;
      added.slug = game.slug;
      added.name = game.name;
      s.games.push_back(std::move(added));
      entry = find_game(s, game.slug);
    }
    entry->installed = LibraryRef{root_text, memory.id};
    entry->installed_version = game.version;
    entry->installed_size = game.size;
    entry->channel = game.branch;
    entry->remembered = true;
    entry->plan.reset();
  }
}

// Takes what a read found of a game shown from memory in the same library (caller holds the
// state lock): the read's fields replace the remembered ones, and its plan goes, so that the next
// refresh plans it from the build on disk.
void take_read_over_memory(GameEntry& game, GameEntry& found) {
  game.installed = found.installed;
  game.installed_version = found.installed_version;
  game.installed_size = found.installed_size;
  game.launch = found.launch;
  game.channel = found.channel;
  game.staged_version = found.staged_version;
  game.remembered = false;
  game.plan.reset();
}

// The games shown from memory in the library at `root_text` that its read did not find (caller
// holds the state lock): no longer shown as installed. True when there were any.
bool drop_unfound_memory(EngineState& s, const std::string& root_text) {
  bool dropped = false;
  for (const auto& entry : std::as_const(s).games) {
    if (!entry.remembered || !entry.installed || entry.installed->path.string() != root_text) continue;
    GameEntry& game = *find_game(s, entry.slug);
    game.remembered = false;
    game.plan.reset();
    // A job begun on it is still waiting for this read (wait_until_read_in), and finds it gone.
    game.installed.reset();
    game.installed_version.reset();
    game.installed_size = 0;
    game.launch.reset();
    dropped = true;
  }
  return dropped;
}

// What an uninstall that ended since the reads left of a game they found: its install record's
// branch and its manifest read again; none once install.json no longer names the game. By game,
// the first read that found it first, as the merge takes them.
struct ReadAgain {
  std::string channel;
  std::optional<core::Manifest> manifest;
};
using ReadsAgain = std::map<std::string, std::optional<ReadAgain>>;

// Reads the drives again, so never under the state lock: on the thread of the drive's read for a
// late answer, on the scan's for the reads that answered it (their drives answered just now).
ReadsAgain read_found_again(const std::vector<LibraryRead>& reads) {
  ReadsAgain out;
  for (const auto& read : reads) {
    for (const auto& entry : read.found) {
      if (out.contains(entry.slug)) continue;
      const auto record = install_record_of(entry);
      if (!record) {
        out.emplace(entry.slug, std::nullopt);
        continue;
      }
      out.emplace(entry.slug, ReadAgain{record->channel, manifest_or_none(record->state_dir)});
    }
  }
  return out;
}

// Who finishes a killed uninstall found by a read.
enum class KilledUninstallTaken {
  Left,       // an uninstall of the game is under way here or being finished, or other work holds
              // the game: a later scan finds the mark again
  Claimed,    // the game is claimed (GameClaim::Uninstall) until the finish ends, whether the table
              // lists it now or only once the catalogue does
  Unclaimed,  // the table has the game installed in another library, which the finish leaves be
};

// Takes a killed uninstall found in the library at `root_text` (caller holds the state lock): the
// game shows as being uninstalled there, not installed and claimed, so that no job, Play or branch
// switch starts on folders that are being deleted. A game the table does not list yet (the
// catalogue has not come) is claimed all the same: it joins the table claimed (merge_catalogue),
// and an install of it is refused until the finish ends, rather than taken by the finish's game
// lock half-way and left showing installed with no build.
KilledUninstallTaken take_killed_uninstall(EngineState& s, const std::string& root_text, const KilledUninstall& killed) {
  if (s.uninstalls_finishing.contains(killed.slug)) return KilledUninstallTaken::Left;
  const EngineState& seen_only = s;
  const GameEntry* known = find_game(seen_only, killed.slug);
  if (known && (known->job || known->claim != GameClaim::None)) return KilledUninstallTaken::Left;
  if (known && known->installed && known->installed->path.string() != root_text) return KilledUninstallTaken::Unclaimed;
  s.uninstalls_finishing.insert(killed.slug);
  if (!known) return KilledUninstallTaken::Claimed;
  GameEntry& game = *find_game(s, killed.slug);
  game.claim = GameClaim::Uninstall;
  game.remembered = false;
  game.installed.reset();
  game.installed_version.reset();
  game.installed_size = 0;
  game.launch.reset();
  game.staged_version.reset();
  game.plan.reset();
  return KilledUninstallTaken::Claimed;
}

// Gives back the claim a finish of a killed uninstall took, which has no number (an uninstall's
// own has one): never a claim taken after letting go of the game gave this one back.
void release_killed_uninstall(Engine& engine, const std::string& slug) {
  engine.update_state([&](EngineState& s) {
    s.uninstalls_finishing.erase(slug);
    GameEntry* game = find_game(s, slug);
    if (game && game->claim == GameClaim::Uninstall && game->claim_id == 0) give_claim_back(*game);
  });
}

// Finishes an uninstall a kill cut short, as the game's own work: on a thread of the game's folder
// (drive_waits.h, keyed by that folder, wherever it leads), never in the library's read, so that a
// drive of the game's own that does not answer holds up only this game, and a slow one only the
// finish. Whether the library's drive answers is judged by looks at it (drive_waits.h), never by how
// long the finish runs. A finish already out under the key is left to end, and no second one starts.
void finish_killed_uninstall(const std::shared_ptr<Engine>& engine, const std::string& library,
                             const KilledUninstall& killed, bool claimed) {
  const std::weak_ptr<Engine> weak = engine;
  // Letting go of the library or the game ends it: its claim is given back then, and a finish still
  // to begin deletes nothing.
  const auto work = std::make_shared<DriveWork::Entry>(engine->drive_work.enter(library, killed.slug, {}));
  const auto ticket = engine->drive_waits.start(killed.dirs.install_dir.string(), [weak, library, killed, claimed, work] {
    if (work->let_go()) return;
    // A finish that ended since the read found the mark has left nothing to do.
    const bool done = !uninstall_marked(killed.dirs) ||
                      static_cast<bool>(uninstall_files_task(killed.dirs, killed.delete_extras));
    const auto alive = weak.lock();
    if (!alive) return;
    // The read that found it remembered the library without it; an older memory may still list it.
    if (done) alive->remembered_games.forget(library, killed.slug);
    // A failure leaves the mark, and the next scan tries again.
    if (claimed) release_killed_uninstall(*alive, killed.slug);
  });
  if (ticket.ours || !claimed) return;
  // The finish out took no claim of its own, or has given it back: this one's goes when it ends.
  if (!engine->drive_waits.after_end(ticket, [weak, slug = killed.slug] {
        if (auto alive = weak.lock()) release_killed_uninstall(*alive, slug);
      })) {
    release_killed_uninstall(*engine, killed.slug);
  }
}

// Adds what `reads` found to the table, a game found in an earlier read before the same game in a
// later one, and sets the libraries' statuses through `set_statuses`, all in one critical section.
// `remembered` are the libraries still out whose remembered games are shown meanwhile. True when
// what the table holds as installed changed: a game joined the table as installed, adopted an
// install, took its read over what was remembered of it, or was remembered there and not found.
// Where an uninstall ended since the reads, what they found is read again first, unlocked
// (read_found_again), and again while another ends meanwhile: the lock is never held over a drive.
bool merge_reads(const std::shared_ptr<Engine>& engine, std::vector<LibraryRead>& reads,
                 std::uint64_t uninstalls_before, const std::function<void(EngineState&)>& set_statuses,
                 const std::vector<std::pair<std::string, RememberedLibrary>>& remembered = {}) {
  std::vector<std::pair<std::string, std::shared_ptr<RunningGame>>> watch;
  std::vector<StaleRecord> stale_records;
  std::vector<StaleRecord> written_since;
  std::vector<std::pair<std::string, client::GameDirs>> finished_applies;
  std::vector<std::tuple<std::string, KilledUninstall, bool>> to_finish;
  bool joined = false;
  std::optional<ReadsAgain> again;
  std::uint64_t uninstalls_seen = uninstalls_before;
  for (;;) {
    std::unique_lock lock(engine->state_lock);
    EngineState& s = engine->state;
    if (s.uninstalls_done != uninstalls_seen) {
      uninstalls_seen = s.uninstalls_done;
      lock.unlock();
      again = read_found_again(reads);
      continue;
    }
    const EngineState& seen_only = s;  // looked up without marking the game changed
    // An uninstall that ended since the reads may have deleted what they found, and its game may
    // even have left the table since (a catalogue that no longer lists it): only what was read
    // again after it is taken.
    const bool uninstalled_meanwhile = again.has_value();
    const auto still_there = [&](const std::string& slug) -> const std::optional<ReadAgain>& {
      return again->at(slug);
    };
    std::set<std::string> seen;
    for (auto& read : reads) {
      for (auto& entry : read.found) {
        if (!seen.insert(entry.slug).second) continue;
        const GameEntry* known = find_game(seen_only, entry.slug);
        if (!known) {
          if (uninstalled_meanwhile && !still_there(entry.slug)) continue;
          if (entry.running) watch.emplace_back(entry.slug, entry.running);
          s.games.push_back(std::move(entry));
          joined = true;
          continue;
        }
        // A job begun on a game shown from memory waits for this read before it reads the table.
        const bool shown_from_memory_here = known->remembered && known->installed &&
                                            known->installed->path.string() == read.status.path;
        if (shown_from_memory_here && (!uninstalled_meanwhile || still_there(entry.slug))) {
          GameEntry* game = find_game(s, entry.slug);
          take_read_over_memory(*game, entry);
          if (entry.running && !game->running) {
            game->running = entry.running;
            watch.emplace_back(entry.slug, entry.running);
          }
          joined = true;
          continue;
        }
        if (known->installed || known->job) continue;
        // A catalogue game found on disk adopts the install; its own fields stay. Where an uninstall
        // ended since the read, what it adopts is what was read again after that uninstall: one
        // that deleted the game after the read above has also cleared its entry, which is why it
        // reads as not installed now, and its folders must not come back as an installed game over
        // files that are gone.
        GameEntry* adopting = find_game(s, entry.slug);
        if (uninstalled_meanwhile) {
          const auto& record = still_there(entry.slug);
          if (!record) continue;
          set_installed_manifest(*adopting, record->manifest);
          adopting->channel = record->channel;
        } else {
          adopting->installed_version = entry.installed_version;
          adopting->launch = entry.launch;
          adopting->installed_size = entry.installed_size;
          adopting->channel = entry.channel;
        }
        adopting->installed = entry.installed;
        adopting->staged_version = entry.staged_version;
        // Its plan was of the whole game, made while it showed as installed nowhere.
        adopting->plan.reset();
        joined = true;
      }
      // A library found without its marker (its drive unplugged, its folder gone) holds none of
      // the games remembered there either.
      if (drop_unfound_memory(s, read.status.path)) joined = true;
      if (read.claim_failed) set_message(s, *read.claim_failed);
      for (auto& stale : read.stale_records) stale_records.push_back(std::move(stale));
      for (auto& finished : read.finished_applies) finished_applies.push_back(std::move(finished));
    }
    // After every read's games: one found installed in another library keeps that install.
    for (auto& read : reads) {
      for (auto& killed : read.killed_uninstalls) {
        const auto taken = take_killed_uninstall(s, read.status.path, killed);
        if (taken == KilledUninstallTaken::Left) continue;
        to_finish.emplace_back(read.status.path, std::move(killed), taken == KilledUninstallTaken::Claimed);
      }
    }
    for (const auto& read : reads) s.libraries_read.insert(read.status.path);
    for (const auto& [root, memory] : remembered) {
      if (!s.libraries_read.contains(root)) show_remembered(s, root, memory);
    }
    sort_games_by_name(s.games);
    set_statuses(s);
    break;
  }
  // Deleted once the table is let go of, each judged again against the table as it is then.
  for (auto& stale : stale_records) {
    if (!delete_stale_record(*engine, stale)) written_since.push_back(std::move(stale));
  }
  // A game the table already had as installed kept its entry in the merge: it now reads as after
  // the apply (take_finished_apply leaves a game installed elsewhere as it is).
  for (const auto& [slug, dirs] : finished_applies) take_finished_apply(*engine, slug, dirs);
  for (const auto& stale : written_since) {
    if (auto handle = judge_record_written_since(*engine, stale)) watch.emplace_back(stale.slug, std::move(handle));
  }
  for (auto& [slug, handle] : watch) start_watcher(engine, slug, handle);
  for (const auto& [library, killed, claimed] : to_finish) finish_killed_uninstall(engine, library, killed, claimed);
  engine->changed.notify();
  return joined;
}

// What the reads found of each library that answered, to remember (remembered_games.h) once the
// table has it: the file's write, flushed, never delays what the player sees.
using ToRemember = std::vector<std::pair<std::string, RememberedLibrary>>;
ToRemember to_remember(const std::vector<LibraryRead>& reads) {
  ToRemember out;
  for (const auto& read : reads) {
    if (read.status.available) out.emplace_back(read.status.path, remembered_of(read));
  }
  return out;
}

// Remembers them, unless an uninstall ended since the reads began: what they found may be gone,
// and a later read remembers it.
void remember(Engine& engine, ToRemember found, std::uint64_t uninstalls_before) {
  if (engine.read_state([](const EngineState& s) { return s.uninstalls_done; }) != uninstalls_before) return;
  for (auto& [path, library] : found) engine.remembered_games.remember(path, std::move(library));
}

// The answer of a library's drive that came after its scan went on without it: its games join
// the table, replacing any shown from memory, and its status replaces the one shown meanwhile,
// while the settings still list it. The refresh that follows gives its games what the launcher's
// start gives them: plans from the build on disk, their branch's pointer, automatic updates.
void merge_late_read(const std::shared_ptr<Engine>& engine, LibraryRead read, std::uint64_t uninstalls_before) {
  const std::string path = read.status.path;
  const bool listed = engine->read_state([&](const EngineState& s) {
    return std::find(s.settings.libraries.begin(), s.settings.libraries.end(), path) != s.settings.libraries.end();
  });
  if (!listed) return;
  std::vector<LibraryRead> reads;
  LibraryStatus status = read.status;
  reads.push_back(std::move(read));
  auto found = to_remember(reads);
  const bool joined = merge_reads(engine, reads, uninstalls_before, [&](EngineState& s) {
    for (auto& shown : s.libraries) {
      if (shown.path != path) continue;
      status.is_default = shown.is_default;
      status.answering = engine->drive_waits.answering(path);
      shown = status;
    }
  });
  remember(*engine, std::move(found), uninstalls_before);
  // Only when what is installed changed, remembered or not: a slow library's read ends after
  // every scan, and would otherwise set off one refresh after another.
  if (joined) engine->refresh_requested.notify();
}

// Opened once the scan has merged: a late answer merged before it would be overwritten by the
// scan's status for the library.
class ScanMerged {
 public:
  void open() {
    {
      std::lock_guard lock(lock_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(lock_);
    opened_.wait(lock, [&] { return open_; });
  }
  bool is_open() {
    std::lock_guard lock(lock_);
    return open_;
  }

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Reads the library at `root` and merges its answer after the scan behind `merged` has merged. A
// scan that gave up on other work out there (a command's, a refresh's, or a read an earlier scan
// merges before this scan's status) started no read of its own, and the library would otherwise
// show as still being read until a later scan, however soon its drive answered. Runs on the
// thread of the work that ended. Other work out by then is waited for in turn while that scan has
// still to merge; once it has, whatever merges next is the later answer.
void read_once_free(const std::weak_ptr<Engine>& weak, const std::string& root, bool is_default,
                    const std::shared_ptr<ScanMerged>& merged) {
  for (;;) {
    const auto engine = weak.lock();
    if (!engine) return;
    const auto uninstalls_before = engine->read_state([](const EngineState& s) { return s.uninstalls_done; });
    const auto ticket = engine->drive_waits.start(root, [weak, root, is_default, merged, uninstalls_before] {
      LibraryRead read = read_library(root, is_default, false);
      merged->wait();
      if (auto alive = weak.lock()) merge_late_read(alive, std::move(read), uninstalls_before);
    });
    if (ticket.ours || merged->is_open()) return;
    if (engine->drive_waits.after_end(ticket, [weak, root, is_default, merged] {
          read_once_free(weak, root, is_default, merged);
        })) {
      return;
    }
  }
}

}  // namespace

void rescan_libraries(const std::shared_ptr<Engine>& engine, ScanOptions options) {
  const auto listed = engine->read_state(
      [](const EngineState& s) { return std::pair(s.settings.libraries, s.uninstalls_done); });
  const std::vector<std::string>& roots = listed.first;
  const std::uint64_t uninstalls_before = listed.second;
  engine->remembered_games.keep_only(roots);
  // The launcher's own library is made by its read, when the settings list it. Not where games are
  // remembered there: its marker is then gone with a drive mounted there, or was deleted, and a new
  // library over it would hide the old one.
  std::string own_to_claim;
  if (options.claim_own_library) {
    own_to_claim = own_library_path(*engine);
    const auto remembered = engine->remembered_games.of(own_to_claim);
    if (remembered && !remembered->games.empty()) own_to_claim.clear();
  }

  // Each library is read on a thread of its drive's, all at once; the scan waits for them up to
  // one deadline and goes on with those that answered. One that answers later is merged then.
  const std::weak_ptr<Engine> weak = engine;
  const auto merged = std::make_shared<ScanMerged>();
  struct OpenAtEnd {
    ScanMerged& merged;
    ~OpenAtEnd() { merged.open(); }
  } open_at_end{*merged};
  std::vector<std::shared_ptr<LibraryRead>> reads;
  std::vector<DriveWaits::Ticket> tickets;
  std::vector<std::optional<RememberedLibrary>> memories;
  const auto start = [&](std::size_t i) {
    const bool is_default = i == 0;
    const bool claim_own = !own_to_claim.empty() && roots[i] == own_to_claim;
    auto read = std::make_shared<LibraryRead>();
    return std::pair(read, engine->drive_waits.start(
                               roots[i],
                               [read, root = roots[i], is_default, claim_own] {
                                 *read = read_library(root, is_default, claim_own);
                               },
                               [read, weak, merged, uninstalls_before] {
                                 merged->wait();
                                 if (auto alive = weak.lock()) merge_late_read(alive, std::move(*read), uninstalls_before);
                               }));
  };
  for (std::size_t i = 0; i < roots.size(); ++i) {
    auto [read, ticket] = start(i);
    reads.push_back(std::move(read));
    tickets.push_back(std::move(ticket));
    // Once read in this run, the table knows the library's games better than the memory does.
    const bool read_before = engine->read_state([&](const EngineState& s) { return s.libraries_read.contains(roots[i]); });
    memories.push_back(read_before ? std::nullopt : engine->remembered_games.of(roots[i]));
  }
  const auto deadline = DriveWaits::Clock::now() + engine->options.scan_wait;
  // A read out is waited for until the scan's deadline, or until its drive shows that it does not
  // answer (a look there has had no answer for the bound).
  const auto silence = engine->options.drive_answer_bound;
  // Libraries with nothing remembered first: until they are in, nothing of theirs can be shown.
  // One whose games are remembered is then waited for only as long as the grace allows: its
  // remembered games stand in for it, and a drive that has not answered slows no start.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (!memories[i]) order.push_back(i);
  }
  const std::size_t unremembered = order.size();
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (memories[i]) order.push_back(i);
  }
  std::vector<std::optional<LibraryStatus>> statuses(roots.size());
  std::vector<LibraryRead> answered;
  std::vector<std::pair<std::string, RememberedLibrary>> remembered;
  std::optional<DriveWaits::Deadline> grace_end;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t i = order[k];
    if (k == unremembered) {
      grace_end = std::min(deadline, DriveWaits::Clock::now() + engine->options.remembered_grace);
    }
    const auto until = grace_end ? *grace_end : deadline;
    // A read of this library from an earlier scan is still out: waited for, then this scan's own.
    // One that does not end in time leaves the library as still being read, and no second read
    // starts now; one starts once it ends, and its answer is merged after this scan's.
    while (!tickets[i].ours) {
      const auto waited = engine->drive_waits.wait(tickets[i], until, silence);
      if (waited != DriveWaits::Waited::Ended) {
        if (engine->drive_waits.after_end(tickets[i], [weak, root = roots[i], is_default = i == 0, merged] {
              read_once_free(weak, root, is_default, merged);
            })) {
          break;
        }
      }
      std::tie(reads[i], tickets[i]) = start(i);
    }
    if (tickets[i].ours) {
      const auto waited = engine->drive_waits.wait(tickets[i], until, silence);
      if (waited == DriveWaits::Waited::Ended) {
        statuses[i] = reads[i]->status;
        answered.push_back(std::move(*reads[i]));
        continue;
      }
    }
    statuses[i] = still_reading(roots[i], i == 0, memories[i]);
    if (memories[i]) remembered.emplace_back(roots[i], *memories[i]);
  }

  auto found = to_remember(answered);
  engine->hold_at(EngineOptions::HoldPoint::ScanMerge);
  merge_reads(engine, answered, uninstalls_before, [&](EngineState& s) {
    std::vector<LibraryStatus> shown;
    for (auto& status : statuses) {
      // A library still being read with nothing remembered keeps the count of games it last showed.
      if (status->reading && !status->available) {
        for (const auto& before : s.libraries) {
          if (before.path == status->path) status->games = before.games;
        }
      }
      // As the drive's looks say now, not as when the reads were waited for.
      status->answering = engine->drive_waits.answering(status->path);
      shown.push_back(std::move(*status));
    }
    s.libraries = std::move(shown);
  }, remembered);
  // On a task of its own: the file's write, flushed, never holds up the start or a command's rescan.
  if (!found.empty()) {
    auto shared = std::make_shared<ToRemember>(std::move(found));
    if (!engine->runtime.spawn([weak, shared, uninstalls_before] {
          if (auto alive = weak.lock()) remember(*alive, std::move(*shared), uninstalls_before);
        })) {
      remember(*engine, std::move(*shared), uninstalls_before);
    }
  }
}

}  // namespace playvane::engine
