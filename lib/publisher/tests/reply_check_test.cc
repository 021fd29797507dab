/*
 * Checks check_publisher_response. A status from 200 to 299 returns the reply unchanged, even with
 * an error-looking body. Any other status becomes an error whose exact text the table below spells
 * out.
 */
#include <gtest/gtest.h>

#include "playvane/publisher/publisher_client.h"

namespace playvane::publisher {
namespace {

// One failing reply: its status and body, and the exact error text expected for them.
struct DetailCase {
  int status;
  std::string body;
  std::string message;
};

TEST(CheckPublisherResponse, SuccessPassesTheReplyThrough) {
  // 299 shows that the top of the 2xx range still passes.
  for (int status : {200, 201, 204, 299}) {
    auto r = check_publisher_response(PublisherReply{status, "{\"error\":\"x\"}", std::nullopt});
    ASSERT_TRUE(r.ok()) << status;
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, "{\"error\":\"x\"}");
  }
}

TEST(CheckPublisherResponse, MessageComesFromTheReplyDetail) {
  // Per the table, "error_description" wins over "error". A non-string "error" falls back to
  // "message" or to the whole body. 401 and 403 get no status suffix. An unknown code reads
  // "<unknown status code>". A stray 0xFF byte becomes U+FFFD.
  const DetailCase cases[] = {
      {404, "", " (404 Not Found)"},
      {401, R"({"error":"expired"})", "expired"},
      {403, "denied", "denied"},
      {401, "", ""},
      {500, R"({"error_description":"a","error":"b"})", "a (500 Internal Server Error)"},
      {400, R"({"error":5,"message":"m"})", "m (400 Bad Request)"},
      {400, R"({"error":5})", R"({"error":5} (400 Bad Request))"},
      {409, R"(["error","x"])", R"(["error","x"] (409 Conflict))"},
      {422, R"({"message":"bad manifest"})", "bad manifest (422 Unprocessable Entity)"},
      {599, "x", "x (599 <unknown status code>)"},
      {503, "busy", "busy (503 Service Unavailable)"},
      {302, "moved", "moved (302 Found)"},
      {503, "\xff" "ok", "\xEF\xBF\xBDok (503 Service Unavailable)"},
  };
  for (const auto& c : cases) {
    auto r = check_publisher_response(PublisherReply{c.status, c.body, std::nullopt});
    ASSERT_FALSE(r.ok()) << c.status << " " << c.body;
    EXPECT_EQ(r.error().text(), c.message) << c.status << " " << c.body;
    // Each failure is a single error, with no outer context added.
    EXPECT_EQ(r.error().chain.size(), 1u);
  }
}

TEST(CheckPublisherResponse, BodyThatBrokeOffReadsAsEmpty) {
  // The third field is an error from reading the body, so the half-read body is ignored and only
  // the status text remains.
  auto r = check_publisher_response(PublisherReply{502, R"({"error":"half)", MessageError("broken body")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), " (502 Bad Gateway)");
}

}  // namespace
}  // namespace playvane::publisher
