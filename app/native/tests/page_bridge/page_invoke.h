// One page call, answered as the window's bridge answers it: the envelope {"ok": value} or
// {"err": text} that the page's invoke() receives (app/native/shell/page/bridge.js).
//
// The program's own commands go to the CommandDispatcher; of the shell's commands ("module|name")
// the application's name and version are answered here, the rest as "Command {} not found".
// Event registrations are the page's side (the node helper keeps them), so none are held here.
//
// Threading: envelope() may be called from any thread; calls into the dispatcher are made one at
// a time, as the window's main thread makes them. The wait for an asynchronous answer holds no lock.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "dispatcher.h"

namespace playvane::page_bridge {

class PageInvoke {
 public:
  PageInvoke(app::CommandDispatcher& dispatcher, std::string app_name, std::string version)
      : dispatcher_(dispatcher), app_name_(std::move(app_name)), version_(std::move(version)) {}

  // The envelope for `name` with `args_json` (the call's arguments, "{}" for none). A command that
  // does not answer within `deadline` gets the shell's text for a dropped answer.
  std::string envelope(const std::string& name, std::string_view args_json,
                       std::chrono::seconds deadline = std::chrono::seconds(120));

 private:
  std::string shell_command(const std::string& name) const;

  app::CommandDispatcher& dispatcher_;
  const std::string app_name_;
  const std::string version_;
  std::mutex main_thread_;
};

}  // namespace playvane::page_bridge
