/*
 * Tests the general request path of PublisherClient against LoopbackServers.
 * publisher_request_value sends a method, a path and an optional JSON body with the client's
 * headers and returns whatever JSON comes back. A failed status becomes the reply's detail, and a
 * body that can't be read, or nests too deeply, becomes a decoding error. publisher_request
 * records a bad address that send_request then reports without sending anything, and a URL
 * fragment never reaches the server.
 */
#include "playvane/publisher/publisher_client.h"

#include <gtest/gtest.h>

#include "loopback_server.h"

namespace playvane::publisher {
namespace {

using testing::LoopbackServer;

// The default token "tok-secret" is distinctive, so tests can check that it never shows up in an
// error text.
PublisherClient make_client(const std::string& server, std::optional<std::string> token = "tok-secret") {
  auto c = PublisherClient::create(server, std::move(token));
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

TEST(PublisherRequestValue, CarriesAStudioRequestAndReturnsAnyJson) {
  LoopbackServer server([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/studios/s/members") res.set_content(R"([{"email":"a@b"},null,3])", "application/json");
    else if (req.path == "/api/text") res.set_content("plain words", "text/plain");
    else {
      res.status = 403;
      res.set_content(R"({"error":"Only owners can do that."})", "application/json");
    }
  });
  // The trailing slash is dropped from the base: the origin header below still equals
  // server.url().
  const PublisherClient client = make_client(server.url() + "/");

  auto list = publisher_request_value(client, "POST", "/api/studios/s/members", std::string(R"({"role":"admin"})"));
  ASSERT_TRUE(list.ok()) << list.error().text();
  // Any JSON value is accepted; here an array holding an object, a null and a number round-trips
  // unchanged.
  EXPECT_EQ(list->dump(), R"([{"email":"a@b"},null,3])");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"role":"admin"})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-secret");
  EXPECT_EQ(seen[0].header("origin"), server.url());

  auto text = publisher_request_value(client, "GET", "/api/text", std::nullopt);
  ASSERT_FALSE(text.ok());
  // A text/plain body fails to decode; the first link of the error chain is the general decoding
  // message.
  EXPECT_EQ(text.error().chain.front(), "error decoding response body");

  auto refused = publisher_request_value(client, "DELETE", "/api/studios/s", std::nullopt);
  ASSERT_FALSE(refused.ok());
  // A JSON error body with an "error" field gives just that field's text, with no status appended.
  EXPECT_EQ(refused.error().text(), "Only owners can do that.");
}

TEST(PublisherRequestValue, NestingBeyondTheReadersLimitIsADecodingError) {
  // nested(d) is d opening brackets followed by d closing ones.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  LoopbackServer server([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/deep") res.set_content(nested(100000), "application/json");
    else if (req.path == "/limit") res.set_content(nested(128), "application/json");
    else if (req.path == "/string") res.set_content(R"(["[[[[)" + std::string(500, '[') + R"("])", "application/json");
    else {
      res.status = 400;
      res.set_content(nested(100000), "application/json");
    }
  });
  const PublisherClient client = make_client(server.url());

  auto deep = publisher_request_value(client, "GET", "/deep", std::nullopt);
  ASSERT_FALSE(deep.ok());
  // Depth 128 is accepted and depth 129 is refused, with the position of the 129th bracket given
  // as column 129.
  EXPECT_EQ(deep.error().text(), "error decoding response body: recursion limit exceeded at line 1 column 129");

  auto limit = publisher_request_value(client, "GET", "/limit", std::nullopt);
  ASSERT_TRUE(limit.ok()) << limit.error().text();
  EXPECT_EQ(limit->dump(), nested(128));
  // Brackets inside a text are not nesting.
  auto in_text = publisher_request_value(client, "GET", "/string", std::nullopt);
  // The 500 brackets sit inside a JSON string, so the reply parses even though they exceed the
  // limit.
  ASSERT_TRUE(in_text.ok()) << in_text.error().text();

  // An error body that deep is shown as its text, like any body that is not a JSON object.
  auto refused = publisher_request_value(client, "GET", "/refused", std::nullopt);
  ASSERT_FALSE(refused.ok());
  // An unreadable error body is shown verbatim, with the status appended in parentheses.
  EXPECT_EQ(refused.error().text(), nested(100000) + " (400 Bad Request)");
}

TEST(PublisherRequest, AnAddressThatIsNoUrlFailsWhenSentAndSendsNothing) {
  // An empty base can't form a URL; the error is kept on the request instead of failing here.
  const PublisherClient client = make_client("");
  const PublisherRequest request = publisher_request(client, "GET", "/api/games");
  ASSERT_TRUE(request.error.has_value());
  auto sent = send_request(request);
  ASSERT_FALSE(sent.ok());
  // The URL error text is reported, and the token does not appear in it.
  EXPECT_NE(sent.error().text().find("relative URL without a base"), std::string::npos) << sent.error().text();
  EXPECT_EQ(sent.error().text().find("tok-secret"), std::string::npos);
}

TEST(PublisherRequest, TheFragmentIsNeverSent) {
  LoopbackServer server([](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  const PublisherClient client = make_client(server.url());
  // Everything from '#' on is a fragment, so the query is cut to "channel=be".
  auto r = publisher_request_value(client, "GET", "/api/games/g/chunks/h?channel=be#ta", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/api/games/g/chunks/h?channel=be");
}

}  // namespace
}  // namespace playvane::publisher
