// The device-code sign-in (OAuth 2.0 device authorization grant, RFC 8628, with JSON bodies): ask
// the service for a code, show it and open the verification page, poll until the user approves
// the device, fetch the account, store the session and refresh.
//
// Threading: both functions run on a runtime task (the sign_in command spawns
// run_sign_in_task). They take the state lock and the session lock one at a time, briefly,
// never across a wait, a request or a file operation. The cancel flag may be raised from any
// thread; it is tested after each wait.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "playvane/client/progress.h"
#include "playvane/engine/engine.h"

namespace playvane::engine {

// The client id the launcher names itself with in the device flow.
inline constexpr std::string_view kSignInClientId = "playvane-launcher";

struct SignInOutcome {
  enum class Kind { SignedIn, Cancelled, Failed };
  Kind kind = Kind::Cancelled;
  std::string text;  // SignedIn: the account's e-mail; Failed: the page text; Cancelled: empty
};

// One sign-in, from the device code to the forced refresh after the session is stored.
//
// The stored session names the server of the client that obtained the token. When the server
// address changes while the sign-in runs, the token is not stored (it belongs to the old server)
// and the sign-in fails with kSignInServerChangedText.
SignInOutcome device_sign_in(const std::shared_ptr<Engine>& engine, const client::CancelFlag& cancel);

// The task the sign_in command starts: runs device_sign_in, then clears the pending sign-in and
// shows "Signed in as {}." or the failure text (also written to standard error as
// "sign-in failed: {}"); a cancelled sign-in shows nothing.
void run_sign_in_task(std::shared_ptr<Engine> engine, client::CancelFlag cancel);

inline constexpr std::string_view kSignInServerChangedText =
    "The server address changed during sign-in. Sign in again.";

// Whether `address` is an absolute http or https address that may be handed to the desktop's
// URL opener: scheme (any case), "://", a non-empty host, and no space or control character.
bool is_web_address(std::string_view address);

}  // namespace playvane::engine
