/*
 * Tests the publishing calls (upload_chunk, query_missing_chunks, create_version) and the client's
 * base and header handling, against LoopbackServers that record each request. The client is built
 * with a 20 ms retry base and a fixed launcher version, so headers and retry timing can be
 * checked. Upload tries are spaced at least base, 2×base, 4×base and 8×base apart and stop after
 * five tries, and a StopSignal cuts short a retry wait or a stalled reply. Other tests pin the
 * percent-encoding of slugs and channels, the accepted and refused shapes of the missing-chunk
 * answer, and the pointer read back from create_version.
 */
#include "playvane/publisher/publishing_requests.h"

#include <atomic>
#include <optional>
#include <thread>
#include <mutex>

#include <gtest/gtest.h>

#include "loopback_server.h"
#include "playvane/core/hash.h"
#include "playvane/testing/give_up_after.h"

namespace playvane::publisher {
namespace {

using namespace std::chrono_literals;
using testing::DeadPort;
using testing::LoopbackServer;

// With this base the four waits before a fifth try are 20, 40, 80 and 160 ms, 300 ms in all.
constexpr auto kRetryBase = 20ms;

PublisherClient make_client(const std::string& server, std::optional<std::string> token = "tok-secret") {
  PublisherClientOptions options;
  options.upload_retry_base = kRetryBase;
  // The launcher version appears in the user-agent header checked below.
  options.launcher_version = "9.9.9";
  auto c = PublisherClient::create(server, std::move(token), options);
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

// A well-formed 64-hex hash, used wherever a chunk name is needed.
const std::string kHash = core::blake3_hex(std::string_view("chunk"));
// The frame is sent as the raw request body.
const std::vector<std::uint8_t> kFrame = {1, 2, 3, 4};

TEST(PublisherClient, BaseLosesTrailingSlashesAndEveryRequestCarriesItsHeaders) {
  LoopbackServer server([](const httplib::Request&, httplib::Response& res) { res.status = 201; });
  // Both trailing slashes are removed from the base.
  const PublisherClient client = make_client(server.url() + "//");
  EXPECT_EQ(client.base(), server.url());

  ASSERT_TRUE(upload_chunk(client, "g", kHash, "beta", 5, kFrame).ok());
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/api/games/g/chunks/" + kHash + "?channel=beta");
  EXPECT_EQ(seen[0].header("origin"), server.url());
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-secret");
  // x-chunk-size carries the size argument (5), not the frame's four-byte length.
  EXPECT_EQ(seen[0].header("x-chunk-size"), "5");
  EXPECT_EQ(seen[0].header("user-agent"), "playvane-launcher/9.9.9 (linux)");
  // The raw frame is sent with no content-type header.
  EXPECT_EQ(seen[0].header("content-type"), "");
  EXPECT_EQ(seen[0].body, std::string("\x01\x02\x03\x04", 4));
}

TEST(PublisherClient, WithoutATokenNoAuthorizationIsSent) {
  LoopbackServer server([](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  const PublisherClient client = make_client(server.url(), std::nullopt);
  ASSERT_TRUE(upload_chunk(client, "g", kHash, "beta", 5, kFrame).ok());
  ASSERT_EQ(server.requests().size(), 1u);
  // Without a token the authorization header is left out, not sent empty.
  EXPECT_FALSE(server.requests()[0].headers.contains("authorization"));
}

TEST(PublisherClient, ATokenWithAControlByteSendsNothingAndIsNeverShown) {
  LoopbackServer server([](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  // The newline makes the header value invalid: nothing is sent, and the error text hides the
  // token, including the part after the newline.
  const PublisherClient client = make_client(server.url(), std::string("tok\nen-secret"));
  auto r = query_missing_chunks(client, "g", "beta", std::vector<std::string>{kHash});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().find("en-secret"), std::string::npos) << r.error().text();
  EXPECT_TRUE(server.requests().empty());
}

struct RetryCase {
  std::string name;
  std::vector<int> statuses;  // one per try; the last repeats
  bool succeeds;
  std::size_t tries;
  std::string message;
};

TEST(UploadChunk, RetriesOnlyTransientFailuresWithGrowingWaits) {
  // 2xx ends the tries, 429 and 5xx are retried up to five tries in all, and other statuses fail
  // at once. 401 shows only the detail; the other failures append the status.
  const RetryCase cases[] = {
      {"503 four times then 201", {503, 503, 503, 503, 201}, true, 5, ""},
      {"503 five times", {503}, false, 5, "busy (503 Service Unavailable)"},
      {"400 once", {400}, false, 1, "busy (400 Bad Request)"},
      {"429 then 200", {429, 200}, true, 2, ""},
      {"500 then 404", {500, 404}, false, 2, "busy (404 Not Found)"},
      {"401 is final", {401}, false, 1, "busy"},
  };
  for (const auto& c : cases) {
    std::atomic<std::size_t> n{0};
    LoopbackServer server([&](const httplib::Request&, httplib::Response& res) {
      const std::size_t i = n++;
      // The index is clamped to the last status, so a one-element list repeats on every try.
      res.status = c.statuses[std::min(i, c.statuses.size() - 1)];
      res.set_content(R"({"error":"busy"})", "application/json");
    });
    const PublisherClient client = make_client(server.url());
    auto r = upload_chunk(client, "g", kHash, "beta", 5, kFrame);
    EXPECT_EQ(r.ok(), c.succeeds) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), c.message) << c.name;
    }

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), c.tries) << c.name;
    for (std::size_t i = 1; i < seen.size(); ++i) {
      // The wait before try i is at least base × 2^(i-1): 20, 40, 80, then 160 ms.
      EXPECT_GE(seen[i].at - seen[i - 1].at, kRetryBase * (1 << (i - 1))) << c.name << " wait " << i;
      EXPECT_EQ(seen[i].body, seen[0].body) << c.name;  // every try sends the whole frame again
    }
  }
}

// Each reply promises a 64-byte body whose provider blocks for up to 60 s. The upload must decide
// from the status alone, without waiting for the body, or the three tries would cost three
// 60-second time-outs.
TEST(UploadChunk, StalledRepliesJudgedByStatusCostNoTimeOut) {
  // Two 503s, then a 201, each announcing a body that never comes.
  std::atomic<bool> released{false};
  std::atomic<int> n{0};
  LoopbackServer server([&](const httplib::Request&, httplib::Response& res) {
    // The first two tries get 503, and every later one gets 201.
    res.status = n++ < 2 ? 503 : 201;
    res.set_content_provider(64, "application/json", [&](std::size_t, std::size_t, httplib::DataSink&) {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!released && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
      // Returning false ends the body without writing anything.
      return false;
    });
  });
  PublisherClientOptions options;
  options.upload_retry_base = kRetryBase;
  options.request_timeout = 60s;  // each stalled body would hold its try this long
  auto client = PublisherClient::create(server.url(), std::string("tok"), options);
  ASSERT_TRUE(client.ok());
  // Past this the upload is given up, far below the three time-outs it would cost.
  StopSignal give_up;
  // Held in an optional so the result can be assigned inside the watchdog's scope.
  std::optional<Status<MessageError>> r;
  {
    // The watchdog raises give_up after 20 s; leaving this scope destroys it before the stalled
    // bodies are released.
    playvane::testing::GiveUpAfter watchdog(20s, [&] { give_up.raise(); });
    r = upload_chunk(*client, "g", kHash, "beta", 5, kFrame, &give_up);
  }
  // Releases the blocked providers so the server threads can finish and the server can stop.
  released = true;
  EXPECT_TRUE(r->ok()) << r->error().text();
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(UploadChunk, RetryDecisionTable) {
  // The first argument counts earlier tries from zero. Any 2xx is Done. Status 0 (no reply), 429
  // and 500–599 are retried through try 3, while try 4, the fifth, fails. Redirects, other 4xx and
  // 600 fail at once.
  EXPECT_EQ(judge_upload_try(0, 200), UploadVerdict::Done);
  EXPECT_EQ(judge_upload_try(4, 299), UploadVerdict::Done);
  for (int status : {0, 429, 500, 503, 599}) {
    EXPECT_EQ(judge_upload_try(0, status), UploadVerdict::Retry) << status;
    EXPECT_EQ(judge_upload_try(3, status), UploadVerdict::Retry) << status;
    EXPECT_EQ(judge_upload_try(4, status), UploadVerdict::Fail) << status;
  }
  for (int status : {301, 400, 401, 403, 404, 409, 413, 428, 600}) {
    EXPECT_EQ(judge_upload_try(0, status), UploadVerdict::Fail) << status;
  }
}

TEST(UploadChunk, FiveRefusedConnectionsGiveTheConnectionError) {
  DeadPort dead;
  const PublisherClient client = make_client(dead.url());
  const auto start = std::chrono::steady_clock::now();
  auto r = upload_chunk(client, "g", kHash, "beta", 5, kFrame);
  ASSERT_FALSE(r.ok());
  // rfind(prefix, 0) == 0 tests that the first chain link starts with the connection-error text
  // naming the URL.
  EXPECT_EQ(r.error().chain.front().rfind("error sending request for url (" + dead.url(), 0), 0u) << r.error().text();
  EXPECT_EQ(r.error().text().find("tok-secret"), std::string::npos);
  // Four waits of 1, 2, 4 and 8 times the base came before the fifth try.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kRetryBase * 15);
}

// A 60 s base means the first wait alone would exceed the 30 s bound checked below, unless the
// stop signal cuts it short.
TEST(UploadChunk, RaisingStopAbandonsTheRetryWait) {
  LoopbackServer server([](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  PublisherClientOptions options;
  options.upload_retry_base = 60s;
  auto client = PublisherClient::create(server.url(), std::nullopt, options);
  ASSERT_TRUE(client.ok());
  StopSignal stop;
  // Waits until the server has seen the first try, so the signal is raised during the retry wait.
  std::thread raiser([&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server.requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    stop.raise();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = upload_chunk(*client, "g", kHash, "beta", 5, kFrame, &stop);
  raiser.join();
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(QueryMissingChunks, SendsTheHashesAndReadsTheAnswer) {
  LoopbackServer server([](const httplib::Request&, httplib::Response& res) {
    // The unknown "extra" field is ignored.
    res.set_content(R"({"present":{"aa":7},"missing":["bb","cc"],"extra":null})", "application/json");
  });
  const PublisherClient client = make_client(server.url());
  // The channel "a b" goes into the query as %20, and the body keeps the hashes in the given
  // order.
  auto r = query_missing_chunks(client, "g", "a b", std::vector<std::string>{"cc", "aa", "bb"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->missing, (std::vector<std::string>{"bb", "cc"}));
  EXPECT_EQ(r->present, (std::map<std::string, std::uint32_t>{{"aa", 7}}));

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/games/g/chunks/missing?channel=a%20b");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("origin"), server.url());
  EXPECT_EQ(seen[0].body, R"({"hashes":["cc","aa","bb"]})");
}

TEST(QueryMissingChunks, RepliesThatAreNotTheRecordFail) {
  // Failing replies: an empty body, a missing `present`, a repeated field, a size of 2^32 that
  // overflows 32 bits, a negative size, and a bare string. Some checks match only the common
  // prefix, so the decoder's detail may vary there.
  const std::pair<std::string, std::string> cases[] = {
      {"", "error decoding response body: "},
      {R"({"missing":[]})", "error decoding response body: missing field `present`"},
      {R"({"missing":[],"missing":[],"present":{}})", "error decoding response body: duplicate field `missing`"},
      {R"({"missing":[],"present":{"a":4294967296}})", "error decoding response body: "},
      {R"({"missing":[],"present":{"a":-1}})", "error decoding response body: "},
      {R"("text")", "error decoding response body: invalid type: string \"text\", expected struct MissingChunks"},
  };
  for (const auto& [body, prefix] : cases) {
    LoopbackServer server([&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
    auto r = query_missing_chunks(make_client(server.url()), "g", "beta", std::vector<std::string>{"aa"});
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().text().rfind(prefix, 0), 0u) << body << " gave " << r.error().text();
    // Each failure has two links: the decoding heading and the decoder's detail.
    EXPECT_EQ(r.error().chain.size(), 2u) << body;
  }

  // The two-element array form is the same record.
  LoopbackServer array_server(
      [](const httplib::Request&, httplib::Response& res) { res.set_content(R"([["x"],{"y":3}])", "application/json"); });
  auto r = query_missing_chunks(make_client(array_server.url()), "g", "beta", std::vector<std::string>{"x", "y"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->missing, std::vector<std::string>{"x"});
  EXPECT_EQ(r->present.at("y"), 3u);
}

TEST(QueryMissingChunks, FailedStatusesUseTheDetailRule) {
  LoopbackServer server([](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content(R"({"error":"not a member of this studio"})", "application/json");
  });
  auto r = query_missing_chunks(make_client(server.url()), "g", "beta", std::vector<std::string>{"aa"});
  ASSERT_FALSE(r.ok());
  // A 403 with an error field gives that detail alone, with no status appended.
  EXPECT_EQ(r.error().text(), "not a member of this studio");
}

TEST(PublishingRequests, EachValueIsEncodedAsTheComponentItFills) {
  struct Case {
    std::string slug, channel;
    std::string path_start, query;  // as sent, after "/api/games/"
  };
  const Case cases[] = {
      {"g", "beta", "g/", "channel=beta"},
      {"g", "a b", "g/", "channel=a%20b"},
      // Left as they are, '#' would cut the channel short and '&' would add a query pair.
      {"g", "be#ta", "g/", "channel=be%23ta"},
      {"g", "x&y=1+2%", "g/", "channel=x%26y%3D1%2B2%25"},
      {"g", "\xC3\xA9t\xC3\xA9", "g/", "channel=%C3%A9t%C3%A9"},
      {"a/b?c", "beta", "a%2Fb%3Fc/", "channel=beta"},
      // Left as they are, dot segments would be removed: ".." would ask for /api/chunks/....
      {"..", "beta", "%2E%2E/", "channel=beta"},
      {".", "..", "%2E/", "channel=.."},
  };
  for (const auto& c : cases) {
    // The server decodes each query back into a channel, showing that the encoding preserves the
    // value.
    std::mutex mutex;
    std::vector<std::string> channels;  // as the service reads them back
    LoopbackServer server([&](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Recorded under the test's own mutex, because the handler can run on several server
        // threads.
        channels.push_back(req.get_param_value("channel"));
      }
      if (req.method == "POST") res.set_content(R"({"missing":[],"present":{}})", "application/json");
      else res.status = 201;
    });
    const PublisherClient client = make_client(server.url());
    ASSERT_TRUE(query_missing_chunks(client, c.slug, c.channel, std::vector<std::string>{kHash}).ok()) << c.channel;
    ASSERT_TRUE(upload_chunk(client, c.slug, kHash, c.channel, 5, kFrame).ok()) << c.channel;

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/api/games/" + c.path_start + "chunks/missing?" + c.query);
    EXPECT_EQ(seen[1].target, "/api/games/" + c.path_start + "chunks/" + kHash + "?" + c.query);
    // Both requests decode back to the exact channel that was given.
    EXPECT_EQ(channels, (std::vector<std::string>{c.channel, c.channel}));
  }
}

TEST(CreateVersion, FormEncodesTheChannelAndReadsThePointer) {
  LoopbackServer server([](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content(R"({"game":"g","channel":"a b","version":"1.0+build_7","manifest_key":"m/k",)"
                    R"("manifest_sha256":")" + std::string(64, 'a') +
                        R"(","total_size":5,"published_at":"now"})",
                    "application/json");
  });
  core::Manifest m;
  m.game = "g";
  m.version = "1.0+build_7";
  m.files.push_back(core::FileEntry{"f", 5, core::blake3_hex(std::string_view("hello")), false,
                                    {core::ChunkRef{core::blake3_hex(std::string_view("hello")), 0, 5, 14}}});
  // Here the channel is form-encoded, "a b" becoming "a+b" unlike the %20 of the chunk requests,
  // while "+" and "_" in the version stay literal in the path.
  auto r = create_version(make_client(server.url()), "g", "1.0+build_7", "a b", m);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->channel, "a b");
  EXPECT_EQ(r->total_size, 5u);
  // The reply has no privacy field, and the pointer reads that as not private.
  EXPECT_FALSE(r->is_private);

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/api/games/g/versions/1.0+build_7?channel=a+b");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // The body is exactly the manifest's JSON form.
  EXPECT_EQ(seen[0].body, core::manifest_to_json(m));
}

TEST(CreateVersion, AReplyWithoutThePointerFieldsFails) {
  // A 200 reply of "{}" lacks every pointer field and fails as a decoding error.
  LoopbackServer server([](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  auto r = create_version(make_client(server.url()), "g", "1", "beta", core::Manifest{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain.front(), "error decoding response body");
}

}  // namespace
}  // namespace playvane::publisher
