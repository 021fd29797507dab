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
}

TEST(RunRecordJson, ReadingRules) {
  auto r = parse_run_record("{\"members\":[[5,6]],\"extra\":1}");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (RunRecord{0, {{5, 6}}}));
  EXPECT_EQ(*parse_run_record("[7,[[7,8]]]"), (RunRecord{7, {{7, 8}}}));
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

}  // namespace
}  // namespace playvane::engine
