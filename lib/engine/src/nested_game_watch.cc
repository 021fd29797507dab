#include "nested_game_watch.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "playvane/engine/group_watch.h"
#include "file_text.h"
#include "group_reads.h"
#include "proc_files.h"

namespace playvane::engine {

namespace {

// How many listings in a row must find no process of the game before it counts as ended: a process
// that forks and exits can hide its child from one listing (the child came after the folder was
// read, the parent ended before its status was).
constexpr int kListingsBeforeEnded = 3;

enum class Candidate {
  Game,
  NotGame,
  Unproven,    // the game's numbers, in a namespace that is not ours to read
  Unreadable,  // a status that cannot be read
  // The holder of the game's group number in the recorded namespace started at another time than
  // the recorded leader: no new process gets the number of a group that still exists, so the game's
  // group has ended. It is also how a namespace that got the ended one's inode tells itself apart
  // when its processes have the same numbers, as containers started the same way do.
  NumberGivenOutAgain,
};

// `pid` holds the group's number in the recorded namespace (its `level`), and started at another
// time than the recorded leader. Starts compare only in records that keep start ticks on the
// machine's boot clock, each taken back to it by the launcher that read it (machine_start_ticks).
bool holder_started_otherwise(const ProcStat& stat, const ProcStatus& status, std::size_t level,
                              const RunRecord& record) {
  const RunMember& first = record.members.front();
  if (status.pids[level] != record.group || first.pid != record.group || first.start == 0 || !record.boot_id) {
    return false;
  }
  const auto start_of = start_of_record(record);
  const auto start = start_of ? (*start_of)(stat) : std::nullopt;
  return start && *start != first.start;
}

// Whether the process has the game's group and session at `level` of its namespaces.
bool of_the_games_numbers(const ProcStatus& s, std::size_t level, const RunRecord& record) {
  return s.groups[level] == record.group && (!record.session || s.sessions[level] == *record.session);
}

Candidate read_candidate(std::uint32_t pid, const RunRecord& record) {
  const auto status = read_proc_status(pid);
  if (!status) return Candidate::Unreadable;
  if (!status->has_value()) return Candidate::NotGame;  // gone
  const ProcStatus& s = **status;
  ProcStat lives;
  lives.state = s.state;
  lives.threads = s.threads;
  if (!process_lives(lives)) return Candidate::NotGame;
  // The game's numbers stand at the recorded namespace's level, at least one below the namespace
  // /proc shows. The game's processes may be nested deeper still (a wrapper that sandboxes the game
  // in a pid namespace of its own), so the level is found by walking from the process's own
  // namespace out to the recorded one; only processes with the game's numbers at some level are
  // looked at that closely.
  const std::size_t innermost = s.pids.size() - 1;
  bool numbers_match = false;
  for (std::size_t level = 1; level <= innermost && !numbers_match; ++level) {
    numbers_match = of_the_games_numbers(s, level, record);
  }
  if (!numbers_match) return Candidate::NotGame;
  const auto level = pid_namespace_level(pid, innermost, *record.pid_namespace);
  if (!level) return Candidate::Unproven;
  if (!level->has_value() || !of_the_games_numbers(s, **level, record)) return Candidate::NotGame;
  const auto stat = read_proc_stat(pid);
  if (stat && holder_started_otherwise(*stat, s, **level, record)) return Candidate::NumberGivenOutAgain;
  return Candidate::Game;
}

struct Listing {
  std::vector<std::uint32_t> candidates;  // the game's, and those that cannot be told
  bool complete = true;                   // every process could be read
  bool number_given_out_again = false;
};

std::optional<Listing> list_candidates(const RunRecord& record) {
  const auto names = folder_names("/proc");
  if (!names) return std::nullopt;
  Listing listing;
  // Newest first, as the group listing does: a process handed over to is read before it can end.
  for (auto it = names->rbegin(); it != names->rend(); ++it) {
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(it->data(), it->data() + it->size(), pid);
    if (ec != std::errc() || end != it->data() + it->size() || pid == 0) continue;  // not a process
    switch (read_candidate(pid, record)) {
      case Candidate::Game:
      case Candidate::Unproven: listing.candidates.push_back(pid); break;
      case Candidate::Unreadable: listing.complete = false; break;
      case Candidate::NumberGivenOutAgain: listing.number_given_out_again = true; break;
      case Candidate::NotGame: break;
    }
  }
  return listing;
}

// A /proc mounted to hide other users' processes (hidepid) lists only ours: the init process, which
// every machine has, then cannot be read.
bool proc_shows_every_process() {
  const auto init = read_proc_status(1);
  return init && init->has_value();
}

}  // namespace

bool is_initial_pid_namespace(const PidNamespace& here) { return here.inode == kInitialPidNamespaceInode; }

bool NestedGameWatch::ended(const RunRecord& record, std::chrono::steady_clock::time_point now) {
  if (!record.pid_namespace || record.members.empty()) return false;
  bool given_out_again = false;
  std::erase_if(candidates_, [&](std::uint32_t pid) {
    const Candidate c = read_candidate(pid, record);
    given_out_again = given_out_again || c == Candidate::NumberGivenOutAgain;
    return c == Candidate::NotGame || c == Candidate::NumberGivenOutAgain;
  });
  if (given_out_again) return true;
  if (!candidates_.empty()) return false;
  using Duration = std::chrono::steady_clock::duration;
  if (last_listing_ && now - *last_listing_ < Duration(kHandOverListingEvery)) return false;
  last_listing_ = now;
  if (!proc_shows_every_process()) return false;
  for (int i = 0; i < kListingsBeforeEnded; ++i) {
    auto listing = list_candidates(record);
    if (!listing) return false;
    if (listing->number_given_out_again) return true;
    if (!listing->candidates.empty()) {
      candidates_ = std::move(listing->candidates);
      return false;
    }
    if (!listing->complete) return false;
  }
  return true;
}

}  // namespace playvane::engine
