// Whose a live process group is: the game's that running.json names, or another program's that got
// the number after the game had ended.
#include <algorithm>
#include <string>

#include "group_reads.h"

namespace playvane::engine {

std::optional<StartOf> start_of_record(const RunRecord& record) {
  if (record.boot_id) {
    return StartOf{record.start_clock == kMachineStartClock ? StartOf::Unit::MachineTicks : StartOf::Unit::Unknown};
  }
  auto clock = StartClock::read();
  if (!clock) return std::nullopt;
  return StartOf{StartOf::Unit::EpochSeconds, *clock};
}

bool is_live_member(const RunMember& member, const ProcStat& stat, const RunRecord& record, const StartOf& start_of) {
  return member.start != 0 && process_lives(stat) && stat.group == record.group && start_of(stat) == member.start;
}

std::optional<ProcStat> live_member(const RunMember& member, const RunRecord& record, const StartOf& start_of) {
  auto stat = read_proc_stat(member.pid);
  if (!stat || !is_live_member(member, *stat, record, start_of)) return std::nullopt;
  return stat;
}

bool number_given_out_again(const RunRecord& record, const std::optional<ProcStat>& holder, const StartOf& start_of) {
  const RunMember& first = record.members.front();
  if (first.pid != record.group || first.start == 0) return false;
  const auto start = holder ? start_of(*holder) : std::nullopt;
  return start && *start != first.start;
}

bool of_recorded_session(std::uint32_t session, const RunRecord& record) {
  return record.session ? session == *record.session : session != record.group;
}

std::vector<RunMember> relisted_members(const RunRecord& record, const std::vector<ListedProcess>& listed,
                                        const StartOf& start_of) {
  const RunMember& first = record.members.front();
  std::vector<RunMember> members{first};
  for (const auto& p : listed) {
    if (p.pid != first.pid) members.push_back({p.pid, start_of(p.stat).value_or(0)});
  }
  return members;
}

namespace {

bool is_recorded(const ListedProcess& p, const RunRecord& record, const StartOf& start_of) {
  return std::any_of(record.members.begin(), record.members.end(), [&](const RunMember& m) {
    return m.start != 0 && m.pid == p.pid && m.start == start_of(p.stat);
  });
}

GroupOwner owner_by_session(std::uint32_t session, const RunRecord& record) {
  return of_recorded_session(session, record) ? GroupOwner::Game : GroupOwner::Another;
}

// How many times a group whose processes all ended under the reads (or read empty) is listed
// before the reading settles. Only a group that shows no process of the game's is listed again, so
// the cost falls at a game's end.
constexpr int kListings = 20;

// The live processes of a listing that are the game's: recorded ones, those carrying the mark,
// and the children of those, which may have dropped or overwritten their environment (a wrapper
// that clears it, a program writing its title over it). Orphans lose that link, so the watcher
// records them while their parent is still there. Also tells whether a process was read to be
// someone else's and the session of one whose environment is closed to us. An environment that
// reads empty tells nothing: it may be one being replaced by an exec, or one exiting.
struct MarkReading {
  std::vector<ListedProcess> games;
  bool read_other = false;
  std::optional<std::uint32_t> unreadable_session;
};
MarkReading read_marks(const GroupListing& listing, const RunRecord& record, const StartOf& start_of) {
  MarkReading out;
  std::vector<const ListedProcess*> others;
  for (const ListedProcess& p : listing.live) {
    if (is_recorded(p, record, start_of)) {
      out.games.push_back(p);
      continue;
    }
    switch (p.environ_entry.value_or(EnvironEntry::Ended)) {
      case EnvironEntry::Present: out.games.push_back(p); break;
      case EnvironEntry::Absent:
      case EnvironEntry::Empty:
      case EnvironEntry::Unreadable: others.push_back(&p); break;
      case EnvironEntry::Ended: break;
    }
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (auto& other : others) {
      if (other == nullptr) continue;
      const bool child = std::any_of(out.games.begin(), out.games.end(),
                                     [&](const ListedProcess& g) { return g.pid == other->stat.parent; });
      if (!child) continue;
      out.games.push_back(*other);
      other = nullptr;
      grew = true;
    }
  }
  for (const auto* other : others) {
    if (other == nullptr || other->environ_entry == EnvironEntry::Empty) continue;
    out.read_other = true;
    if (other->environ_entry == EnvironEntry::Unreadable) out.unreadable_session = other->stat.session;
  }
  return out;
}

// A record with a play id: the game's processes are the recorded ones, those carrying the mark
// and their children, in a group of the recorded session. A process of the game that made a
// session of its own keeps the mark but has left the group: a group its child made later with
// the game's old number is not the game's.
GroupReading read_by_mark(const RunRecord& record, const StartOf& start_of) {
  if (number_given_out_again(record, read_proc_stat(record.group), start_of)) return {GroupOwner::Another, std::nullopt};
  const std::string mark = std::string(kPlayIdVariable) + "=" + *record.play_id;
  for (int listing_count = 1;; ++listing_count) {
    const auto listing = list_group_processes(record.group, mark);
    if (!listing) return {};
    const bool last = listing_count == kListings;
    if (std::any_of(listing->live.begin(), listing->live.end(),
                    [&](const ListedProcess& p) { return !of_recorded_session(p.stat.session, record); })) {
      return {GroupOwner::Another, std::nullopt};
    }
    auto reading = read_marks(*listing, record, start_of);
    if (!reading.games.empty()) {
      std::sort(reading.games.begin(), reading.games.end(),
                [](const ListedProcess& a, const ListedProcess& b) { return a.pid < b.pid; });
      return {GroupOwner::Game, relisted_members(record, reading.games, start_of)};
    }
    // Only a process whose environment is closed to us leaves the question to the session.
    if (reading.unreadable_session) return {owner_by_session(*reading.unreadable_session, record), std::nullopt};
    if (reading.read_other) return {GroupOwner::Another, std::nullopt};
    // A game that hands over to a new process and exits can slip between the listing and the
    // reads: every process seen ended under them (or was in an exec), or none was seen. Listed
    // again; a group that still shows nothing alive after that has ended (its zombies not reaped
    // yet), unless it lives.
    if (!last) continue;
    if (listing->live.empty() && (listing->ended || !group_alive(record.group))) return {GroupOwner::Another, std::nullopt};
    return {};
  }
}

// A record of an earlier launcher, without a play id: the session rule.
GroupReading read_by_session(const RunRecord& record, const StartOf& start_of) {
  const RunMember& first = record.members.front();
  const bool first_leads = first.pid == record.group;
  const auto leader = read_proc_stat(record.group);
  if (number_given_out_again(record, leader, start_of)) return {GroupOwner::Another, std::nullopt};
  if (first_leads && leader && process_lives(*leader) && leader->group == record.group) {
    return {owner_by_session(leader->session, record), std::nullopt};
  }
  // The leader was looked at above.
  const auto further = record.members.begin() + (first_leads ? 1 : 0);
  for (auto m = further; m != record.members.end(); ++m) {
    if (const auto stat = live_member(*m, record, start_of)) return {owner_by_session(stat->session, record), std::nullopt};
  }
  const auto listing = list_group_processes(record.group);
  if (!listing) return {};
  const auto& listed = listing->live;
  if (listed.empty()) return {GroupOwner::Another, std::nullopt};
  if (owner_by_session(listed.front().stat.session, record) != GroupOwner::Game) return {GroupOwner::Another, std::nullopt};
  return {GroupOwner::Game, relisted_members(record, listed, start_of)};
}

}  // namespace

GroupReading read_game_group(const RunRecord& record) {
  if (record.members.empty()) return {GroupOwner::Another, std::nullopt};
  if (!proc_is_this_namespaces()) return {};
  const auto start_of = start_of_record(record);
  if (!start_of) return {};
  return record.play_id ? read_by_mark(record, *start_of) : read_by_session(record, *start_of);
}

}  // namespace playvane::engine
