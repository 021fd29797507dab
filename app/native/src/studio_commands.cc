// studio_request, publish_build, cancel_publish, clear_publish and launch_candidates.
//
// studio_request carries one studio API call for the signed-in account with a client made for
// that call. With `expose`, a 409 that lists versions still to be copied to the public content
// host is resolved on the spot (one expose call per portion, repeated while the service reports
// work remaining) and the call is then sent once more; that resend is the only retry.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "playvane/engine/launch_candidates.h"
#include "playvane/engine/publish_job.h"

namespace playvane::app {

namespace {

// The most paths launch_candidates answers.
constexpr std::size_t kLaunchCandidateLimit = 50;

// The path must start with /api/ and must not contain ".." anywhere. So "/api/games/../x" is
// refused, and so is "/api/a..b".
bool is_api_path(std::string_view path) {
  return path.starts_with("/api/") && path.find("..") == std::string_view::npos;
}

// RFC 9110 token characters: an HTTP method is exactly such a text, matched as written.
bool is_http_method(std::string_view method) {
  // An empty method is refused. "GET" and "PATCH" pass; "GET /" fails on the space and the slash.
  if (method.empty()) return false;
  return std::all_of(method.begin(), method.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Only the outermost message reaches the page.
std::string outer(const core::MessageError& error) { return error.chain.empty() ? std::string() : error.chain.front(); }

// A failure carries only its outermost message. A success is written back out from the parsed
// JSON.
Answer json_answer(Result<nlohmann::json, core::MessageError> reply) {
  if (!reply) return fail(outer(reply.error()));
  return reply->dump();
}

// Whether an expose reply asks for another call: an object whose `remaining` is a whole number
// above zero.
bool more_to_copy(const nlohmann::json& reply) {
  // Anything that is not an object, or that has no `remaining`, ends the loop.
  if (!reply.is_object()) return false;
  auto it = reply.find("remaining");
  if (it == reply.end()) return false;
  // The parser may store a whole number as signed or unsigned, so both are checked. A float or a
  // string counts as no more work.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() > 0;
  if (it->is_number_integer()) return it->get<std::int64_t>() > 0;
  return false;
}

std::string text_or_empty(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Answer request_exposing(engine::Engine& engine, const publisher::PublisherClient& client, const std::string& method,
                        const std::string& path, const std::string& body) {
  // This first send does not use publisher_request_value, so a 409 comes back as a response the
  // code can inspect.
  auto reply = publisher::send_request(publisher::publisher_request(client, method, path).json_body(body));
  if (!reply) return fail(outer(reply.error()));
  // Any status other than 409 goes through the usual response check, and its body must parse as
  // JSON.
  if (reply->status != 409) {
    auto checked = publisher::check_publisher_response(std::move(reply).value());
    if (!checked) return fail(outer(checked.error()));
    if (checked->body_failed) return fail(outer(*checked->body_failed));
    auto parsed = nlohmann::json::parse(checked->body, nullptr, false);
    if (parsed.is_discarded()) return fail(std::string("error decoding response body"));
    return parsed.dump();
  }

  // If a 409 has no `expose` array, the answer is the service's `error` text, or "conflict",
  // followed by " (409 Conflict)".
  const auto conflict = nlohmann::json::parse(reply->body, nullptr, false);
  if (conflict.is_discarded()) return fail(std::string("error decoding response body"));
  const auto expose = conflict.is_object() ? conflict.find("expose") : conflict.end();
  if (!conflict.is_object() || expose == conflict.end() || !expose->is_array()) {
    const auto error = conflict.is_object() ? conflict.find("error") : conflict.end();
    const std::string text =
        conflict.is_object() && error != conflict.end() && error->is_string() ? error->get<std::string>() : "conflict";
    return fail(text + " (409 Conflict)");
  }

  // The notice is set at most once per request, and only after an expose call reports work left.
  // It names the game and version that reported it first.
  bool notice_shown = false;
  for (const auto& element : *expose) {
    const std::string game = text_or_empty(element, "game");
    const std::string version = text_or_empty(element, "version");
    const std::string expose_path = "/api/games/" + game + "/versions/" + version + "/expose";
    // The loop posts the same expose path until its reply has no positive `remaining`. Any failed
    // expose call ends the whole command with its message.
    for (;;) {
      auto copied = publisher::publisher_request_value(client, "POST", expose_path, std::string("{}"));
      if (!copied) return fail(outer(copied.error()));
      if (!more_to_copy(*copied)) break;
      if (!notice_shown) {
        notice_shown = true;
        engine.update_state([&](engine::EngineState& s) {
          engine::set_message(s, "Copying " + game + " " + version + " to the public CDN\u2026");
        });
      }
    }
  }
  // Once every listed version is copied, the original call is sent one more time and answered
  // through json_answer, with no further conflict handling.
  return json_answer(publisher::publisher_request_value(client, method, path, body));
}

}  // namespace

Answer studio_request_command(CommandContext& command) {
  PLAYVANE_ARG(method, command.args.text("method"));
  PLAYVANE_ARG(path, command.args.text("path"));
  PLAYVANE_ARG(body, command.args.optional_json("body"));
  PLAYVANE_ARG(expose, command.args.optional_boolean("expose"));

  if (!is_api_path(path)) return fail(std::string("Not an API path."));
  if (!is_http_method(method)) return fail(std::string("invalid HTTP method"));
  auto client = engine::new_publisher_client(*command.launcher);
  // If no client can be made, the command fails with that text.
  if (!client) return fail(std::move(client).error());

  // Without `expose`, the body is passed on as the optional it was read as. With `expose`, a
  // missing body becomes the JSON text "null".
  if (!expose.value_or(false)) return json_answer(publisher::publisher_request_value(*client, method, path, body));
  return request_exposing(*command.launcher, *client, method, path, body.value_or("null"));
}

Answer publish_build_command(CommandContext& command) {
  PLAYVANE_ARG(game, command.args.text("game"));
  PLAYVANE_ARG(dir, command.args.text("dir"));
  PLAYVANE_ARG(version, command.args.text("version"));
  PLAYVANE_ARG(channel, command.args.text("channel"));
  PLAYVANE_ARG(launch, command.args.optional_text("launch"));
  return null_or(engine::begin_publish(command.launcher, std::move(game), std::filesystem::path(dir),
                                       std::move(version), std::move(channel), std::move(launch)));
}

Answer cancel_publish_command(CommandContext& command) {
  auto& engine = *command.launcher;
  // The lock holds the cancel handle steady while it is used. With no publish running, the command
  // still answers null.
  std::lock_guard lock(engine.publish_cancel_lock);
  if (engine.publish_cancel) engine.publish_cancel->cancel();
  return json_null();
}

Answer clear_publish_command(CommandContext& command) {
  command.launcher->update_state([](engine::EngineState& s) {
    // Only a publish whose phase is "done" or "failed" is cleared; one still running stays in the
    // state.
    if (s.publish && (s.publish->phase == "done" || s.publish->phase == "failed")) s.publish.reset();
  });
  return json_null();
}

Answer launch_candidates_command(CommandContext& command) {
  PLAYVANE_ARG(dir, command.args.text("dir"));
  auto found = engine::find_launch_candidates(std::filesystem::path(dir));
  // stable_sort keeps discovery order among candidates that launch_candidate_order ranks equal.
  // The list is then cut to its first 50 entries.
  std::stable_sort(found.begin(), found.end(),
                   [](const std::string& a, const std::string& b) { return engine::launch_candidate_order(a, b); });
  if (found.size() > kLaunchCandidateLimit) found.resize(kLaunchCandidateLimit);
  return json_strings(found);
}

}  // namespace playvane::app
