#include <sys/wait.h>
#include <unistd.h>

#include "jobs_fixture.h"
#include "playvane/engine/running_game.h"

namespace playvane::engine {
namespace {

using test::GroupProcess;

TEST(RunRecordJson, ExactBytes) {
  EXPECT_EQ(run_record_json(RunRecord{4242, {{4242, 1700000000}, {4250, 7}}}),
            "{\n  \"group\": 4242,\n  \"members\": [\n    [\n      4242,\n      1700000000\n    ],\n"
            "    [\n      4250,\n      7\n    ]\n  ]\n}");
  EXPECT_EQ(run_record_json(RunRecord{0, {}}), "{\n  \"group\": 0,\n  \"members\": []\n}");
  EXPECT_EQ(run_record_json(RunRecord{9, {}, 3}), "{\n  \"group\": 9,\n  \"members\": [],\n  \"session\": 3\n}");
}

TEST(RunRecordJson, ReadingRules) {
  auto r = parse_run_record("{\"members\":[[5,6]],\"extra\":1}");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (RunRecord{0, {{5, 6}}}));
  EXPECT_EQ(*parse_run_record("[7,[[7,8]]]"), (RunRecord{7, {{7, 8}}}));
  // Records of launchers that wrote no session read as before; the session reads where written.
  EXPECT_EQ(*parse_run_record("{\"group\":7,\"members\":[[7,8]]}"), (RunRecord{7, {{7, 8}}, std::nullopt}));
  EXPECT_EQ(*parse_run_record("{\"group\":7,\"members\":[[7,8]],\"session\":5}"), (RunRecord{7, {{7, 8}}, 5}));
  EXPECT_EQ(*parse_run_record("[7,[[7,8]],5]"), (RunRecord{7, {{7, 8}}, 5}));
  EXPECT_EQ(parse_run_record("{\"group\":1}").error().message, "missing field `members`");
  EXPECT_FALSE(parse_run_record("{\"group\":1,\"group\":2,\"members\":[]}"));
  EXPECT_FALSE(parse_run_record("{\"members\":[[1,2,3]]}"));
  EXPECT_FALSE(parse_run_record("{\"members\":[[1]]}"));
  EXPECT_FALSE(parse_run_record("{\"group\":-1,\"members\":[]}"));
  EXPECT_FALSE(parse_run_record("{\"members\":[]} x"));
  EXPECT_NE(parse_run_record("5").error().message.find("struct RunRecord"), std::string::npos);
}

TEST(ProcessStartTime, LiveAndMissingProcesses) {
  const auto self = process_start_time(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(process_start_time(static_cast<std::uint32_t>(::getpid())), self);
  const auto now = static_cast<std::uint64_t>(::time(nullptr));
  EXPECT_LE(*self, now + 1);
  EXPECT_GT(*self, now - 24 * 3600 * 365);
  EXPECT_FALSE(process_start_time(0));
  EXPECT_FALSE(process_start_time(0x7ffffff0u));
}

TEST(SignallableGroup, RefusesGroupsThatReachOtherProcesses) {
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
  sleeper.stop();
  EXPECT_FALSE(group_alive(group));
}

// A launch script that started the game and exited, not reaped yet (a zombie until the watcher
// reaps it): only the process it left counts as the group's, and only with its own start time.
TEST(GroupMembers, AnExitedLeaderIsNotAliveAndTheGroupListsTheProcessItLeft) {
  GroupProcess script("sleep 600 & exit 0");
  ASSERT_GT(script.pid(), 0);
  const auto group = static_cast<std::uint32_t>(script.pid());
  const RunMember leader{group, process_start_time(group).value()};
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(script.pid()), &info, WEXITED | WNOWAIT), 0);  // exited, not reaped

  const auto listed = list_group_members(group);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const RunMember sleeper = listed->front();
  EXPECT_NE(sleeper.pid, group);
  const auto self = static_cast<std::uint32_t>(::getpid());
  struct Case {
    const char* what;
    RunMember member;
    std::uint32_t group;
    bool alive;
  };
  const std::vector<Case> cases = {
      {"the process left behind", sleeper, group, true},
      {"the exited leader", leader, group, false},
      {"another start time", {sleeper.pid, sleeper.start + 1}, group, false},
      {"no start time", {sleeper.pid, 0}, group, false},
      {"outside the group", {self, process_start_time(self).value()}, group, false},
      {"another group asked for", sleeper, self, false},
  };
  for (const auto& c : cases) EXPECT_EQ(run_member_alive(c.member, c.group), c.alive) << c.what;

  const auto relisted = read_game_group(RunRecord{group, {leader}});
  EXPECT_EQ(relisted.owner, GroupOwner::Game);
  EXPECT_EQ(relisted.relisted, (std::vector<RunMember>{leader, sleeper}));
  const auto recorded = read_game_group(RunRecord{group, {leader, sleeper}});
  EXPECT_EQ(recorded.owner, GroupOwner::Game);
  EXPECT_FALSE(recorded.relisted);  // one recorded member lives
}

}  // namespace
}  // namespace playvane::engine
