/*
 * Exercises download_chunk against the fake service: where a chunk is fetched from, which failures
 * are retried and how long retries wait, throttling, cancellation, one client shared by many
 * threads, and the cap on body size. Every test starts from the game published in SetUp, so
 * built.frames holds each compressed frame under its hash and built.plain the matching plain
 * bytes. Faults on the /cdn/chunks/ prefix shape the replies. The service's request log counts
 * attempts, so tests that count clear it first.
 */
#include <gtest/gtest.h>

#include <zstd.h>

#include <atomic>
#include <set>
#include <thread>

#include "client_fixture.h"
#include "playvane/core/chunk_codec.h"
#include "playvane/testing/give_up_after.h"

namespace playvane::client {
namespace {

using namespace std::chrono_literals;
using playvane::testing::Fault;
using playvane::testing::PublishOptions;

class ChunkDownloadTest : public ServiceTest {
 protected:
  void SetUp() override {
    built = playvane::testing::build_game("demo", "1", {{"a.bin", playvane::testing::random_bytes(4000, 3)}});
    service.publish_built(built);
    // Each test downloads this one chunk; frames is keyed by hash, so its first key serves as a
    // valid hash.
    hash = built.frames.begin()->first;
  }
  playvane::testing::BuiltGame built;
  std::string hash;
};

TEST_F(ChunkDownloadTest, BodyIsTheStoredFrame) {
  auto body = download_chunk(*client, hash, std::nullopt);
  ASSERT_TRUE(body.ok()) << body.error().text();
  EXPECT_EQ(std::string(body->begin(), body->end()), built.frames.at(hash));
  // Decompression is given the plain size from built.plain, so passing also shows the body is one
  // whole frame of that length.
  auto plain = core::decompress_chunk(*body, static_cast<std::uint32_t>(built.plain.at(hash).size()), hash);
  EXPECT_TRUE(plain.ok());
  EXPECT_EQ(service.requests()[0].path, "/cdn/chunks/" + hash + ".zst");
}

// Each row resets faults and log, then counts attempts. Five is the limit; 5xx, 429 and broken
// bodies are retried; 404, 400 and 403 end after one attempt. The last row shows that four 503s
// followed by a cut body return the cut's network error, not a server error.
TEST_F(ChunkDownloadTest, RetryTable) {
  struct Case {
    std::string what;
    std::vector<Fault> faults;
    std::size_t attempts;
    std::optional<std::string> error;  // none: success
  };
  // status answers the first `times` chunk requests with s and an HTML body; cut breaks the body
  // off instead.
  auto status = [](int s, int times) {
    Fault f;
    f.path_prefix = "/cdn/chunks/";
    f.status = s;
    f.times = times;
    f.body = "<html>busy</html>";
    return f;
  };
  auto cut = [](int times) {
    Fault f;
    f.path_prefix = "/cdn/chunks/";
    f.truncate = true;
    f.times = times;
    return f;
  };
  const Case cases[] = {
      {"503 three times, then 200", {status(503, 3)}, 4, std::nullopt},
      {"500 five times", {status(500, 5)}, 5, "server error: chunk download failed (500 Internal Server Error)"},
      {"429 is retried", {status(429, 1)}, 2, std::nullopt},
      {"404 ends at once", {status(404, 1)}, 1, "not found: chunk"},
      {"400 ends at once", {status(400, 1)}, 1, "server error: request failed (400 Bad Request)"},
      {"403 ends at once", {status(403, 1)}, 1, "request failed"},
      {"broken body is retried", {cut(2)}, 3, std::nullopt},
      {"the last attempt's error is returned", {status(503, 4), cut(1)}, 5,
       "network: request or response body error"},
  };
  for (const auto& c : cases) {
    service.clear_faults();
    service.clear_log();
    for (const auto& f : c.faults) service.add_fault(f);
    auto body = download_chunk(*client, hash, std::nullopt);
    EXPECT_EQ(service.requests().size(), c.attempts) << c.what;
    if (!c.error) {
      ASSERT_TRUE(body.ok()) << c.what << ": " << body.error().text();
      EXPECT_EQ(body->size(), built.frames.at(hash).size()) << c.what;
    } else {
      ASSERT_FALSE(body.ok()) << c.what;
      EXPECT_EQ(body.error().text(), *c.error) << c.what;
    }
  }
}

TEST_F(ChunkDownloadTest, RetryWaitsFollowTheSchedule) {
  auto o = test_options();
  o.retry_delay_scale = 0.1;  // 40, 80, 160, 320 ms
  auto c = make_client(service.url(), o);
  Fault f;
  f.path_prefix = "/cdn/chunks/";
  f.status = 503;
  f.times = 5;
  service.add_fault(f);
  const auto start = std::chrono::steady_clock::now();
  auto body = download_chunk(*c, hash, std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(service.requests().size(), 5u);
  // Five failing attempts leave four waits between them, so the call can't finish in less than
  // their sum.
  EXPECT_GE(took, 600ms);  // 40 + 80 + 160 + 320
}

// DeadPort's address refuses connections; the error must count as unreachable rather than server
// or decode.
TEST_F(ChunkDownloadTest, RefusedConnectionIsRetriedThenNetwork) {
  const playvane::testing::DeadPort dead;
  auto c = make_client(dead.url());
  auto body = download_chunk(*c, hash, std::nullopt);
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(body.error().is_unreachable());
}

// A scoped download with a grant goes to the server's private chunk route, with game and version
// in the query and the grant header. The content host is pointed at a port where nothing listens,
// so any request sent there would fail the download.
TEST_F(ChunkDownloadTest, PrivateScopeUsesTheServerWithGameAndVersion) {
  PublishOptions priv;
  priv.channel = "beta";
  priv.private_channel = true;
  service.publish_built(playvane::testing::build_game("demo", "2", {{"a.bin", "x"}}), priv);
  const std::string token = service.add_account("p@example.com", "P");
  service.allow(token, "demo", "beta");
  auto sent = client->send(client->post_json("/api/access/grant", token, ""));
  ASSERT_TRUE(sent.ok());
  // The grant comes from the service's own grant endpoint, so the header checked below must equal
  // the token it issued.
  client->set_grant(json::parse<GrantResponse>(sent->text())->grant);
  client->set_cdn_base("http://127.0.0.1:1");  // never asked

  auto body = download_chunk(*client, hash, ChunkScope{"demo", "2"});
  ASSERT_TRUE(body.ok()) << body.error().text();
  const auto log = service.requests_to("/api/private/chunks/");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/api/private/chunks/" + hash + ".zst?game=demo&version=2");
  EXPECT_EQ(log[0].header("x-playvane-grant"), client->current_grant()->token);
}

TEST_F(ChunkDownloadTest, ThrottleSpacesCompletions) {
  const std::size_t frame = built.frames.at(hash).size();
  // Budget: one frame per 150 ms.
  auto o = test_options();
  // Bytes per second that let one frame through every 150 ms; for example, a 3000-byte frame gives
  // 3000 × 1000 / 150 = 20000.
  o.throttle_bps = frame * 1000 / 150;
  auto throttled = make_client(service.url(), o);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(download_chunk(*throttled, hash, std::nullopt).ok());
  // Three frames at 150 ms each come to 450 ms; the bound sits 10 ms under that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 440ms);

  // Without a budget the client has no clock at all.
  EXPECT_EQ(client->throttle(), nullptr);
}

// Two passes. In the first, a 503 puts the call in a 4 s retry wait (10 × the 400 ms base that the
// fixture's 0.01 scale makes 4 ms). In the second, the 1 byte-per-second budget holds it in a
// throttle wait. A flag raised after 100 ms must end either wait well under 3 s with Cancelled.
TEST_F(ChunkDownloadTest, CancelEndsARetryWaitAndAThrottleWait) {
  auto o = test_options();
  o.retry_delay_scale = 10;  // 4 s first wait
  o.throttle_bps = 1;        // seconds per byte
  auto slow = make_client(service.url(), o);
  for (bool throttle_wait : {false, true}) {
    if (!throttle_wait) {
      Fault f;
      f.path_prefix = "/cdn/chunks/";
      f.status = 503;
      service.add_fault(f);
    }
    CancelFlag cancel;
    std::thread t([&] {
      std::this_thread::sleep_for(100ms);
      cancel.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto body = download_chunk(*slow, hash, std::nullopt, cancel);
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the asserts, so the thread never outlives cancel when an ASSERT returns early.
    t.join();
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().kind, ClientError::Kind::Cancelled);
    EXPECT_LT(took, 3s) << (throttle_wait ? "throttle" : "retry");
  }
  // A raised flag stops before any request.
  service.clear_log();
  CancelFlag raised;
  raised.cancel();
  // client is the fixture's unthrottled one, and the empty log shows the flag is checked before
  // anything is sent.
  EXPECT_EQ(download_chunk(*client, hash, std::nullopt, raised).error().kind, ClientError::Kind::Cancelled);
  EXPECT_TRUE(service.requests().empty());
}

// Sixteen threads each download the chunk four times through the same client, so all 64 downloads
// must succeed while running side by side.
TEST_F(ChunkDownloadTest, SixteenInFlightShareOneClient) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 4; ++k)
        if (download_chunk(*client, hash, std::nullopt).ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 64);
  // Each handle keeps its own connections, and they are reused: at most one per fetch in flight.
  std::set<int> connections;
  for (const auto& r : service.requests()) connections.insert(r.remote_port);
  // Each distinct remote port is one connection; more than 16 would mean connections opened per
  // request instead of reused.
  EXPECT_LE(connections.size(), 16u);
}


// The first two replies are 503s whose bodies stall for 60 s, and the request time-out is also 60
// s. The third attempt must succeed before the 20 s watchdog cancels, which shows a failed attempt
// is left without reading its body to the end.
TEST_F(ChunkDownloadTest, AStalledErrorBodyCostsNoTimeOut) {
  auto o = test_options();
  o.request_timeout = 60s;  // each stalled body would hold its attempt this long
  auto patient = make_client(service.url(), o);
  Fault stalled;
  stalled.path_prefix = "/cdn/chunks/";
  stalled.status = 503;
  stalled.body = "<html>busy</html>";
  stalled.stall = 60s;
  stalled.times = 2;
  service.add_fault(stalled);
  // Past this the download is given up (cancelled), far below the two time-outs it would cost.
  CancelFlag give_up;
  std::optional<Result<std::vector<std::uint8_t>, ClientError>> body;
  {
    // The watchdog exists only for the download call, so it can't fire during the checks below.
    playvane::testing::GiveUpAfter watchdog(20s, [&] { give_up.cancel(); });
    body = download_chunk(*patient, hash, std::nullopt, give_up);
  }
  ASSERT_TRUE(body->ok()) << body->error().text();
  EXPECT_EQ(service.requests().size(), 3u);
}

// The last argument is the chunk's stored compressed size. A body of exactly that size passes; a
// body one byte larger fails at once with a body error and isn't retried.
TEST_F(ChunkDownloadTest, ABodyLargerThanItsStoredSizeIsNotRetried) {
  const std::uint64_t zsize = built.frames.at(hash).size();
  auto exact = download_chunk(*client, hash, std::nullopt, CancelFlag{}, zsize);
  ASSERT_TRUE(exact.ok()) << exact.error().text();

  service.clear_log();
  auto smaller = download_chunk(*client, hash, std::nullopt, CancelFlag{}, zsize - 1);
  ASSERT_FALSE(smaller.ok());
  EXPECT_EQ(smaller.error().text(), "network: request or response body error");
  EXPECT_EQ(service.requests().size(), 1u);

  // Without a stored size the cap is the largest frame of a 16 MiB chunk.
  Fault huge;
  huge.path_prefix = "/cdn/chunks/";
  huge.status = 200;
  huge.content_type = "application/zstd";
  // One byte past the compression bound of a maximum-size chunk, the largest frame that can be
  // valid, so only the cap can reject it.
  huge.body.assign(ZSTD_COMPRESSBOUND(core::kMaxChunkSize) + 1, 'x');
  huge.times = -1;
  service.add_fault(huge);
  service.clear_log();
  // Serving 16 MiB under a sanitizer on a busy machine can take longer than the fixture's 3 s.
  auto o = test_options();
  o.request_timeout = 60s;
  auto patient = make_client(service.url(), o);
  auto capped = download_chunk(*patient, hash, std::nullopt);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().network.kind, NetworkError::Kind::Body);
  EXPECT_EQ(service.requests().size(), 1u);
}

}  // namespace
}  // namespace playvane::client
