// What the publish tests share: a client with shortened retry waits, and a publish run that keeps
// every event it reports.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "playvane/publisher/publish.h"

namespace playvane::publisher::testing {

inline PublisherClient client_for(const std::string& server, std::optional<std::string> token) {
  PublisherClientOptions options;
  options.upload_retry_base = std::chrono::milliseconds(2);
  auto c = PublisherClient::create(server, std::move(token), options);
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

struct PublishRun {
  std::vector<PublishEvent> events;
  client::CancelFlag cancel;
  // Called after each event is kept, on the publishing thread.
  std::function<void(const PublishEvent&, const client::CancelFlag&)> on_event;

  Result<PublishOutcome, MessageError> publish(const PublisherClient& client, const std::filesystem::path& folder,
                                               std::string_view slug, std::string_view version,
                                               std::string_view channel = "stable",
                                               std::optional<std::string> launch = std::nullopt,
                                               unsigned concurrency = kUploadConcurrency) {
    return publish_version(client, folder, slug, version, channel, launch, concurrency, kCompressionLevel,
                           [this](const PublishEvent& e) {
                             events.push_back(e);
                             if (on_event) on_event(e, cancel);
                           },
                           cancel);
  }

  std::vector<event::Uploading> uploads() const {
    std::vector<event::Uploading> out;
    for (const auto& e : events)
      if (auto* u = std::get_if<event::Uploading>(&e)) out.push_back(*u);
    return out;
  }

  std::optional<event::Counted> counted() const {
    for (const auto& e : events)
      if (auto* c = std::get_if<event::Counted>(&e)) return *c;
    return std::nullopt;
  }
};

}  // namespace playvane::publisher::testing
