// Whose a live process group is: the game's that running.json names, or another program's that got
// the number after the game had ended.
#include <algorithm>
#include <string>

#include "playvane/engine/running_game.h"
#include "proc_files.h"
#include "start_clock.h"

namespace playvane::engine {

namespace {

// How a record keeps its members' starts: start ticks with a boot id, seconds since the epoch in
// records of earlier launchers.
struct StartOf {
  std::optional<StartClock> clock;  // only for records without a boot id
  std::uint64_t operator()(const ProcStat& stat) const { return clock ? clock->start_of(stat) : stat.start_ticks; }
};

std::optional<StartOf> start_of_record(const RunRecord& record) {
  if (record.boot_id) return StartOf{};
  auto clock = StartClock::read();
  if (!clock) return std::nullopt;
  return StartOf{*clock};
}

// The recorded member, when it still runs in the record's group as the process recorded: a pid
// given out again has another start. (A start of 0 is one the launcher could not read.)
std::optional<ProcStat> live_member(const RunMember& member, const RunRecord& record, const StartOf& start_of) {
  if (member.start == 0) return std::nullopt;
  auto stat = read_proc_stat(member.pid);
  if (!stat || !process_lives(*stat) || stat->group != record.group || start_of(*stat) != member.start) {
    return std::nullopt;
  }
  return stat;
}

bool is_recorded(const ListedProcess& p, const RunRecord& record, const StartOf& start_of) {
  return std::any_of(record.members.begin(), record.members.end(), [&](const RunMember& m) {
    return m.start != 0 && m.pid == p.pid && m.start == start_of(p.stat);
  });
}

// Every process of a group shares its session, and a group leader cannot call setsid: the game,
// started as a group leader in the launcher's session, never has a session of its group's number.
GroupOwner owner_by_session(std::uint32_t session, const RunRecord& record) {
  const bool games = record.session ? session == *record.session : session != record.group;
  return games ? GroupOwner::Game : GroupOwner::Another;
}

// The first member, kept first (it names the group, and its start the boot of older records),
// followed by the listed processes that are the game's.
std::vector<RunMember> relisted_members(const RunRecord& record, const std::vector<ListedProcess>& games,
                                        const StartOf& start_of) {
  const RunMember& first = record.members.front();
  std::vector<RunMember> members{first};
  for (const auto& p : games) {
    if (p.pid != first.pid) members.push_back({p.pid, start_of(p.stat)});
  }
  return members;
}

// How many times a group whose processes all ended under the reads is listed before the reading
// settles. Only a group that shows no process of the game's is listed again, so the cost falls at
// a game's end.
constexpr int kListings = 20;

// No new process gets the number of a group that still exists: a process of the group's number
// with another start than its recorded leader came after the game's group had ended.
bool number_given_out_again(const RunRecord& record, const StartOf& start_of) {
  const RunMember& first = record.members.front();
  if (first.pid != record.group || first.start == 0) return false;
  const auto leader = read_proc_stat(first.pid);
  return leader && start_of(*leader) != first.start;
}

// A record with a play id: the game's processes are the recorded ones and those carrying the mark.
GroupReading read_by_mark(const RunRecord& record, const StartOf& start_of) {
  if (number_given_out_again(record, start_of)) return {GroupOwner::Another, std::nullopt};
  // While a recorded process lives in the group, the group has never ended, so its number cannot
  // have gone to anyone else: every process in it is the game's, and is recorded, so that one that
  // drops or overwrites its environment is still known once the recorded ones have ended.
  const bool recorded_lives = std::any_of(record.members.begin(), record.members.end(),
                                          [&](const RunMember& m) { return live_member(m, record, start_of).has_value(); });
  const std::string mark = std::string(kPlayIdVariable) + "=" + *record.play_id;
  for (int listing_count = 1;; ++listing_count) {
    const auto listing = list_group_processes(record.group, recorded_lives ? std::string_view() : mark);
    if (!listing) return {};
    if (recorded_lives) return {GroupOwner::Game, relisted_members(record, listing->live, start_of)};
    std::vector<ListedProcess> games;
    std::optional<std::uint32_t> unreadable_session;
    bool read_one = false;  // a live process whose environment was read
    for (const ListedProcess& p : listing->live) {
      if (is_recorded(p, record, start_of)) {
        games.push_back(p);
        continue;
      }
      switch (p.environ_entry.value_or(EnvironEntry::Ended)) {
        case EnvironEntry::Present: games.push_back(p); break;
        case EnvironEntry::Absent: read_one = true; break;
        case EnvironEntry::Unreadable:
          read_one = true;
          unreadable_session = p.stat.session;
          break;
        case EnvironEntry::Ended: break;
      }
    }
    if (!games.empty()) return {GroupOwner::Game, relisted_members(record, games, start_of)};
    // Only a process whose environment is closed to us leaves the question to the session.
    if (unreadable_session) return {owner_by_session(*unreadable_session, record), std::nullopt};
    // A game that hands over to a new process and exits can slip between the listing and the
    // reads: every process seen ended under them, or none was seen. Listed again; a group that
    // still shows nothing alive after that has ended (its zombies not reaped yet), unless it lives.
    if (read_one) return {GroupOwner::Another, std::nullopt};
    if (listing_count < kListings) continue;
    if (listing->live.empty() && (listing->ended || !group_alive(record.group))) return {GroupOwner::Another, std::nullopt};
    return {};
  }
}

// A record of an earlier launcher, without a play id: the session rule.
GroupReading read_by_session(const RunRecord& record, const StartOf& start_of) {
  const RunMember& first = record.members.front();
  const bool first_leads = first.pid == record.group;
  if (number_given_out_again(record, start_of)) return {GroupOwner::Another, std::nullopt};
  if (first_leads) {
    if (const auto leader = read_proc_stat(first.pid)) {
      if (process_lives(*leader) && leader->group == record.group) {
        return {owner_by_session(leader->session, record), std::nullopt};
      }
    }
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
  const auto start_of = start_of_record(record);
  if (!start_of) return {};
  return record.play_id ? read_by_mark(record, *start_of) : read_by_session(record, *start_of);
}

}  // namespace playvane::engine
