// The shell's side of a Reply: how one answer reaches the page.
#pragma once

#include <functional>
#include <string>

namespace playvane::shell::detail {

struct PendingReply {
  std::string command;
  // Sends the answer envelope ({"ok": value} or {"err": text}, JSON text) to the page. Runs on
  // the main thread, once; the PendingReply is destroyed there too, as it holds WebKit objects.
  std::function<void(const std::string& envelope)> send;
};

}  // namespace playvane::shell::detail
