// The upload stage as a publish drives it: cancellation, the bound on uploads in flight, retries
// and the first failure ending the stage.
#include "chunk_uploads.h"

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "publish_fixture.h"

namespace playvane::publisher {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // the publish fixture

// A build of `files` files of distinct bytes, each small enough to be one chunk.
void write_small_files(const TempDir& t, int files) {
  for (int i = 0; i < files; ++i) t.write("f" + std::to_string(i), random_bytes(3000, 100 + i));
}

// Answers every hash missing, takes uploads slowly and records how many overlap.
class SlowUploads {
 public:
  explicit SlowUploads(std::chrono::milliseconds delay)
      : service_(ScriptedService::all_missing, [this, delay] {
          const int now = ++in_flight_;
          int seen = max_in_flight_.load();
          while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::sleep_for(delay);
          --in_flight_;
          ++uploads_;
        }) {}

  std::string url() const { return service_.url(); }
  int max_in_flight() const { return max_in_flight_; }
  int uploads() const { return uploads_; }

 private:
  std::atomic<int> in_flight_{0}, max_in_flight_{0}, uploads_{0};
  ScriptedService service_;
};

TEST(UploadMissingChunks, KeepsAtMostTheGivenNumberInFlight) {
  TempDir t;
  write_small_files(t, 12);
  for (unsigned concurrency : {0u, 1u, 3u}) {
    SlowUploads service(30ms);
    PublishRun run;
    auto r = run.publish(client_for(service.url(), "tok"), t.path(), "g", "1", "stable", std::nullopt, concurrency);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(service.uploads(), 12);
    EXPECT_LE(service.max_in_flight(), static_cast<int>(std::max(concurrency, 1u))) << concurrency;
    EXPECT_GE(service.max_in_flight(), 1);
  }
}

TEST(UploadMissingChunks, CancelSeenBeforeTheNextUploadStarts) {
  TempDir t;
  write_small_files(t, 6);
  {
    // Raised before any upload starts: nothing goes up.
    SlowUploads service(1ms);
    PublishRun run;
    run.on_event = [](const PublishEvent& e, const client::CancelFlag& cancel) {
      if (std::holds_alternative<event::Uploading>(e)) cancel.cancel();
    };
    auto r = run.publish(client_for(service.url(), "tok"), t.path(), "g", "1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Publishing was cancelled.");
    EXPECT_EQ(service.uploads(), 0);
    EXPECT_EQ(run.uploads().size(), 1u);
  }
  {
    // Raised after the first finished upload, one at a time: the rest never start.
    SlowUploads service(20ms);
    PublishRun run;
    run.on_event = [](const PublishEvent& e, const client::CancelFlag& cancel) {
      if (auto* u = std::get_if<event::Uploading>(&e); u && u->uploaded == 1) cancel.cancel();
    };
    auto r = run.publish(client_for(service.url(), "tok"), t.path(), "g", "1", "stable", std::nullopt, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Publishing was cancelled.");
    EXPECT_LT(service.uploads(), 6);
    EXPECT_FALSE(std::holds_alternative<event::Committing>(run.events.back()));
  }
}

TEST(UploadMissingChunks, CancelWithOnlyUploadsInFlightLetsThePublishFinish) {
  TempDir t;
  write_small_files(t, 4);
  // Sixteen workers each take one of the four uploads as they start, long before the first reply.
  SlowUploads service(100ms);
  PublishRun run;
  run.on_event = [](const PublishEvent& e, const client::CancelFlag& cancel) {
    if (auto* u = std::get_if<event::Uploading>(&e); u && u->uploaded == 1) cancel.cancel();
  };
  auto r = run.publish(client_for(service.url(), "tok"), t.path(), "g", "1");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(service.uploads(), 4);
  EXPECT_EQ(r->uploaded_chunks, 4u);
  EXPECT_TRUE(std::holds_alternative<event::Committing>(run.events.back()));
}

#ifdef PLAYVANE_HAVE_FAKE_SERVICE

using Fault = playvane::testing::Fault;

Fault upload_fault(int times, int status, std::string body) {
  Fault f;
  f.method = "PUT";
  f.path_prefix = "/api/games/g/chunks/";
  f.times = times;
  f.status = status;
  f.body = std::move(body);
  return f;
}

TEST(UploadMissingChunks, APublishWithNothingToUploadIgnoresTheCancelFlag) {
  FakeService service;
  const PublisherClient client = client_for(service.url(), service.add_account("dev@example.com", "Dev"));
  TempDir t;
  write_small_files(t, 3);
  PublishRun first;
  ASSERT_TRUE(first.publish(client, t.path(), "g", "1.0").ok());

  PublishRun second;
  second.cancel.cancel();
  auto r = second.publish(client, t.path(), "g", "1.1");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->uploaded_chunks, 0u);
}

TEST(UploadMissingChunks, TransientUploadFailuresAreRetriedWithinAPublish) {
  FakeService service;
  const PublisherClient client = client_for(service.url(), service.add_account("dev@example.com", "Dev"));
  TempDir t;
  write_small_files(t, 2);
  service.add_fault(upload_fault(4, 503, R"({"error":"try later"})"));
  PublishRun run;
  auto r = run.publish(client, t.path(), "g", "1.0", "stable", std::nullopt, 1);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->uploaded_chunks, 2u);
  EXPECT_TRUE(service.manifest_json("g", "1.0").has_value());
}

TEST(UploadMissingChunks, TheFirstFailedUploadEndsThePublish) {
  FakeService service;
  const PublisherClient client = client_for(service.url(), service.add_account("dev@example.com", "Dev"));
  TempDir t;
  write_small_files(t, 8);
  service.add_fault(upload_fault(1, 413, R"({"message":"chunk too large"})"));
  PublishRun run;
  auto r = run.publish(client, t.path(), "g", "1.0", "stable", std::nullopt, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "chunk too large (413 Payload Too Large)");
  EXPECT_FALSE(service.manifest_json("g", "1.0").has_value());
  // One at a time: the failed one was the first, and nothing started after it.
  std::size_t puts = 0;
  for (const auto& req : service.requests_to("/api/games/g/chunks/"))
    if (req.method == "PUT") ++puts;
  EXPECT_EQ(puts, 1u);
}

#endif  // PLAYVANE_HAVE_FAKE_SERVICE

}  // namespace
}  // namespace playvane::publisher
