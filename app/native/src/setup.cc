/*
 * Connects the shell to the engine. setup_engine gives the Engine a shared_ptr to the shell-owned
 * handle whose deleter does nothing, builds the Engine and registers it with LauncherState.
 * on_window_event records each focus change on that Engine and wakes its refresh loop when the
 * last finished refresh is stale. shell_dispatcher turns each known shell command call into a
 * dispatcher call, and the answer goes back through the call's Reply.
 */
#include "setup.h"

#include <chrono>

namespace playvane::app {

Status<std::string> setup_engine(LauncherState& state, engine::AppHandle& app, engine::EngineOptions options) {
  // The shell owns the handle for the whole run; the engine only borrows it.
  std::shared_ptr<engine::AppHandle> borrowed(&app, [](engine::AppHandle*) {});
  auto made = engine::new_engine(std::move(borrowed), std::move(options));
  if (!made) return fail(std::move(made).error());
  state.manage(std::move(made).value());
  return {};
}

bool focus_requests_refresh(bool focused, std::optional<std::uint64_t> last_checked_ms,
                            std::optional<std::uint64_t> now_ms) {
  if (!focused) return false;
  if (!last_checked_ms) return true;
  if (!now_ms) return false;
  // Clamps at zero so a clock set behind the last check cannot wrap the unsigned subtraction. For
  // example, last 20000 and now 40000 give an age of 20000, which is above 15000, so a refresh is
  // asked for; now 10000 gives 0, so none is.
  const std::uint64_t age = *now_ms > *last_checked_ms ? *now_ms - *last_checked_ms : 0;
  return age > kStaleAfterMs;
}

namespace {

std::optional<std::uint64_t> wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A reading before the epoch gives no time at all, which focus_requests_refresh counts as fresh.
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

void on_window_event(const LauncherState& state, const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::kFocusChanged) return;
  auto engine = state.get();
  if (!engine) return;
  engine->focused.store(event.focused, std::memory_order_relaxed);
  const auto last = engine->read_state([](const engine::EngineState& s) { return s.last_checked_ms; });
  if (focus_requests_refresh(event.focused, last, wall_clock_ms())) engine->refresh_requested.notify();
}

shell::Dispatcher shell_dispatcher(CommandDispatcher& dispatcher) {
  return [&dispatcher](shell::CommandCall& call) {
    if (find_command(call.name) == nullptr) return false;
    // The Reply moves into a shared_ptr so the completion callback holds it without depending on
    // `call`.
    auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
    return dispatcher.invoke_handler(call.name, CommandArgs::from_json(call.args_json), [reply](Answer answer) {
      if (answer) std::move(*reply).ok(std::move(answer).value());
      else std::move(*reply).err(std::move(answer).error());
    });
  };
}

}  // namespace playvane::app
