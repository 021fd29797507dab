/*
 * Drives the HTTP client against a fake service, a port with nothing listening and a raw-reply
 * server, and checks how each failure is classed and worded. Faults registered on the service by
 * path prefix make it redirect, delay, cut, drop or stall a reply. Each test then reads the
 * service's request log to see what actually arrived. Errors are checked by kind, by
 * is_unreachable and by exact text, so any change of wording shows here. A send separates
 * transport failures, which are not ok, from body problems, which come back as an ok reply with
 * body_error or body_too_large set.
 */
#include <gtest/gtest.h>

#include <thread>

#include "client_fixture.h"
#include "credentialed_request.h"
#include "raw_reply_server.h"

namespace playvane::client {
namespace {

using playvane::testing::Fault;
using playvane::testing::FakeService;
using namespace std::chrono_literals;

// Two faults are set. A 302 on the channel path points to another server, and a 307 on /api/games
// points to a relative path on the same service. Credentials must be dropped on the first hop
// only.
TEST_F(ServiceTest, RedirectToAnotherHostDropsCredentials) {
  FakeService other;
  Fault away;
  away.path_prefix = "/cdn/channels";
  away.status = 302;
  away.location = other.url() + "/api/me";
  service.add_fault(away);
  Fault same;
  same.path_prefix = "/api/games";
  same.status = 307;
  same.location = "/api/me";
  service.add_fault(same);

  auto a = client->send(credentialed(service.url() + "/cdn/channels/g/s.json"));
  ASSERT_TRUE(a.ok()) << a.error().text();
  auto b = client->send(credentialed(service.url() + "/api/games"));
  ASSERT_TRUE(b.ok()) << b.error().text();

  // The other server sees one request with no authorization or grant header but still with accept,
  // so only the sensitive headers are stripped.
  const auto there = other.requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_FALSE(there[0].header("authorization"));
  EXPECT_FALSE(there[0].header("x-playvane-grant"));
  EXPECT_TRUE(there[0].header("accept"));
  // The same-host hop lands on /api/me and keeps both credential headers unchanged.
  const auto here = service.requests_to("/api/me");
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(here[0].header("authorization"), "Bearer secret");
  EXPECT_EQ(here[0].header("x-playvane-grant"), "grant");
  client.reset();  // closes its connection to `other` before `other` stops
}

TEST_F(ServiceTest, EndlessRedirectsFail) {
  Fault loop;
  loop.path_prefix = "/loop";
  loop.status = 302;
  loop.location = "/loop";
  // times = -1 keeps the fault active for every request, so /loop redirects to itself without end.
  loop.times = -1;
  service.add_fault(loop);
  auto r = client->send(client->get(service.url() + "/loop"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "network: error following redirect for url (" + service.url() + "/loop)");
  // The first request and each followed hop reach the service before the client gives up. Were
  // kMaxRedirects 10, the log would hold 11 requests.
  EXPECT_EQ(service.requests().size(), static_cast<std::size_t>(kMaxRedirects + 1));
}

// DeadPort gives an address with no listener. The refused connect is a Network error counted as
// unreachable, and its text names the full request address.
TEST(NetworkFailureTest, RefusedConnectionIsUnreachable) {
  const playvane::testing::DeadPort dead;
  const std::string url = dead.url();
  auto client = make_client(url);
  auto r = fetch_games(*client, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ClientError::Kind::Network);
  EXPECT_TRUE(r.error().is_unreachable());
  EXPECT_EQ(r.error().text(), "network: error sending request for url (" + url + "/api/games)");
}

// A 200 ms time-out meets a 1.5 s delay. The time-out is reported as a network error that is both
// a timeout and unreachable.
TEST_F(ServiceTest, TimeOutIsUnreachable) {
  auto o = test_options();
  o.request_timeout = std::chrono::milliseconds(200);
  auto quick = make_client(service.url(), o);
  Fault slow;
  slow.path_prefix = "/api/games";
  slow.delay = std::chrono::milliseconds(1500);
  service.add_fault(slow);
  auto r = fetch_games(*quick, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ClientError::Kind::Network);
  EXPECT_TRUE(r.error().network.is_timeout());
  EXPECT_TRUE(r.error().is_unreachable());
}

// A truncated body still gives an ok reply with status 200. The failure is carried in body_error
// instead of failing the send.
TEST_F(ServiceTest, BrokenBodiesAndDroppedConnections) {
  service.publish("g", "1", {{"a.bin", playvane::testing::random_bytes(5000, 1)}});
  Fault cut;
  cut.path_prefix = "/api/games";
  cut.truncate = true;
  service.add_fault(cut);
  auto r = client->send(client->get(service.url() + "/api/games"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(r->body_error.has_value());
  EXPECT_EQ(r->body_error->text(), "request or response body error");

  // A dropped connection does fail the send, as a Send error. Unlike a refused connect or a
  // time-out, it is not classed as unreachable.
  Fault drop;
  drop.path_prefix = "/api/games";
  drop.drop = true;
  service.add_fault(drop);
  auto d = fetch_games(*client, std::nullopt);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().kind, ClientError::Kind::Network);
  EXPECT_FALSE(d.error().is_unreachable());
  EXPECT_EQ(d.error().network.kind, NetworkError::Kind::Send);

  // And the client recovers on the next request.
  EXPECT_TRUE(fetch_games(*client, std::nullopt).ok());
}

// A second thread cancels after 100 ms while the request waits on a 2.5 s delay. The send must end
// as Cancelled, well inside a 2 s bound.
TEST_F(ServiceTest, CancelInterruptsATransfer) {
  Fault slow;
  slow.path_prefix = "/slow";
  slow.delay = std::chrono::milliseconds(2500);
  service.add_fault(slow);
  CancelFlag cancel;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = client->send(client->get(service.url() + "/slow"), &cancel);
  const auto took = std::chrono::steady_clock::now() - start;
  // The thread is joined before the asserts, so an assertion that returns early never leaves it
  // running against a destroyed cancel flag.
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ClientError::Kind::Cancelled);
  EXPECT_LT(took, std::chrono::milliseconds(2000));
}


TEST(NetworkFailureTest, AReplyThatIsNotHttpIsNoReply) {
  // No valid HTTP/1.x server sends any of these: no status line, an unknown version, a status past
  // three digits and a one-digit status. Each counts as a failed send, not as a reply.
  const std::string replies[] = {
      "garbage\r\n\r\n",
      "HTTP/3.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
      "HTTP/1.1 99999 OK\r\nContent-Length: 2\r\n\r\nok",
      "HTTP/1.1 2 OK\r\nContent-Length: 2\r\n\r\nok",
  };
  for (const auto& raw : replies) {
    RawReplyServer server(raw);
    auto client = make_client(server.url());
    const std::string url = server.url() + "/api/games";
    auto r = client->send(client->get(url));
    ASSERT_FALSE(r.ok()) << raw;
    EXPECT_EQ(r.error().network.kind, NetworkError::Kind::Send) << raw;
    EXPECT_EQ(r.error().text(), "network: error sending request for url (" + url + ")") << raw;
  }
  // An address the client cannot send to at all is still a builder error.
  auto client = make_client("http://127.0.0.1:1");
  // The client cannot send to an ftp address at all, so the request fails before any connection,
  // with the builder error text.
  auto r = client->send(client->get("ftp://127.0.0.1:1/x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "network: builder error");
}

// Marks only a 404 body as unneeded, which lets the client skip reading it.
bool not_found_alone(int status) { return status == 404; }

// The 404 head arrives but its body stalls for 60 s. Because body_unneeded rejects 404 bodies,
// send returns at once with body_skipped set and no body_error.
TEST_F(ServiceTest, AStalledBodyNobodyReadsIsNotWaitedFor) {
  Fault stalled;
  stalled.path_prefix = "/cdn/chunks/";
  stalled.status = 404;
  stalled.body = R"({"error":"no such chunk"})";
  stalled.stall = 60s;  // far beyond the request time-out of 3 s
  service.add_fault(stalled);
  HttpRequest request = client->get(service.url() + "/cdn/chunks/x.zst");
  request.body_unneeded = not_found_alone;
  auto r = client->send(request);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(r->body_error.has_value()) << r->body_error->detail;
  EXPECT_TRUE(r->body_skipped);

  // A short body that is not needed still ends normally and keeps the connection.
  service.clear_log();
  for (int i = 0; i < 2; ++i) {
    auto quick = client->send(request);
    ASSERT_TRUE(quick.ok());
    EXPECT_EQ(quick->status, 404);
    EXPECT_TRUE(quick->body.empty());
  }
  const auto log = service.requests();
  ASSERT_EQ(log.size(), 2u);
  // Equal remote ports mean the second request reused the first one's connection, so skipping a
  // short body did not close it.
  EXPECT_EQ(log[0].remote_port, log[1].remote_port);
}

TEST_F(ServiceTest, ABodyBeyondTheRequestsCapIsABodyError) {
  service.publish("g", "1", {{"a.bin", playvane::testing::random_bytes(5000, 1)}});
  HttpRequest request = client->get(service.url() + "/api/games");
  const auto whole = client->send(request);
  ASSERT_TRUE(whole.ok());
  // A cap one byte below the real body length gives a body error with body_too_large. A cap equal
  // to the length passes, so the cap is inclusive.
  request.max_body_bytes = whole->body.size() - 1;
  auto r = client->send(request);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->body_error.has_value());
  EXPECT_TRUE(r->body_too_large);
  EXPECT_EQ(r->body_error->text(), "request or response body error");
  request.max_body_bytes = whole->body.size();
  auto exact = client->send(request);
  ASSERT_TRUE(exact.ok());
  EXPECT_FALSE(exact->body_error.has_value());
}

}  // namespace
}  // namespace playvane::client
