#include "nested_game_watch.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "playvane/engine/group_watch.h"
#include "file_text.h"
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

// `pid` holds the group's number inside the namespace, and started at another time than the
// recorded leader. Starts compare only in records that keep start ticks, and for a process of our
// time namespace, which the launcher that wrote the record shared with its game.
bool holder_started_otherwise(std::uint32_t pid, const ProcStatus& status, const RunRecord& record) {
  const RunMember& first = record.members.front();
  if (status.pids.back() != record.group || first.pid != record.group || first.start == 0 || !record.boot_id) {
    return false;
  }
  if (!shares_our_time_namespace(pid)) return false;
  const auto stat = read_proc_stat(pid);
  return stat && stat->start_ticks != first.start;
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
  // Nested at least one level below the namespace /proc shows, with the game's innermost numbers.
  if (s.pids.size() < 2 || s.groups.back() != record.group) return Candidate::NotGame;
  if (record.session && s.sessions.back() != *record.session) return Candidate::NotGame;
  const auto space = process_pid_namespace(pid);
  if (!space) return Candidate::Unproven;
  if (!space->has_value() || **space != *record.pid_namespace) return Candidate::NotGame;
  return holder_started_otherwise(pid, s, record) ? Candidate::NumberGivenOutAgain : Candidate::Game;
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
