#include <gtest/gtest.h>

#include <thread>

#include "client_fixture.h"
#include "credentialed_request.h"

namespace playvane::client {
namespace {

using playvane::testing::Fault;
using playvane::testing::FakeService;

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

  const auto there = other.requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_FALSE(there[0].header("authorization"));
  EXPECT_FALSE(there[0].header("x-playvane-grant"));
  EXPECT_TRUE(there[0].header("accept"));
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
  loop.times = -1;
  service.add_fault(loop);
  auto r = client->send(client->get(service.url() + "/loop"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "network: error following redirect for url (" + service.url() + "/loop)");
  EXPECT_EQ(service.requests().size(), static_cast<std::size_t>(kMaxRedirects + 1));
}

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
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ClientError::Kind::Cancelled);
  EXPECT_LT(took, std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace playvane::client
