/*
 * Checks how a game's run record is written and read, how a process's start is read from /proc,
 * the boot id and play ids, which group numbers may be signalled, and how `read_game_group`
 * decides whose a live group is. The last test builds real process groups with `GroupProcess`,
 * lets their leaders exit unreaped, and feeds records naming them to `read_game_group`, comparing
 * the owner and relisted members it reports with what each case expects.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "jobs_fixture.h"
#include "playvane/engine/running_game.h"
#include "proc_files.h"

namespace playvane::engine {
namespace {

using test::GroupProcess;

TEST(RunRecordJson, ExactBytes) {
  // Pretty-printed with two-space indents, each member a [pid, start] array; the optional fields
  // appear only when set, in the order session, boot_id, play_id, user, pid_namespace.
  EXPECT_EQ(run_record_json(RunRecord{4242, {{4242, 1700000000}, {4250, 7}}}),
            "{\n  \"group\": 4242,\n  \"members\": [\n    [\n      4242,\n      1700000000\n    ],\n"
            "    [\n      4250,\n      7\n    ]\n  ]\n}");
  // No members writes an empty array on one line.
  EXPECT_EQ(run_record_json(RunRecord{0, {}}), "{\n  \"group\": 0,\n  \"members\": []\n}");
  EXPECT_EQ(run_record_json(RunRecord{9, {}, 3}), "{\n  \"group\": 9,\n  \"members\": [],\n  \"session\": 3\n}");
  EXPECT_EQ(run_record_json(RunRecord{9, {{9, 12}}, 3, "0f-boot", "7a"}),
            "{\n  \"group\": 9,\n  \"members\": [\n    [\n      9,\n      12\n    ]\n  ],\n  \"session\": 3,\n"
            "  \"boot_id\": \"0f-boot\",\n  \"play_id\": \"7a\"\n}");
  EXPECT_EQ(run_record_json(RunRecord{9, {}, 3, "b", "7a", 1000, PidNamespace{4, 4026531836}}),
            "{\n  \"group\": 9,\n  \"members\": [],\n  \"session\": 3,\n  \"boot_id\": \"b\",\n"
            "  \"play_id\": \"7a\",\n  \"user\": 1000,\n  \"pid_namespace\": [\n    4,\n    4026531836\n  ]\n}");
}

TEST(RunRecordJson, ReadingRules) {
  // An unknown field is skipped and a missing group reads as 0.
  auto r = parse_run_record("{\"members\":[[5,6]],\"extra\":1}");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (RunRecord{0, {{5, 6}}}));
  // The array form is positional: group, members, then an optional session.
  EXPECT_EQ(*parse_run_record("[7,[[7,8]]]"), (RunRecord{7, {{7, 8}}}));
  // Records of launchers that wrote no session read as before; the session reads where written.
  EXPECT_EQ(*parse_run_record("{\"group\":7,\"members\":[[7,8]]}"), (RunRecord{7, {{7, 8}}, std::nullopt}));
  EXPECT_EQ(*parse_run_record("{\"group\":7,\"members\":[[7,8]],\"session\":5}"), (RunRecord{7, {{7, 8}}, 5}));
  EXPECT_EQ(*parse_run_record("[7,[[7,8]],5]"), (RunRecord{7, {{7, 8}}, 5}));
  // A record with a boot id holds start ticks and the play's id.
  EXPECT_EQ(*parse_run_record("{\"group\":7,\"members\":[[7,8]],\"session\":5,\"boot_id\":\"b\",\"play_id\":\"p\"}"),
            (RunRecord{7, {{7, 8}}, 5, "b", "p"}));
  // A play_id that is not a string fails the whole record.
  EXPECT_FALSE(parse_run_record("{\"members\":[],\"play_id\":7}"));
  // The user and the pid namespace that wrote it.
  EXPECT_EQ(*parse_run_record("{\"group\":7,\"members\":[[7,8]],\"user\":0,\"pid_namespace\":[4,99]}"),
            (RunRecord{7, {{7, 8}}, std::nullopt, std::nullopt, std::nullopt, 0, PidNamespace{4, 99}}));
  // A pid_namespace needs both of its numbers.
  EXPECT_FALSE(parse_run_record("{\"members\":[],\"pid_namespace\":[4]}"));
  EXPECT_EQ(parse_run_record("{\"group\":1}").error().message, "missing field `members`");
  // A repeated key fails rather than one copy winning.
  EXPECT_FALSE(parse_run_record("{\"group\":1,\"group\":2,\"members\":[]}"));
  // Each member is exactly a pid and a start: three numbers or one both fail.
  EXPECT_FALSE(parse_run_record("{\"members\":[[1,2,3]]}"));
  EXPECT_FALSE(parse_run_record("{\"members\":[[1]]}"));
  // The group is unsigned, so -1 fails.
  EXPECT_FALSE(parse_run_record("{\"group\":-1,\"members\":[]}"));
  // Anything after the closing brace fails.
  EXPECT_FALSE(parse_run_record("{\"members\":[]} x"));
  // A record that is not an object or array gets an error naming the type.
  EXPECT_NE(parse_run_record("5").error().message.find("struct RunRecord"), std::string::npos);
}

TEST(ProcessStart, TicksSinceBootAndSecondsOfEarlierRecords) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto ticks = process_start_ticks(self);
  const auto seconds = process_start_time(self);
  ASSERT_TRUE(ticks);
  ASSERT_TRUE(seconds);
  EXPECT_EQ(process_start_ticks(self), ticks);
  // Seconds are boot time plus ticks divided by the clock's ticks per second, integer division: at
  // 100 ticks a second, 12345 ticks after a boot at B read as B + 123.
  EXPECT_EQ(*seconds, boot_time().value() + *ticks / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)));
  const auto now = static_cast<std::uint64_t>(::time(nullptr));
  // One second of slack for the boundary; the lower bound only asks for a start within the last
  // year.
  EXPECT_LE(*seconds, now + 1);
  EXPECT_GT(*seconds, now - 24 * 3600 * 365);
  // Neither pid 0 nor a pid this high has a /proc entry, so both readings are empty.
  for (const std::uint32_t missing : {0u, 0x7ffffff0u}) {
    EXPECT_FALSE(process_start_ticks(missing));
    EXPECT_FALSE(process_start_time(missing));
  }
}

TEST(PlayId, ABootIdAndNewPlayIds) {
  const auto boot = current_boot_id();
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->size(), 36u);  // a UUID, without the line break
  EXPECT_EQ(current_boot_id(), boot);
  // Each call gives a new id of 32 lowercase hex digits.
  const std::string a = new_play_id(), b = new_play_id();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(SignallableGroup, RefusesGroupsThatReachOtherProcesses) {
  // 0 and 1 are refused, as are -1 and 0x80000000, both negative when read as a signed group.
  EXPECT_FALSE(signallable_group(0));
  EXPECT_FALSE(signallable_group(1));
  EXPECT_FALSE(signallable_group(0xffffffffu));  // -1 as a signed group
  EXPECT_FALSE(signallable_group(0x80000000u));
  EXPECT_FALSE(group_alive(1));
  GroupProcess sleeper("exec sleep 600");
  ASSERT_GT(sleeper.pid(), 0);
  EXPECT_TRUE(signallable_group(static_cast<std::uint32_t>(sleeper.pid())));
  EXPECT_TRUE(group_alive(static_cast<std::uint32_t>(sleeper.pid())));
  const auto group = static_cast<std::uint32_t>(sleeper.pid());
  // Once the sleeper is stopped, the null-signal check finds nothing.
  sleeper.stop();
  EXPECT_FALSE(group_alive(group));
}

// The leader's start ticks, with what /proc shows of it; the test fails without it.
RunMember member_of(std::uint32_t pid) { return {pid, process_start_ticks(pid).value_or(0)}; }

// Whose a group is, for records as a launcher writes them now (boot id, start ticks, the play id
// in the game's environment) and as earlier launchers wrote them (seconds, no play id, the
// session rule). Three groups: a launch script that exited unreaped and left a process without
// the mark, the same with the mark, and a process whose main thread exited while another runs.
TEST(GameGroup, RecordedProcessesAndTheMarkTellTheGamesGroup) {
  const auto boot = current_boot_id().value();
  const auto session = static_cast<std::uint32_t>(::getsid(0));
  const auto self = static_cast<std::uint32_t>(::getpid());
  // Exited, not reaped: a zombie until the watcher reaps it.
  const auto exited_unreaped = [](const GroupProcess& p) {
    // WNOWAIT leaves the leader waitable: it stays a zombie, so its pid, the group's number,
    // cannot be given out again during the test.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(p.pid()), &info, WEXITED | WNOWAIT) == 0;
  };
  // Polls until the group lists exactly one live process other than the leader, then returns its
  // pid and start ticks.
  const auto only_other_process = [](std::uint32_t group) {
    std::optional<RunMember> found;
    EXPECT_TRUE(test::wait_until([&] {
      const auto listing = list_group_processes(group);
      if (!listing || listing->live.size() != 1 || listing->live.front().pid == group) return false;
      found = RunMember{listing->live.front().pid, listing->live.front().stat.start_ticks};
      return true;
    }));
    return found.value_or(RunMember{});
  };

  GroupProcess plain("sleep 600 & exit 0");
  // The exported play id is inherited by the backgrounded child, which is the mark the cases look
  // for.
  GroupProcess marked(std::string("export ") + std::string(kPlayIdVariable) + "=f00d; sleep 600 & exit 0");
  GroupProcess threaded(std::string("export ") + std::string(kPlayIdVariable) + "=beef; " +
                        PLAYVANE_MAIN_THREAD_EXITS + " & exit 0");
  for (const auto* p : {&plain, &marked, &threaded}) ASSERT_GT(p->pid(), 0);
  const auto g = static_cast<std::uint32_t>(plain.pid());
  const auto m = static_cast<std::uint32_t>(marked.pid());
  const auto t = static_cast<std::uint32_t>(threaded.pid());
  // Read while the leaders still run, so their recorded starts match.
  const RunMember g_leader = member_of(g), m_leader = member_of(m), t_leader = member_of(t);
  // In seconds since the epoch, for the record an earlier launcher would write.
  const auto g_seconds = process_start_time(g).value();
  for (const auto* p : {&plain, &marked, &threaded}) ASSERT_TRUE(exited_unreaped(*p));
  const RunMember g_left = only_other_process(g), m_left = only_other_process(m), t_left = only_other_process(t);
  // The threaded process shows as a zombie only once its main thread has exited while another
  // thread keeps it running.
  ASSERT_TRUE(test::wait_until([&] {
    const auto stat = read_proc_stat(t_left.pid);
    return stat && stat->state == 'Z';
  })) << "the main thread did not exit";

  // A record as a launcher writes it now: boot id, play id and `kMachineStartClock`, so starts are
  // read as ticks rather than seconds.
  const auto now = [&](std::uint32_t group, std::vector<RunMember> members, const char* play_id) {
    RunRecord record{group, std::move(members), session, boot, play_id};
    record.start_clock = std::string(kMachineStartClock);
    return record;
  };
  // No boot id or play id, only the session: judged by the session rule.
  const RunRecord earlier{g, {{g, g_seconds}}, session};
  struct Case {
    const char* what;
    RunRecord record;
    GroupOwner owner;
    std::optional<std::vector<RunMember>> relisted;
  };
  // `relisted` is the members found alive, leader first; a start off by one tick, a live process
  // outside the group, another play's mark or no members all make the group another's.
  const std::vector<Case> cases = {
      {"a recorded process lives", now(g, {g_leader, g_left}, "aa"), GroupOwner::Game,
       std::vector<RunMember>{g_leader, g_left}},
      {"the process left carries no mark", now(g, {g_leader}, "aa"), GroupOwner::Another, std::nullopt},
      {"a recorded pid with another start", now(g, {g_leader, {g_left.pid, g_left.start + 1}}, "aa"),
       GroupOwner::Another, std::nullopt},
      {"a recorded process outside the group", now(g, {g_leader, member_of(self)}, "aa"), GroupOwner::Another,
       std::nullopt},
      {"the process left carries the mark", now(m, {m_leader}, "f00d"), GroupOwner::Game,
       std::vector<RunMember>{m_leader, m_left}},
      {"the process left carries another play's mark", now(m, {m_leader}, "f00e"), GroupOwner::Another,
       std::nullopt},
      {"a main thread exited, the process recorded", now(t, {t_leader, t_left}, "aa"), GroupOwner::Game,
       std::vector<RunMember>{t_leader, t_left}},
      {"a main thread exited, the process marked", now(t, {t_leader}, "beef"), GroupOwner::Game,
       std::vector<RunMember>{t_leader, t_left}},
      {"an earlier launcher's record: the session rule", earlier, GroupOwner::Game,
       std::vector<RunMember>{{g, g_seconds}, {g_left.pid, process_start_time(g_left.pid).value()}}},
      {"an earlier launcher's record of another session", RunRecord{g, {{g, g_seconds}}, session + 1},
       GroupOwner::Another, std::nullopt},
      {"no members", now(g, {}, "aa"), GroupOwner::Another, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case is judged on its record alone, so the order of the cases does not matter.
    const auto reading = read_game_group(c.record);
    EXPECT_EQ(reading.owner, c.owner) << c.what;
    EXPECT_EQ(reading.relisted, c.relisted) << c.what;
  }
}

}  // namespace
}  // namespace playvane::engine
