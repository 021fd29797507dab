/*
 * Feeds canned replies from the fake service through send and then check_response, one table row
 * per status, body and content type. send succeeds whatever status arrives, and only
 * check_response turns a status into a ClientError, whose kind and text each row pins.
 */
#include <gtest/gtest.h>

#include "client_fixture.h"

namespace playvane::client {
namespace {

using playvane::testing::Fault;

TEST_F(ServiceTest, StatusTable) {
  // One reply and the outcome it should give; an empty kind means check_response passes, and text
  // is then unused.
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::optional<ClientError::Kind> kind;  // none: passes
    std::string text;
  };
  // Per the rows: 2xx passes and 404 becomes NotFound naming the subject. For 401 and 403, a
  // string "error" field is shown as the message; a non-string field, a non-JSON body or a JSON
  // array falls back to "request failed". Any other status becomes Server, with the JSON error or
  // "request failed" plus the code and reason, and "<unknown status code>" for 599.
  const Case cases[] = {
      {200, "{}", "application/json", std::nullopt, ""},
      {204, "", "application/json", std::nullopt, ""},
      {404, R"({"error":"gone"})", "application/json", ClientError::Kind::NotFound, "not found: game list"},
      {401, R"({"error":"Session expired."})", "application/json", ClientError::Kind::Message, "Session expired."},
      {403, R"({"error":"Not yours."})", "application/json", ClientError::Kind::Message, "Not yours."},
      {401, R"({"error":5})", "application/json", ClientError::Kind::Message, "request failed"},
      {403, "denied", "text/plain", ClientError::Kind::Message, "request failed"},
      {403, "[\"error\"]", "application/json", ClientError::Kind::Message, "request failed"},
      {500, "<html><body>oops</body></html>", "text/html", ClientError::Kind::Server,
       "server error: request failed (500 Internal Server Error)"},
      {503, R"({"error":"maintenance"})", "application/json", ClientError::Kind::Server,
       "server error: maintenance (503 Service Unavailable)"},
      {418, "", "text/plain", ClientError::Kind::Server, "server error: request failed (418 I'm a teapot)"},
      {599, "", "text/plain", ClientError::Kind::Server,
       "server error: request failed (599 <unknown status code>)"},
      {302, "", "text/plain", ClientError::Kind::Server, "server error: request failed (302 Found)"},
  };
  for (const auto& c : cases) {
    Fault f;
    f.path_prefix = "/api/games";
    f.status = c.status;
    f.body = c.body;
    f.content_type = c.content_type;
    service.add_fault(f);
    auto sent = client->send(client->get(service.url() + "/api/games"));
    // A transport error here means the reply never arrived, so the status under test can't be
    // checked and the row stops.
    ASSERT_TRUE(sent.ok()) << c.status << ": " << sent.error().text();
    EXPECT_EQ(sent->status, c.status);
    auto r = check_response(std::move(sent).value(), "game list");
    if (!c.kind) {
      EXPECT_TRUE(r.ok()) << c.status;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.status;
    EXPECT_EQ(r.error().kind, *c.kind) << c.status;
    EXPECT_EQ(r.error().text(), c.text) << c.status;
  }
}

}  // namespace
}  // namespace playvane::client
