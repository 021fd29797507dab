/*
 * Turns a command name and its arguments into exactly one call of the answer function.
 * invoke_handler finds the command's spec in the table and hands it to run. Sync commands answer
 * at once on the caller's thread. Async commands that name libraries first take a turn, then wait
 * for it on a task, and run the body only once the turn comes. run_body checks the Engine, builds
 * the CommandContext and calls the body, which reads its own arguments.
 */
#include "dispatcher.h"

#include <thread>

#include "playvane/core/json.h"
#include "playvane/engine/drive_wait_shown.h"

namespace playvane::app {

std::string state_missing_text(std::string_view command) {
  return "state not managed for field `launcher` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

// Linear scan of the table; the first spec with this exact name wins.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : command_table()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

namespace {

// Steps 1 to 4 of a command: the state, the body (which reads its arguments first), the answer.
Answer run_body(const CommandSpec& spec, const std::shared_ptr<engine::Engine>& engine, const CommandArgs& args,
                const DesktopServices& desktop, std::function<void()> end_turn = {}) {
  // A state-using command with no registered Engine fails here, before any argument is read.
  if (spec.uses_state && !engine) return fail(state_missing_text(spec.name));
  // Commands that don't use state get a null launcher even when an Engine is registered.
  CommandContext command{spec.name, spec.uses_state ? engine : nullptr, ArgReader(spec.name, args), desktop,
                         std::move(end_turn)};
  return spec.body(command);
}

}  // namespace

bool CommandDispatcher::invoke_handler(std::string_view name, CommandArgs args, AnswerFn answer) {
  const CommandSpec* spec = find_command(name);
  // The answer is not called here; the caller answers for unknown names.
  if (spec == nullptr) return false;
  run(*spec, state_.get(), args, answer);
  return true;
}

void CommandDispatcher::run(const CommandSpec& spec, const std::shared_ptr<engine::Engine>& engine,
                            const CommandArgs& args, const AnswerFn& answer) const {
  if (spec.mode == CommandMode::Sync) {
    answer(run_body(spec, engine, args, desktop_));
    return;
  }
  // Only commands with turn_keys, and only when an Engine is registered, take a turn.
  if (engine && spec.turn_keys != nullptr) {
    // The place in line is taken now, on the window's thread, in the order the page sent it.
    auto turn = engine->command_turns.take(spec.turn_keys(*engine, args));
    // The Leave guard releases the turn on every way out of the task, including the cancelled
    // wait.
    const bool spawned = engine->runtime.spawn([&spec, engine, args, answer, desktop = desktop_, turn] {
      struct Leave {
        engine::CommandTurns& turns;
        const engine::CommandTurns::Ticket& turn;
        ~Leave() { turns.leave(turn); }
      } leave{engine->command_turns, turn};
      // Behind a command that waits for a drive, this one waits as long: shown, and the player's
      // Cancel ends it without running it.
      auto slug = ArgReader(spec.name, args).optional_text("slug");
      if (!engine::wait_for_turn_shown(*engine, turn, std::string(spec.name),
                                       slug ? std::move(slug).value() : std::nullopt, client::CancelFlag())) {
        answer(fail(std::string(engine::kCancelledText)));
        return;
      }
      answer(run_body(spec, engine, args, desktop, [engine, turn] { engine->command_turns.leave(turn); }));
    });
    // When the task could not be spawned, the turn is released here so that later commands on the
    // same libraries are not held behind it.
    if (!spawned) engine->command_turns.leave(turn);
    return;
  }
  auto task = [&spec, engine, args, answer, desktop = desktop_] { answer(run_body(spec, engine, args, desktop)); };
  if (engine) {
    engine->runtime.spawn(std::move(task));
  } else {
    // With no Engine there is no runtime, so the body runs on a detached thread of its own.
    std::thread(std::move(task)).detach();
  }
}

std::string json_null() { return "null"; }

std::string json_string(std::string_view text) {
  std::string out;
  json::write_escaped(out, text);
  return out;
}

std::string json_strings(const std::vector<std::string>& texts) {
  json::Writer w;
  w.begin_array();
  for (const auto& t : texts) w.string(t);
  w.end_array();
  return w.take();
}

Answer null_or(Status<std::string> status) {
  if (!status) return fail(std::move(status).error());
  return json_null();
}

}  // namespace playvane::app
