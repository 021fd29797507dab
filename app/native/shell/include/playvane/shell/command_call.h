// A page's call of one of the program's own commands, as the shell hands it to the dispatcher.
//
// The page sends {cmd, args} through the bridge (page/bridge.js); commands whose name holds a '|'
// ("event|listen") are the shell's own and never reach the dispatcher. Every other call goes to
// the dispatcher on the main thread, one at a time. The dispatcher either takes the call (moves
// `reply` out and answers it exactly once, now or later, from any thread) and returns true, or
// leaves it untouched and returns false; the shell then answers "Command {} not found".
//
// On the page, an answer ok(json) resolves the call's promise with that JSON value; err(text)
// rejects it with the bare text.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace playvane::shell {

namespace detail {
struct PendingReply;
}

// The one answer to a call. Move-only; answering consumes it.
//
// Threading: ok() and err() may be called from any thread; the answer is handed to the main
// thread, which sends it to the page, and the call returns without waiting. A Reply dropped
// without an answer answers the error "Command {} ended without an answer", so the page's
// promise never hangs.
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::unique_ptr<detail::PendingReply> pending);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  ~Reply();

  // Success with `json`, a JSON text ("null" for none).
  void ok(std::string json) &&;
  // Failure with a text for the user.
  void err(std::string text) &&;
  // Whether this reply still has to be answered.
  bool pending() const { return pending_ != nullptr; }

 private:
  std::unique_ptr<detail::PendingReply> pending_;
};

struct CommandCall {
  std::string name;
  // The call's arguments as JSON text: normally an object of named arguments ("{}" for none).
  std::string args_json;
  Reply reply;
};

// Returns whether the call is one of the dispatcher's commands (see above).
using Dispatcher = std::function<bool(CommandCall& call)>;

}  // namespace playvane::shell
