// Publishing a build folder from the launcher: at most one publish at a time, recorded in the
// engine's `publish` record (PublishState) and ended with a one-shot message; and the
// PublisherClient that publishes and studio requests use.
//
// Threading: begin_publish runs on the caller's thread (the command) and returns once the task is
// spawned; run_publish_task runs on a runtime task and calls on_publish_event from that task only.
// The state lock and the publish_cancel lock are each taken alone and briefly, never across the
// publish's network or file work.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "playvane/client/progress.h"
#include "playvane/core/result.h"
#include "playvane/engine/engine.h"
#include "playvane/publisher/publish.h"
#include "playvane/publisher/publisher_client.h"

namespace playvane::engine {

// A client for the settings' server with the session's token; "Sign in first." without a session.
Result<publisher::PublisherClient, std::string> new_publisher_client(Engine& engine);

// Checks and records a publish and starts it. `version` and `channel` lose surrounding white
// space; a `launch` of only white space counts as none (any other is passed on as given).
// Answers "A build is already being published." while one runs, or "Sign in first.".
Status<std::string> begin_publish(const std::shared_ptr<Engine>& engine, std::string game,
                                  std::filesystem::path dir, std::string version, std::string channel,
                                  std::optional<std::string> launch);

// The publish task: runs the publisher, then records "done" (and refreshes, forced) or "failed",
// with the message "Published {} {} to {}." or "Publishing failed.".
void run_publish_task(std::shared_ptr<Engine> engine, publisher::PublisherClient client, std::filesystem::path dir,
                      std::string game, std::string version, std::string channel,
                      std::optional<std::string> launch, unsigned concurrency, int level,
                      client::CancelFlag cancel);

// The publisher's progress, written into the publish record.
void on_publish_event(Engine& engine, const publisher::PublishEvent& event);

}  // namespace playvane::engine
