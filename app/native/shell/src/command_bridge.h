// The command bridge: the page's calls arrive as script messages with a reply
// (window.webkit.messageHandlers.playvane.postMessage({cmd, args}) resolves with the answer
// envelope), pass the permission check, and go to the shell's own commands or the dispatcher.
//
// Threading: main thread. Answers may come from any thread (see Reply).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "events.h"
#include "playvane/shell/command_call.h"

namespace playvane::shell {

inline constexpr char kBridgeHandlerName[] = "playvane";

// What the shell's own query commands answer (app|name, app|version, window|title,
// window|inner_size).
struct ShellFacts {
  std::string app_name;
  std::string version;
  std::string window_label;
  GtkWindow* window = nullptr;  // not owned
};

class CommandBridge {
 public:
  CommandBridge(WebKitWebView* view, ShellFacts facts, Dispatcher dispatcher, std::shared_ptr<EventHub> events);
  ~CommandBridge();
  CommandBridge(const CommandBridge&) = delete;
  CommandBridge& operator=(const CommandBridge&) = delete;

  // Routes one call (already read from the page's message) and answers it through `call.reply`.
  void route(CommandCall call, bool own_content);

 private:
  static gboolean message_received(WebKitUserContentManager* manager, JSCValue* message,
                                   WebKitScriptMessageReply* reply, gpointer self);
  void shell_command(CommandCall& call);
  void event_command(CommandCall& call, bool listen);

  WebKitWebView* view_;
  ShellFacts facts_;
  Dispatcher dispatcher_;
  std::shared_ptr<EventHub> events_;
  gulong handler_id_ = 0;
};

}  // namespace playvane::shell
