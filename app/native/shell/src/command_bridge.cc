/*
 * Receives the page's script messages that carry a reply, turns each into a CommandCall whose
 * Reply sends a JSON envelope back through WebKit's message reply, and routes it. Routing goes one
 * of two ways: names holding a '|' pass check_shell_command and are answered here (queries, or
 * listen/unlisten registrations on the shared EventHub), while all other names need the program's
 * own page and then go to the dispatcher. The constructor registers the handler and connects its
 * signal with `this` as user data, so the bridge must stay alive until the destructor disconnects
 * it.
 */
#include "command_bridge.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "page_scheme.h"
#include "pending_reply.h"
#include "permissions.h"
#include "playvane/shell/gobject_ptr.h"

namespace playvane::shell {
namespace {

// Returns the property as JSON text, or `fallback` when it is missing, undefined, or cannot be
// turned into JSON; for example, a message without "args" yields "{}".
std::string property_json(JSCValue* object, const char* name, const char* fallback) {
  GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
  if (!value || jsc_value_is_undefined(value.get())) return fallback;
  GPtr<char, g_free> json(jsc_value_to_json(value.get(), 0));
  return json ? json.get() : fallback;
}

// The page's answer: one JSON envelope value, built in the message's own script context.
Reply reply_to_page(std::string command, JSCValue* message, WebKitScriptMessageReply* reply) {
  auto pending = std::make_unique<detail::PendingReply>();
  pending->command = std::move(command);
  // Shared owners: the sender is a std::function, which must be copyable.
  std::shared_ptr<JSCContext> context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))), g_object_unref);
  std::shared_ptr<WebKitScriptMessageReply> held(webkit_script_message_reply_ref(reply),
                                                 webkit_script_message_reply_unref);
  // The envelope is parsed as JSON in the page's own context, so the value handed back is a script
  // value, not a string holding JSON.
  pending->send = [context, reply = held](const std::string& envelope) {
    GObjectPtr<JSCValue> value(jsc_value_new_from_json(context.get(), envelope.c_str()));
    webkit_script_message_reply_return_value(reply.get(), value.get());
  };
  return Reply(std::move(pending));
}

// For example: "invalid args for command `event|listen`: `event` must be a non-empty string".
std::string invalid_args(const std::string& command, const std::string& why) {
  return "invalid args for command `" + command + "`: " + why;
}

}  // namespace

CommandBridge::CommandBridge(WebKitWebView* view, ShellFacts facts, Dispatcher dispatcher,
                             std::shared_ptr<EventHub> events)
    : view_(view), facts_(std::move(facts)), dispatcher_(std::move(dispatcher)),
      events_(std::move(events)) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
  // The handler is registered in the default script world (null world name); the detailed signal
  // connected next delivers only messages sent to this handler's name.
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandlerName, nullptr);
  handler_id_ = g_signal_connect(
      manager, (std::string("script-message-with-reply-received::") + kBridgeHandlerName).c_str(),
      G_CALLBACK(&CommandBridge::message_received), this);
}

// Returns TRUE on both paths: either the reply is answered at once, or it is held by the Reply and
// answered later.
gboolean CommandBridge::message_received(WebKitUserContentManager*, JSCValue* message,
                                         WebKitScriptMessageReply* reply, gpointer self) {
  auto& bridge = *static_cast<CommandBridge*>(self);
  std::string name;
  if (jsc_value_is_object(message)) {
    GObjectPtr<JSCValue> cmd(jsc_value_object_get_property(message, "cmd"));
    if (cmd && jsc_value_is_string(cmd.get())) {
      GPtr<char, g_free> text(jsc_value_to_string(cmd.get()));
      name = text.get();
    }
  }
  // A missing, non-string or empty "cmd" is answered through WebKit directly, because no Reply is
  // built without a name.
  if (name.empty()) {
    webkit_script_message_reply_return_error_message(reply, "a command call needs a command name");
    return TRUE;
  }
  // Whether the call counts as the program's own is decided from the view's URI at the moment the
  // message arrives; a null URI counts as foreign.
  const char* uri = webkit_web_view_get_uri(bridge.view_);
  CommandCall call{name, property_json(message, "args", "{}"), reply_to_page(name, message, reply)};
  bridge.route(std::move(call), uri != nullptr && is_own_content(uri));
  return TRUE;
}

CommandBridge::~CommandBridge() {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
  // The signal is disconnected before the handler is unregistered, so no message can reach a
  // bridge that is being destroyed.
  g_signal_handler_disconnect(manager, handler_id_);
  webkit_user_content_manager_unregister_script_message_handler(manager, kBridgeHandlerName);
}

void CommandBridge::route(CommandCall call, bool own_content) {
  if (is_shell_command(call.name)) {
    if (auto refused = check_shell_command(call.name, facts_.window_label, own_content)) {
      std::move(call.reply).err(*refused);
      return;
    }
    shell_command(call);
    return;
  }
  // Only the program's own page reaches the program's commands.
  if (!own_content) {
    std::move(call.reply).err("Command " + call.name + " not allowed by ACL");
    return;
  }
  // A missing dispatcher counts as not found. The pending() check covers a dispatcher that moved
  // the reply out yet returned false, which would otherwise answer twice.
  if (dispatcher_ && dispatcher_(call)) return;
  if (call.reply.pending()) std::move(call.reply).err("Command " + call.name + " not found");
}

void CommandBridge::shell_command(CommandCall& call) {
  const std::string& name = call.name;
  if (name == "event|listen" || name == "event|unlisten") {
    event_command(call, name == "event|listen");
  } else if (name == "app|name") {
    // Values are JSON-encoded, so an app name such as Playvane is answered as the quoted JSON
    // string "Playvane".
    std::move(call.reply).ok(nlohmann::json(facts_.app_name).dump());
  } else if (name == "app|version") {
    std::move(call.reply).ok(nlohmann::json(facts_.version).dump());
  } else if (name == "window|title") {
    const char* title = gtk_window_get_title(facts_.window);
    std::move(call.reply).ok(nlohmann::json(title != nullptr ? title : "").dump());
  } else if (name == "window|inner_size") {
    GtkAllocation size;
    // The size is the web view's allocation, not the window's, so the window's borders are left
    // out: {"width":800,"height":600}.
    gtk_widget_get_allocation(GTK_WIDGET(view_), &size);
    std::move(call.reply).ok(nlohmann::json{{"width", size.width}, {"height", size.height}}.dump());
  } else {
    // Granted, but not provided by this shell.
    std::move(call.reply).err("Command " + name + " not found");
  }
}

void CommandBridge::event_command(CommandCall& call, bool listen) {
  // Parsing does not throw: bad JSON gives a discarded value, and that value fails the is_object
  // test below.
  const auto args = nlohmann::json::parse(call.args_json, nullptr, false);
  const char* handler_key = listen ? "handler" : "eventId";
  if (!args.is_object() || !args.contains("event") || !args["event"].is_string() ||
      args["event"].get_ref<const std::string&>().empty()) {
    std::move(call.reply).err(invalid_args(call.name, "`event` must be a non-empty string"));
    return;
  }
  // Listen expects "handler" and unlisten expects "eventId", each an unsigned integer; a negative
  // or fractional number is refused.
  if (!args.contains(handler_key) || !args[handler_key].is_number_unsigned()) {
    std::move(call.reply).err(invalid_args(call.name, std::string("`") + handler_key + "` must be a handler number"));
    return;
  }
  const auto& event = args["event"].get_ref<const std::string&>();
  const auto handler = args[handler_key].get<std::uint64_t>();
  if (listen) {
    events_->listen(event, handler);
    // Listen answers the handler number as JSON, so handler 7 gives "7". Listening twice with the
    // same number changes nothing.
    std::move(call.reply).ok(std::to_string(handler));
  } else {
    events_->unlisten(event, handler);
    std::move(call.reply).ok("null");
  }
}

}  // namespace playvane::shell
