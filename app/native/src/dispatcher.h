// The one door from the page to the native side: `invoke_handler` matches a command name against
// the table of the program's thirty commands (commands.cc; their reference list is COMMANDS.md
// beside it), fetches the registered Engine, and runs the command's body at once (sync) or as a
// task (async). Each matched call is answered exactly once: a JSON value, or one text for the user.
//
// Threading: invoke_handler runs on the GTK main thread, one call at a time, as do synchronous
// bodies. Asynchronous bodies run as tasks of the engine's runtime (a thread of their own when no
// Engine is registered); their answer may come from any thread. The frame takes no engine lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command_args.h"
#include "launcher_state.h"
#include "playvane/core/result.h"
#include "playvane/engine/app_handle.h"
#include "playvane/engine/engine.h"

namespace playvane::app {

// A command's answer: the JSON text of its value ("null" for none), or one text for the user.
using Answer = Result<std::string, std::string>;
using AnswerFn = std::function<void(Answer)>;

// What the commands need from the desktop besides the Engine.
struct DesktopServices {
  // The application handle (URL opener, restart).
  engine::AppHandle* app = nullptr;
  // Shows the desktop's folder chooser and waits for the user (never called on the main thread):
  // the chosen folder, or none.
  std::function<std::optional<std::filesystem::path>()> pick_folder;
};

// One running command: its name, the Engine (null for commands that use none), its arguments and
// the desktop services.
struct CommandContext {
  std::string_view name;
  std::shared_ptr<engine::Engine> launcher;
  ArgReader args;
  const DesktopServices& desktop;
  // For a command that takes a turn (CommandSpec::turn_keys): ends it before the body returns,
  // once what needed the turn is judged. Empty otherwise.
  std::function<void()> end_turn = {};
};

enum class CommandMode { Sync, Async };

// The libraries a command names, as keys of its turn (command_turns.h), read when it is sent.
using TurnKeysFn = std::vector<std::string> (*)(const engine::Engine& engine, const CommandArgs& args);

struct CommandSpec {
  std::string_view name;
  bool uses_state;
  CommandMode mode;
  Answer (*body)(CommandContext& command);
  // For a command that names a library: it runs in its turn among those naming the same library.
  TurnKeysFn turn_keys = nullptr;
};

// The table of every command, in the order of COMMANDS.md.
const std::vector<CommandSpec>& command_table();
// The command of exactly this name (bytewise, case-sensitive), or null.
const CommandSpec* find_command(std::string_view name);

// "state not managed for field `launcher` on command `{}`. You must call `.manage()` before using
// this command"
std::string state_missing_text(std::string_view command);

class CommandDispatcher {
 public:
  CommandDispatcher(const LauncherState& state, DesktopServices desktop)
      : state_(state), desktop_(std::move(desktop)) {}

  // False when `name` is no command of the program (the call stays the caller's, which answers
  // "Command {} not found"); else true, and `answer` is called exactly once, now (sync) or from
  // the command's task (async).
  bool invoke_handler(std::string_view name, CommandArgs args, AnswerFn answer);

 private:
  void run(const CommandSpec& spec, const std::shared_ptr<engine::Engine>& engine, const CommandArgs& args,
           const AnswerFn& answer) const;

  const LauncherState& state_;
  const DesktopServices desktop_;
};

// JSON helpers for the bodies.
std::string json_null();
std::string json_string(std::string_view text);
std::string json_strings(const std::vector<std::string>& texts);
// A body's Status<std::string> as an answer: null on success.
Answer null_or(Status<std::string> status);

}  // namespace playvane::app
