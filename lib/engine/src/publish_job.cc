/*
 * Runs the publishing of a game build as a background task and mirrors its progress in the
 * engine's shared state. begin_publish refuses while an unfinished publish record exists, builds a
 * publisher client from the session token and the configured server, keeps a fresh cancel flag,
 * writes a new "scanning" record and spawns run_publish_task. That task passes each progress event
 * to on_publish_event, which moves the record's phase and counters. When publishing returns, the
 * outcome is written as "done" or "failed", and a success is followed by a forced refresh.
 */
#include "playvane/engine/publish_job.h"

#include "playvane/engine/refresh.h"

namespace playvane::engine {

namespace {

// Any other phase, such as "scanning", "uploading" or "committing", counts as a publish still
// running and blocks begin_publish.
bool is_finished(const PublishState& p) { return p.phase == "done" || p.phase == "failed"; }

// A new record in "scanning" with every counter at 0.
PublishState new_record(const std::string& game, const std::string& version, const std::string& channel) {
  PublishState p;
  p.game = game;
  p.version = version;
  p.channel = channel;
  p.phase = "scanning";
  return p;
}

// Writes the publisher's outcome into the record and the message; true on success.
bool record_outcome(Engine& engine, const Result<publisher::PublishOutcome, core::MessageError>& outcome,
                    const std::string& game, const std::string& version, const std::string& channel) {
  engine.update_state([&](EngineState& s) {
    // With no record present, one is made first, so the outcome always has a record to land in.
    if (!s.publish) s.publish = new_record(game, version, channel);
    PublishState& p = *s.publish;
    if (outcome) {
      p.phase = "done";
      p.seconds = outcome->seconds;
      set_message(s, "Published " + p.game + " " + p.version + " to " + p.channel + ".");
    } else {
      p.phase = "failed";
      p.error = outcome.error().text();
      set_message(s, "Publishing failed.");
    }
  });
  return outcome.ok();
}

}  // namespace

Result<publisher::PublisherClient, std::string> new_publisher_client(Engine& engine) {
  // A missing session token ends here with its error text; a client that cannot be made turns its
  // message error into plain text too.
  auto token = session_token(engine);
  if (!token) return fail(std::move(token).error());
  const std::string server = engine.read_state([](const EngineState& s) { return s.settings.api_url; });
  publisher::PublisherClientOptions options;
  options.launcher_version = launcher_version();
  auto made = publisher::PublisherClient::create(server, std::move(token).value(), std::move(options));
  if (!made) return fail(made.error().text());
  return std::move(made).value();
}

Status<std::string> begin_publish(const std::shared_ptr<Engine>& engine, std::string game,
                                  std::filesystem::path dir, std::string version, std::string channel,
                                  std::optional<std::string> launch) {
  version = trim_unicode_space(version);
  channel = trim_unicode_space(channel);
  // Only blankness is tested: a launch that is not blank is passed on untrimmed.
  if (launch && trim_unicode_space(*launch).empty()) launch.reset();

  const bool running =
      engine->read_state([](const EngineState& s) { return s.publish && !is_finished(*s.publish); });
  if (running) return fail(std::string("A build is already being published."));

  auto client = new_publisher_client(*engine);
  if (!client) return fail(std::move(client).error());

  client::CancelFlag cancel;
  {
    // The engine keeps this run's flag, replacing any earlier one, under publish_cancel_lock.
    std::lock_guard lock(engine->publish_cancel_lock);
    engine->publish_cancel = cancel;
  }
  // Written before the task is spawned, so events the task reports find a record, and a second
  // begin_publish sees one running at once.
  engine->update_state([&](EngineState& s) { s.publish = new_record(game, version, channel); });

  // The lambda copies the engine's shared_ptr, keeping the engine alive until the task ends; every
  // other argument is moved in.
  engine->runtime.spawn([engine, client = std::move(client).value(), dir = std::move(dir), game = std::move(game),
                         version = std::move(version), channel = std::move(channel), launch = std::move(launch),
                         cancel]() mutable {
    run_publish_task(engine, std::move(client), std::move(dir), std::move(game), std::move(version),
                     std::move(channel), std::move(launch), publisher::kUploadConcurrency,
                     publisher::kCompressionLevel, cancel);
  });
  return {};
}

void on_publish_event(Engine& engine, const publisher::PublishEvent& event) {
  engine.update_state([&](EngineState& s) {
    // Events that arrive when there is no record change nothing.
    if (!s.publish) return;
    PublishState& p = *s.publish;
    if (std::holds_alternative<publisher::event::Scanning>(event)) {
      p.phase = "scanning";
    } else if (const auto* c = std::get_if<publisher::event::Counted>(&event)) {
      p.files = c->files;
      p.bytes = c->bytes;
      p.unique_chunks = c->unique_chunks;
      p.to_upload = c->to_upload;
    } else if (const auto* u = std::get_if<publisher::event::Uploading>(&event)) {
      p.phase = "uploading";
      p.uploaded = u->uploaded;
      p.uploaded_bytes = u->uploaded_bytes;
    } else {
      // Any event other than Scanning, Counted or Uploading sets "committing".
      p.phase = "committing";
    }
  });
}

void run_publish_task(std::shared_ptr<Engine> engine, publisher::PublisherClient client, std::filesystem::path dir,
                      std::string game, std::string version, std::string channel,
                      std::optional<std::string> launch, unsigned concurrency, int level,
                      client::CancelFlag cancel) {
  const publisher::PublishProgressFn progress = [&engine](const publisher::PublishEvent& e) {
    on_publish_event(*engine, e);
  };
  const auto outcome =
      publisher::publish_version(client, dir, game, version, channel, launch, concurrency, level, progress, cancel);
  // Only a successful publish is followed by a forced refresh.
  if (record_outcome(*engine, outcome, game, version, channel)) run_refresh(engine, /*force=*/true);
}

}  // namespace playvane::engine
