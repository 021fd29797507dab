/*
 * Carries one command's answer to the page. A Reply owns the PendingReply, turns ok or err into a
 * JSON envelope and hands it to the main thread, which leaves the Reply empty. A Reply destroyed
 * or overwritten while it still holds its pending reply sends an error answer instead, so the page
 * is not left waiting.
 */
#include <nlohmann/json.hpp>

#include <utility>

#include "pending_reply.h"
#include "playvane/shell/command_call.h"
#include "playvane/shell/main_thread.h"

namespace playvane::shell {
namespace {

void send_on_main(std::unique_ptr<detail::PendingReply> pending, std::string envelope) {
  // std::function needs a copyable callable; the pending reply is released inside.
  auto* raw = pending.release();
  run_on_main([raw, envelope = std::move(envelope)] {
    std::unique_ptr<detail::PendingReply> owned(raw);
    owned->send(envelope);
  });
}

std::string error_envelope(const std::string& text) { return nlohmann::json{{"err", text}}.dump(); }

}  // namespace

Reply::Reply(std::unique_ptr<detail::PendingReply> pending) : pending_(std::move(pending)) {}
Reply::Reply(Reply&&) noexcept = default;

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // The answer this Reply still owes is sent as an error before the other's is taken over. err
    // empties pending_ first, so the move then refills it.
    if (pending_) std::move(*this).err("Command " + pending_->command + " ended without an answer");
    pending_ = std::move(other.pending_);
  }
  return *this;
}

Reply::~Reply() {
  if (pending_) std::move(*this).err("Command " + pending_->command + " ended without an answer");
}

void Reply::ok(std::string json) && {
  if (!pending_) return;
  // Text such as "{" or "" is refused here and becomes an error answer, because the JSON is pasted
  // into the envelope unparsed.
  if (!nlohmann::json::accept(json)) {
    std::move(*this).err("Command " + pending_->command + " answered with invalid JSON");
    return;
  }
  // Example: json "[1,2]" gives the envelope {"ok":[1,2]}.
  send_on_main(std::move(pending_), "{\"ok\":" + json + "}");
}

void Reply::err(std::string text) && {
  if (!pending_) return;
  send_on_main(std::move(pending_), error_envelope(text));
}

}  // namespace playvane::shell
