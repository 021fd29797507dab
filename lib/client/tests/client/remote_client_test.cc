/*
 * Checks how RemoteClient builds addresses and requests: trimming of the service and content-host
 * addresses, the user agent check at creation, the headers of JSON posts, and the refusal of
 * header values that hold control bytes.
 */
#include <gtest/gtest.h>

#include "client_fixture.h"

namespace playvane::client {
namespace {

using playvane::testing::Fault;

// Every trailing slash goes, and the content host defaults to the service address plus /cdn.
TEST(RemoteClientTest, AddressLosesEveryTrailingSlash) {
  auto c = make_client("http://example.test:8080///");
  EXPECT_EQ(c->api(), "http://example.test:8080");
  EXPECT_EQ(c->cdn_base(), "http://example.test:8080/cdn");
}

TEST(RemoteClientTest, ContentHostRules) {
  auto c = make_client("http://a.test");
  struct Case {
    std::optional<std::string> value;
    std::string base;
  };
  const Case cases[] = {
      {"  https://cdn.test/x//  ", "https://cdn.test/x"},
      {"\u00A0\thttps://cdn.test\u3000", "https://cdn.test"},
      {"   ", "http://a.test/cdn"},
      {"///", ""},
      {std::nullopt, "http://a.test/cdn"},
  };
  // Each case first sets another host, so a reset to the default can be seen. Surrounding
  // whitespace, including no-break and ideographic spaces, is trimmed before the slashes. A blank
  // value falls back to the default, while a value of only slashes leaves an empty base.
  for (const auto& k : cases) {
    c->set_cdn_base("https://other.test");
    c->set_cdn_base(k.value ? std::optional<std::string_view>(*k.value) : std::nullopt);
    EXPECT_EQ(c->cdn_base(), k.base) << (k.value ? *k.value : "(none)");
  }
}

TEST(RemoteClientTest, UserAgentWithAForbiddenByteFailsConstruction) {
  auto o = test_options();
  // The launcher version goes into the user agent, so a line break there makes create fail with an
  // error that begins with "http client".
  o.launcher_version = "1.0\n";
  auto c = RemoteClient::create("http://127.0.0.1:1", o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text().rfind("http client", 0), 0u);
}

// The origin header is the service address, and the bearer token is sent only when one is given. A
// body_size of 2 is the "{}" body.
TEST_F(ServiceTest, PostJsonCarriesOriginTypeAndBearer) {
  auto with = client->post_json("/api/auth/sign-out", "tok", "{}");
  auto without = client->post_json("/api/auth/sign-out", std::nullopt, "{}");
  ASSERT_TRUE(client->send(with).ok());
  ASSERT_TRUE(client->send(without).ok());
  const auto log = service.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].header("origin"), service.url());
  EXPECT_EQ(log[0].header("content-type"), "application/json");
  EXPECT_EQ(log[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(log[0].header("user-agent"), "playvane-launcher/1.2.3 (linux)");
  EXPECT_EQ(log[0].body_size, 2u);
  EXPECT_FALSE(log[1].header("authorization").has_value());
}

// A header value with a control byte (a grant token from the service, say) must never be sent:
// a line break would let the value add headers of its own.
TEST_F(ServiceTest, HeaderValueWithAControlByteIsABuilderErrorAndIsNotSent) {
  // Each bad value is the grant followed by a CRLF and a header line, a DEL, or a NUL. The grant
  // is still cached, but the send fails at build time and the error text never holds the token.
  const std::string payload = playvane::testing::FakeService::make_grant_token(R"({"exp":9,"games":{}})");
  for (const std::string& bad : std::vector<std::string>{payload + "\r\nx-injected: 1", payload + std::string(1, '\x7f'),
                                payload + std::string(1, '\0')}) {
    client->set_grant(bad);
    ASSERT_TRUE(client->current_grant()) << "the first segment is readable, so the grant is cached";
    auto r = client->send(client->with_grant_header(client->get(service.url() + "/api/games")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ClientError::Kind::Network);
    EXPECT_EQ(r.error().text(), "network: builder error");
    EXPECT_EQ(r.error().text().find(bad), std::string::npos) << "no token in error texts";
  }
  // Nothing reached the service for any of the three values.
  EXPECT_TRUE(service.requests().empty());
  // A tab is allowed.
  auto ok = client->send(client->get(service.url() + "/api/games").set_header("x-note", "a\tb"));
  EXPECT_TRUE(ok.ok());
}

}  // namespace
}  // namespace playvane::client
