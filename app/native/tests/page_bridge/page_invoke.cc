/*
 * Answers page calls as JSON envelopes. Names containing '|' are shell commands answered locally;
 * the rest go to the dispatcher, whose callback fulfils a shared promise that envelope() waits on.
 */
#include "page_invoke.h"

#include <nlohmann/json.hpp>

#include <future>
#include <memory>

namespace playvane::page_bridge {
namespace {

std::string ok_envelope(const std::string& json) { return "{\"ok\":" + json + "}"; }
std::string err_envelope(const std::string& text) { return nlohmann::json{{"err", text}}.dump(); }

}  // namespace

std::string PageInvoke::shell_command(const std::string& name) const {
  if (name == "app|name") return ok_envelope(nlohmann::json(app_name_).dump());
  if (name == "app|version") return ok_envelope(nlohmann::json(version_).dump());
  return err_envelope("Command " + name + " not found");
}

std::string PageInvoke::envelope(const std::string& name, std::string_view args_json, std::chrono::seconds deadline) {
  // This check comes first, so "app|name" never reaches find_command.
  if (name.find('|') != std::string::npos) return shell_command(name);
  if (app::find_command(name) == nullptr) return err_envelope("Command " + name + " not found");

  // Shared with the callback, so the promise stays alive if the answer comes after the deadline
  // has passed.
  auto answered = std::make_shared<std::promise<app::Answer>>();
  auto future = answered->get_future();
  {
    // Only the handoff to the dispatcher is serialised; the lock is released before the wait.
    std::lock_guard lock(main_thread_);
    dispatcher_.invoke_handler(name, app::CommandArgs::from_json(args_json),
                               [answered](app::Answer answer) { answered->set_value(std::move(answer)); });
  }
  if (future.wait_for(deadline) != std::future_status::ready) {
    return err_envelope("Command " + name + " ended without an answer");
  }
  app::Answer answer = future.get();
  if (!answer) return err_envelope(answer.error());
  // The answer is spliced in unescaped, so text that is not JSON becomes an error rather than a
  // broken envelope.
  if (!nlohmann::json::accept(answer.value())) return err_envelope("Command " + name + " answered with invalid JSON");
  return ok_envelope(answer.value());
}

}  // namespace playvane::page_bridge
