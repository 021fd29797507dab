// The commands' fixture: a real engine (engine_fixture.h) registered as `launcher`, a dispatcher
// over it, and a call that waits for the one answer with a deadline.
#pragma once

#include <future>

#include "dispatcher.h"
#include "engine_fixture.h"
#include "launcher_state.h"

namespace playvane::app::test {

class CommandTest : public engine::test::EngineTest {
 protected:
  // Registers an engine (quiet unless told) and builds the dispatcher over it.
  std::shared_ptr<engine::Engine> start(engine::EngineOptions options = quiet_options()) {
    auto engine = make_engine(std::move(options));
    state.manage(engine);
    return engine;
  }

  CommandDispatcher& dispatcher() {
    if (!dispatcher_) dispatcher_.emplace(state, DesktopServices{app.get(), [this]() -> std::optional<std::filesystem::path> {
        return pick_folder ? pick_folder() : std::nullopt;
      }});
    return *dispatcher_;
  }

  // Sends one call and waits for its answer. A name that is not a command gives the shell's text.
  Answer call(std::string_view name, std::string_view args_json = "{}",
              std::chrono::seconds deadline = std::chrono::seconds(60)) {
    return call_with(name, CommandArgs::from_json(args_json), deadline);
  }
  Answer call_with(std::string_view name, CommandArgs args, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    auto answered = std::make_shared<std::promise<Answer>>();
    auto future = answered->get_future();
    if (!dispatcher().invoke_handler(name, std::move(args), [answered](Answer a) { answered->set_value(std::move(a)); })) {
      return fail("Command " + std::string(name) + " not found");
    }
    if (future.wait_for(deadline) != std::future_status::ready) return fail(std::string("(no answer in time)"));
    return future.get();
  }

  // The answer as "ok:<json>" or "err:<text>", for tables.
  std::string outcome(const Answer& answer) {
    return answer ? "ok:" + answer.value() : "err:" + answer.error();
  }

  LauncherState state;
  std::function<std::optional<std::filesystem::path>()> pick_folder;

 private:
  std::optional<CommandDispatcher> dispatcher_;
};

}  // namespace playvane::app::test
