#include "playvane/engine/sign_in.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "playvane/client/remote_client.h"
#include "playvane/engine/refresh.h"
#include "playvane/engine/user_message.h"
#include "service_reply.h"

namespace playvane::engine {

namespace {

using client::ClientError;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kExpiredText = "The sign-in code expired. Try again.";
constexpr std::string_view kDeniedText = "Sign-in was denied in the browser.";
constexpr std::string_view kDeviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";
// Transport failures of the token poll tolerated in a row; the next one ends the sign-in.
constexpr int kToleratedPollFailures = 5;
// Seconds beyond which a code lifetime or a poll interval from the service is capped, so that
// adding it to a clock or adding the slow_down step can never overflow.
constexpr std::uint64_t kMaxSeconds = 1'000'000'000;
constexpr std::uint64_t kSlowDownStepSecs = 5;

SignInOutcome failed(std::string text) { return {SignInOutcome::Kind::Failed, std::move(text)}; }
SignInOutcome failed(const ClientError& e) { return failed(user_message(e)); }

Clock::duration scaled_seconds(const Engine& engine, std::uint64_t seconds) {
  const double s = static_cast<double>(seconds) * engine.options.sign_in_time_scale;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Sleeps `d` in short steps so that a raised flag or a stopping runtime ends the wait early.
// False when the runtime is stopping.
bool wait_interval(Engine& engine, const client::CancelFlag& cancel, Clock::duration d) {
  const auto until = Clock::now() + d;
  constexpr auto kStep = std::chrono::milliseconds(50);
  while (!cancel.is_cancelled()) {
    const auto now = Clock::now();
    if (now >= until) break;
    if (!engine.runtime.pause(std::min<Clock::duration>(until - now, kStep))) return false;
  }
  return true;
}

// The reply body as one JSON value; a body that broke off or is not JSON reads as null.
nlohmann::json body_value(const client::HttpReply& reply) {
  if (reply.body_error) return nullptr;
  auto value = nlohmann::json::parse(reply.text(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return nullptr;
  return value;
}

// `value[key]` when `value` is an object whose member `key` is a string.
std::optional<std::string> string_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string compact(const nlohmann::json& value) { return value.dump(); }

Result<client::DeviceCode, ClientError> request_device_code(const client::RemoteClient& rc) {
  const auto request = rc.post_json("/api/auth/device/code", std::nullopt,
                                    compact({{"client_id", std::string(kSignInClientId)}}));
  auto reply = checked_reply(rc, request, "sign-in");
  if (!reply) return fail(std::move(reply).error());
  auto code = json::parse<client::DeviceCode>(reply->text());
  if (!code) return fail(decode_error(*reply, code.error().text()));
  return std::move(code).value();
}

// The account's e-mail and name, asked with the new access token.
Result<Account, ClientError> request_account(const client::RemoteClient& rc, const std::string& token) {
  auto request = rc.get(rc.api() + "/api/me");
  request.set_header("authorization", "Bearer " + token, /*sensitive=*/true);
  auto reply = checked_reply(rc, request, "account");
  if (!reply) return fail(std::move(reply).error());
  auto value = nlohmann::json::parse(reply->text(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail(decode_error(*reply, "the reply is not JSON"));
  Account account;
  if (value.is_object()) {
    const auto user = value.find("user");
    if (user != value.end()) {
      account.email = string_member(*user, "email").value_or("");
      account.name = string_member(*user, "name").value_or("");
    }
  }
  return account;
}

// What one token poll decided.
struct PollStep {
  enum class Kind { Continue, SlowDown, Token, Fail, TransportFailure } kind = Kind::Continue;
  std::string text;  // Token: the access token; Fail: the page text
  std::optional<ClientError> error;  // TransportFailure

  static PollStep of(Kind kind, std::string text = {}) {
    PollStep step;
    step.kind = kind;
    step.text = std::move(text);
    return step;
  }
};

PollStep poll_token(const client::RemoteClient& rc, const std::string& device_code) {
  const auto request = rc.post_json(
      "/api/auth/device/token", std::nullopt,
      compact({{"client_id", std::string(kSignInClientId)}, {"device_code", device_code}, {"grant_type", std::string(kDeviceGrantType)}}));
  auto sent = rc.send(request);
  if (!sent) {
    PollStep failure = PollStep::of(PollStep::Kind::TransportFailure);
    failure.error = std::move(sent).error();
    return failure;
  }
  const client::HttpReply& reply = *sent;
  const nlohmann::json value = body_value(reply);
  if (reply.status >= 200 && reply.status <= 299) {
    if (auto token = string_member(value, "access_token")) return PollStep::of(PollStep::Kind::Token, std::move(*token));
    return PollStep::of(PollStep::Kind::Fail, user_message(ClientError::server("no access token")));
  }
  const std::string code = string_member(value, "error").value_or("");
  if (code == "authorization_pending") return PollStep::of(PollStep::Kind::Continue);
  if (code == "slow_down") return PollStep::of(PollStep::Kind::SlowDown);
  if (code == "access_denied") return PollStep::of(PollStep::Kind::Fail, std::string(kDeniedText));
  if (code == "expired_token") return PollStep::of(PollStep::Kind::Fail, std::string(kExpiredText));
  const std::string detail = string_member(value, "error_description").value_or(code);
  return PollStep::of(PollStep::Kind::Fail, user_message(ClientError::server(detail)));
}

// Polls until the service hands out the access token. Failed or Cancelled outcomes come back as
// the error side.
Result<std::string, SignInOutcome> wait_for_token(Engine& engine, const client::RemoteClient& rc,
                                                  const client::DeviceCode& code, const client::CancelFlag& cancel) {
  const auto deadline = Clock::now() + scaled_seconds(engine, std::min(code.expires_in, kMaxSeconds));
  std::uint64_t interval = std::clamp<std::uint64_t>(code.interval, 1, kMaxSeconds);
  int transport_failures = 0;
  for (;;) {
    if (!wait_interval(engine, cancel, scaled_seconds(engine, interval)) || cancel.is_cancelled())
      return fail(SignInOutcome{});
    if (Clock::now() > deadline) return fail(failed(std::string(kExpiredText)));

    PollStep step = poll_token(rc, code.device_code);
    if (step.kind == PollStep::Kind::TransportFailure) {
      if (transport_failures < kToleratedPollFailures) {
        ++transport_failures;
        continue;
      }
      return fail(failed(*step.error));
    }
    transport_failures = 0;
    switch (step.kind) {
      case PollStep::Kind::Token:
        return std::move(step.text);
      case PollStep::Kind::SlowDown:
        interval = std::min(interval + kSlowDownStepSecs, kMaxSeconds);
        break;
      case PollStep::Kind::Fail:
        return fail(failed(std::move(step.text)));
      default:
        break;
    }
  }
}

// The server address the engine uses now: the current client's, which store_settings replaces
// before anything else when the address changes.
std::string current_server(const Engine& engine) { return current_client(engine)->api(); }

// Stores the session in session.json and in memory, unless the server address changed since the
// token was asked for. A change that lands after the session was stored is caught by the second
// look: either store_settings saw the session and ended it, or we see the new address here.
Status<std::string> store_session(Engine& engine, const Session& session) {
  if (current_server(engine) != session.api) return fail(std::string(kSignInServerChangedText));
  if (auto written = write_session_file(engine.session_path, session); !written) return written;
  {
    std::lock_guard lock(engine.session_lock);
    engine.session = session;
  }
  if (current_server(engine) != session.api) {
    bool was_ours = false;
    {
      std::lock_guard lock(engine.session_lock);
      if (engine.session == session) {
        engine.session.reset();
        was_ours = true;
      }
    }
    if (was_ours) {
      std::error_code ignored;
      std::filesystem::remove(engine.session_path, ignored);
    }
    return fail(std::string(kSignInServerChangedText));
  }
  engine.update_state([&](EngineState& s) { s.account = Account{session.email, session.name}; });
  return {};
}

}  // namespace

bool is_web_address(std::string_view address) {
  for (unsigned char c : address)
    if (c <= 0x20 || c == 0x7f) return false;
  const auto colon = address.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme(address.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  const auto rest = address.substr(colon + 3);
  const auto host_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, host_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return !authority.empty() && authority.front() != ':';
}

SignInOutcome device_sign_in(const std::shared_ptr<Engine>& engine, const client::CancelFlag& cancel) {
  const auto rc = current_client(*engine);

  auto code = request_device_code(*rc);
  if (!code) return failed(code.error());

  // An address from the service is opened only when it is a web page; otherwise the page still
  // shows the code, with no address to reopen.
  const bool openable = is_web_address(code->verification_uri_complete);
  engine->update_state([&](EngineState& s) {
    s.sign_in = PendingSignIn{code->user_code, openable ? code->verification_uri_complete : std::string()};
  });
  if (openable) (void)open_in_browser(*engine->app, code->verification_uri_complete);

  auto token = wait_for_token(*engine, *rc, *code, cancel);
  if (!token) return std::move(token).error();

  auto account = request_account(*rc, *token);
  if (!account) return failed(account.error());

  // The token belongs to the server that issued it: the client's address, not whatever the
  // settings say by now.
  const Session session{rc->api(), std::move(token).value(), account->email, account->name};
  if (auto stored = store_session(*engine, session); !stored) return failed(std::move(stored).error());

  run_refresh(engine, /*force=*/true);
  return {SignInOutcome::Kind::SignedIn, session.email};
}

void run_sign_in_task(std::shared_ptr<Engine> engine, client::CancelFlag cancel) {
  const SignInOutcome outcome = device_sign_in(engine, cancel);
  if (outcome.kind == SignInOutcome::Kind::Failed) {
    std::fprintf(stderr, "sign-in failed: %s\n", outcome.text.c_str());
  }
  // A newer sign-in may have started after this one was cancelled; its pending code stays.
  bool newer_sign_in = false;
  {
    std::lock_guard lock(engine->sign_in_cancel_lock);
    newer_sign_in = engine->sign_in_cancel && !(*engine->sign_in_cancel == cancel);
  }
  engine->update_state([&](EngineState& s) {
    if (!newer_sign_in) s.sign_in.reset();
    if (outcome.kind == SignInOutcome::Kind::Failed) set_message(s, outcome.text);
    if (outcome.kind == SignInOutcome::Kind::SignedIn) set_message(s, "Signed in as " + outcome.text + ".");
  });
}

}  // namespace playvane::engine
