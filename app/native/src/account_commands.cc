// sign_in, cancel_sign_in, open_url, sign_out and join_channel.
#include "commands.h"
#include "playvane/client/remote_client.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/refresh.h"
#include "playvane/engine/sign_in.h"
#include "playvane/engine/user_message.h"

namespace playvane::app {

// The refusal of open_url for anything but an absolute http or https address.
inline constexpr std::string_view kNotAWebAddressText = "Only web addresses (http or https) can be opened.";

Answer sign_in_command(CommandContext& command) {
  auto& engine = *command.launcher;
  {
    // A sign-in waits for the user: show its page again (the one call made under the state lock).
    std::lock_guard lock(engine.state_lock);
    if (engine.state.sign_in) return null_or(engine::open_in_browser(*engine.app, engine.state.sign_in->url));
  }
  client::CancelFlag cancel;
  {
    std::lock_guard lock(engine.sign_in_cancel_lock);
    engine.sign_in_cancel = cancel;
  }
  engine.runtime.spawn([e = command.launcher, cancel] { engine::run_sign_in_task(e, cancel); });
  return json_null();
}

Answer cancel_sign_in_command(CommandContext& command) {
  auto& engine = *command.launcher;
  {
    std::lock_guard lock(engine.sign_in_cancel_lock);
    if (engine.sign_in_cancel) engine.sign_in_cancel->cancel();
    engine.sign_in_cancel.reset();
  }
  engine.update_state([](engine::EngineState& s) { s.sign_in.reset(); });
  return json_null();
}

// The addresses come from the page and, through it, from the service (the sign-in page): only an
// absolute http or https address reaches the desktop's opener, never a file, a desktop entry or
// another scheme.
Answer open_url_command(CommandContext& command) {
  PLAYVANE_ARG(url, command.args.text("url"));
  if (!engine::is_web_address(url)) return fail(std::string(kNotAWebAddressText));
  return null_or(engine::open_in_browser(*command.launcher->app, url));
}

Answer sign_out_command(CommandContext& command) {
  auto& engine = *command.launcher;
  std::optional<engine::Session> session;
  {
    std::lock_guard lock(engine.session_lock);
    session = engine.session;
  }
  if (session) {
    // The service is told first; whatever it answers, the local session ends.
    auto client = engine::current_client(engine);
    if (auto reply = client->send(client->post_json("/api/auth/sign-out", session->token, "{}"))) {
      (void)client::check_response(std::move(reply).value(), "sign-out");
    }
    engine::end_session(engine, "Signed out " + session->email + ".");
  }
  engine::run_refresh(command.launcher, true);
  return json_null();
}

Answer join_channel_command(CommandContext& command) {
  PLAYVANE_ARG(slug, command.args.text("slug"));
  PLAYVANE_ARG(channel, command.args.text("channel"));
  auto& engine = *command.launcher;
  auto token = engine::session_token(engine);
  if (!token) return fail(std::move(token).error());

  auto client = engine::current_client(engine);
  auto reply = client->send(client->post_json("/api/games/" + slug + "/channels/" + channel + "/join", *token, "{}"));
  if (!reply) return fail(engine::user_message(reply.error()));
  if (auto checked = client::check_response(std::move(reply).value(), "branch"); !checked) {
    return fail(engine::user_message(checked.error()));
  }
  engine::run_refresh(command.launcher, true);
  return null_or(engine::switch_channel(engine, slug, channel));
}

}  // namespace playvane::app
