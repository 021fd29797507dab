/*
 * Tests user_message, which turns a ClientError into the text shown to the player. Connection and
 * time-out failures both read as an unreachable server, disk-space errors are given in whole
 * megabytes, and server, decode and cancel errors keep their own text.
 */
#include "playvane/engine/user_message.h"

#include <gtest/gtest.h>

#include "playvane/client/remote_client.h"
#include "playvane/testing/dead_port.h"

namespace playvane::engine {
namespace {

using client::ClientError;
using client::NetworkError;

// Sizes are in megabytes of 10^6 bytes, rounded down: 1'999'999 bytes reads as 1 MB and 999'999 as
// 0 MB, while 5'000'000'000 reads as 5000.
TEST(UserMessageTest, Mapping) {
  struct Case {
    const char* name;
    ClientError error;
    std::string text;
  } cases[] = {
      {"disk space rounds down", ClientError::disk_space(1'999'999, 999'999),
       "Not enough disk space. This needs 1 MB and 0 MB is free."},
      {"disk space large", ClientError::disk_space(5'000'000'000, 3'000'000'000),
       "Not enough disk space. This needs 5000 MB and 3000 MB is free."},
      {"refused", ClientError::from_network(NetworkError::send("http://x/", NetworkError::Cause::Connect)),
       "Can't reach the update server."},
      {"time-out", ClientError::from_network(NetworkError::body("http://x/", NetworkError::Cause::Timeout)),
       "Can't reach the update server."},
      {"server", ClientError::server("boom (500 Internal Server Error)"), ClientError::server("boom (500 Internal Server Error)").text()},
      {"decode", ClientError::from_network(NetworkError::decode("http://x/")),
       ClientError::from_network(NetworkError::decode("http://x/")).text()},
      {"cancelled", ClientError::cancelled(), "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(user_message(c.error), c.text);
  }
  // The decode error passes through unchanged, so its text keeps the client's own wording about
  // decoding the response body.
  EXPECT_NE(user_message(ClientError::from_network(NetworkError::decode("http://x/"))).find("error decoding response body"),
            std::string::npos);
}

// A real refused connection, end to end through the HTTP client.
TEST(UserMessageTest, RefusedConnectionIsUnreachable) {
  playvane::testing::DeadPort dead;
  // Creating the client doesn't connect; the refusal comes only from send, and that error must map
  // to the same unreachable message.
  auto client = client::RemoteClient::create("http://127.0.0.1:" + std::to_string(dead.port()));
  ASSERT_TRUE(client.ok());
  auto reply = client.value()->send(client.value()->get(client.value()->api() + "/api/games"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(user_message(reply.error()), "Can't reach the update server.");
}

}  // namespace
}  // namespace playvane::engine
