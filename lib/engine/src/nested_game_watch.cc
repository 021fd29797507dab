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
};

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
  if (!space->has_value()) return Candidate::NotGame;
  return **space == *record.pid_namespace ? Candidate::Game : Candidate::NotGame;
}

struct Listing {
  std::vector<std::uint32_t> candidates;  // the game's, and those that cannot be told
  bool complete = true;                   // every process could be read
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
  if (!record.pid_namespace) return false;
  std::erase_if(candidates_, [&](std::uint32_t pid) { return read_candidate(pid, record) == Candidate::NotGame; });
  if (!candidates_.empty()) return false;
  using Duration = std::chrono::steady_clock::duration;
  if (last_listing_ && now - *last_listing_ < Duration(kHandOverListingEvery)) return false;
  last_listing_ = now;
  if (!proc_shows_every_process()) return false;
  for (int i = 0; i < kListingsBeforeEnded; ++i) {
    auto listing = list_candidates(record);
    if (!listing) return false;
    if (!listing->candidates.empty()) {
      candidates_ = std::move(listing->candidates);
      return false;
    }
    if (!listing->complete) return false;
  }
  return true;
}

}  // namespace playvane::engine
