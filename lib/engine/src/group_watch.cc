#include "playvane/engine/group_watch.h"

#include <algorithm>

#include "group_reads.h"

namespace playvane::engine {

namespace {

// How many listings in a row must show no live process before the group counts as gone while
// the null signal still reaches it. A process that forks and exits can hide its child from one
// listing (the child came after the folder was read, the parent ended before its stat was); the
// next listing sees the child.
constexpr int kListingsBeforeOnlyZombies = 3;

enum class Listed { Live, Gone, Unknown };
struct GroupListed {
  Listed state = Listed::Unknown;
  std::vector<ListedProcess> live;
};

GroupListed list_live_processes(std::uint32_t group) {
  for (int i = 1;; ++i) {
    auto listing = list_group_processes(group);
    if (!listing) return {};
    if (!listing->live.empty()) return {Listed::Live, std::move(listing->live)};
    if (!group_alive(group)) return {Listed::Gone, {}};
    // Zombies alone keep a group's number until their parent reaps them; they run nothing. A live
    // group that shows nothing at all is one /proc does not tell us about: nothing is proven.
    if (i == kListingsBeforeOnlyZombies) return {listing->ended ? Listed::Gone : Listed::Unknown, {}};
  }
}

}  // namespace

GroupWatch::Check GroupWatch::check(const RunRecord& record, std::chrono::steady_clock::time_point now) {
  if (record.members.empty() || !group_alive(record.group)) return {true};
  // A /proc of another namespace tells nothing of our numbers: the null signal alone decides.
  if (!proc_is_this_namespaces()) return {};
  const auto start_of = start_of_record(record);
  if (!start_of) return {};
  const auto holder = read_proc_stat(record.group);
  const bool given_out_again = leader_ticks_ ? holder && holder->start_ticks != *leader_ticks_
                                             : number_given_out_again(record, holder, *start_of);
  if (given_out_again) return {true};
  const RunMember& first = record.members.front();
  // Only a holder whose start matched the recorded leader's is known to be it.
  if (!leader_ticks_ && holder && first.pid == record.group && first.start != 0 && (*start_of)(*holder)) {
    leader_ticks_ = holder->start_ticks;
  }
  const bool holder_in_group = holder && holder->group == record.group && process_lives(*holder);
  if (holder_in_group && !of_recorded_session(holder->session, record)) return {true};

  const bool recorded_alive = std::any_of(record.members.begin(), record.members.end(), [&](const RunMember& m) {
    if (m.pid == record.group) return holder_in_group && is_live_member(m, *holder, record, *start_of);
    return live_member(m, record, *start_of).has_value();
  });
  if (!first_check_) first_check_ = now;
  // A hand-over is recorded at once, then at most every kHandOverListingEvery for a game whose
  // processes come and go quickly; a game that keeps its processes is listed now and then.
  using Duration = std::chrono::steady_clock::duration;
  const bool due = recorded_alive ? now - last_listing_.value_or(*first_check_) >= Duration(kRecordListingEvery)
                                  : !last_listing_ || now - *last_listing_ >= Duration(kHandOverListingEvery);
  if (!due) return {};
  last_listing_ = now;

  auto listed = list_live_processes(record.group);
  if (listed.state == Listed::Gone) return {true};
  if (listed.state == Listed::Unknown) return {};
  // Every process of a group shares its session.
  if (!of_recorded_session(listed.live.front().stat.session, record)) return {true};
  auto members = relisted_members(record, listed.live, *start_of);
  if (members == record.members) return {};
  return {false, std::move(members)};
}

}  // namespace playvane::engine
