// The setup step and the window-focus rule.
#include <gtest/gtest.h>

#include "command_fixture.h"
#include "setup.h"

namespace playvane::app::test {
namespace {

TEST(FocusRule, AsksForARefreshOnlyWhenGainingTheFocusOnStaleData) {
  const struct {
    bool focused;
    std::optional<std::uint64_t> last;
    std::optional<std::uint64_t> now;
    bool expected;
  } cases[] = {
      {true, std::nullopt, 1000, true},          // no refresh has finished yet
      {true, 1'000'000, 1'015'000, false},        // exactly 15,000 ms
      {true, 1'000'000, 1'015'001, true},         // 15,001 ms
      {false, std::nullopt, 1000, false},         // losing the focus never asks
      {false, 0, 10'000'000, false},
      {true, 2'000'000, 1'000'000, false},        // a clock set back: age 0
      {true, 1'000'000, std::nullopt, false},     // an unreadable clock counts as fresh
  };
  for (const auto& c : cases) {
    EXPECT_EQ(focus_requests_refresh(c.focused, c.last, c.now), c.expected)
        << c.focused << " " << c.last.value_or(0) << " " << c.now.value_or(0);
  }
}

class SetupTest : public CommandTest {};

TEST_F(SetupTest, FocusEventsSetFocusedAndWakeTheRefreshLoopOnce) {
  auto engine = start();
  on_window_event(state, shell::WindowEvent{shell::WindowEvent::Kind::kFocusChanged, false});
  EXPECT_FALSE(engine->focused.load());
  EXPECT_FALSE(engine->refresh_requested.wait_for(std::chrono::milliseconds(0)));
  on_window_event(state, shell::WindowEvent{shell::WindowEvent::Kind::kFocusChanged, true});
  on_window_event(state, shell::WindowEvent{shell::WindowEvent::Kind::kFocusChanged, true});
  EXPECT_TRUE(engine->focused.load());
  EXPECT_TRUE(engine->refresh_requested.wait_for(std::chrono::milliseconds(0)));
  EXPECT_FALSE(engine->refresh_requested.wait_for(std::chrono::milliseconds(0)));  // one stored wake-up
}

TEST_F(SetupTest, AFailedEngineRegistersNothing) {
  app->fail_data_dir("no home folder");
  const auto made = setup_engine(state, *app, quiet_options());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "no home folder");
  EXPECT_EQ(state.get(), nullptr);
  // Without an engine a focus change does nothing.
  on_window_event(state, shell::WindowEvent{shell::WindowEvent::Kind::kFocusChanged, true});
}

}  // namespace
}  // namespace playvane::app::test
