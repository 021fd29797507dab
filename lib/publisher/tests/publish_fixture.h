// What the publish tests share: the shared test helpers, a client with shortened retry waits, a
// publish run that keeps every event it reports, and a loopback service whose missing-chunk
// answers a test scripts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "loopback_server.h"
#include "playvane/publisher/publish.h"
#include "playvane/testing/temp_dir.h"

#ifdef PLAYVANE_HAVE_FAKE_SERVICE
#include "playvane/testing/fake_service.h"
#endif

namespace playvane::publisher::testing {

using playvane::testing::random_bytes;
using playvane::testing::TempDir;
#ifdef PLAYVANE_HAVE_FAKE_SERVICE
using FakeService = playvane::testing::FakeService;
#endif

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

// A service that answers each missing-chunk query with `answer(hashes)`, each version request
// with a fixed pointer, and each chunk upload with 201 once `on_upload` (when given) has returned;
// `on_upload` runs on the server's threads, several at once.
class ScriptedService {
 public:
  using Answer = std::function<nlohmann::json(const std::vector<std::string>&)>;

  explicit ScriptedService(Answer answer, std::function<void()> on_upload = {})
      : answer_(std::move(answer)),
        on_upload_(std::move(on_upload)),
        server_([this](const httplib::Request& req, httplib::Response& res) {
          if (req.method == "POST") {
            const auto hashes = nlohmann::json::parse(req.body).at("hashes").get<std::vector<std::string>>();
            res.set_content(answer_(hashes).dump(), "application/json");
          } else if (req.path.find("/versions/") != std::string::npos) {
            res.set_content(R"({"game":"game","channel":"stable","version":"1.0","manifest_key":"k",)"
                            R"("manifest_sha256":")" + std::string(64, '0') + R"(","total_size":0,"published_at":"t"})",
                            "application/json");
          } else {
            if (on_upload_) on_upload_();
            res.status = 201;
          }
        }) {}

  // The answer of a service that holds nothing yet.
  static nlohmann::json all_missing(const std::vector<std::string>& hashes) {
    return nlohmann::json{{"missing", hashes}, {"present", nlohmann::json::object()}};
  }

  std::string url() const { return server_.url(); }
  std::vector<SeenRequest> requests(const std::string& method) const {
    std::vector<SeenRequest> out;
    for (auto& r : server_.requests())
      if (r.method == method) out.push_back(r);
    return out;
  }

 private:
  Answer answer_;
  std::function<void()> on_upload_;
  LoopbackServer server_;  // last: it serves from the moment it is built
};

}  // namespace playvane::publisher::testing
