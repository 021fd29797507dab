/*
 * Pins the user-facing text of each ClientError variant and which errors count as unreachable.
 * Network errors carry a "network: " prefix, and of them only send and redirect repeat the URL.
 * Errno, content and JSON errors carry prefixes naming their source, while user messages are shown
 * verbatim, even when empty.
 */
#include "playvane/client/client_error.h"

#include <gtest/gtest.h>

namespace playvane::client {
namespace {

// The table calls every factory once, and text() must match exactly, including the fixed sentences
// for busy, mounted and linked paths and the byte counts for disk space.
TEST(ClientErrorTest, TextOfEveryVariant) {
  struct Case {
    ClientError error;
    std::string text;
  };
  const Case cases[] = {
      {ClientError::from_network(NetworkError::send("http://h/x", NetworkError::Cause::Connect)),
       "network: error sending request for url (http://h/x)"},
      {ClientError::from_network(NetworkError::body("http://h/x", NetworkError::Cause::Timeout)),
       "network: request or response body error"},
      {ClientError::from_network(NetworkError::decode("http://h/x")), "network: error decoding response body"},
      {ClientError::from_network(NetworkError::redirect("http://h/x")),
       "network: error following redirect for url (http://h/x)"},
      {ClientError::from_network(NetworkError::builder("http://h/x")), "network: builder error"},
      {ClientError::from_errno(ENOENT), "io: No such file or directory"},
      {ClientError::from_content(core::ContentError::invalid_manifest("unsupported format 2")),
       "invalid manifest: unsupported format 2"},
      {ClientError::from_json(json::Error{"expected value", 1, 2}), "json: expected value at line 1 column 2"},
      {ClientError::not_found("game list"), "not found: game list"},
      {ClientError::user_message(""), ""},
      {ClientError::user_message("Nope."), "Nope."},
      {ClientError::server("request failed (500 Internal Server Error)"),
       "server error: request failed (500 Internal Server Error)"},
      {ClientError::integrity("manifest doesn't match its pointer"),
       "integrity check failed: manifest doesn't match its pointer"},
      {ClientError::disk_space(4194304, 1048576), "not enough disk space: need 4194304 bytes, 1048576 available"},
      {ClientError::not_an_install("/games/x"), "/games/x is not a Playvane install"},
      {ClientError::busy("demo"),
       "demo is being changed by another Playvane on this computer. Try again when it's done."},
      {ClientError::mounted("/games/x/saves"),
       "/games/x/saves is a mount (another drive or folder); unmount it first"},
      {ClientError::linked("/games/x/saves"),
       "/games/x/saves is a link to another folder; put the folder back in its place first"},
      {ClientError::cancelled(), "cancelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// Connect failures and time-outs, whether while sending or reading the body, make an error
// unreachable. Other send causes, decode errors and server errors with a 5xx status don't.
TEST(ClientErrorTest, OnlyConnectFailuresAndTimeOutsAreUnreachable) {
  using C = NetworkError::Cause;
  EXPECT_TRUE(ClientError::from_network(NetworkError::send("u", C::Connect)).is_unreachable());
  EXPECT_TRUE(ClientError::from_network(NetworkError::send("u", C::Timeout)).is_unreachable());
  EXPECT_TRUE(ClientError::from_network(NetworkError::body("u", C::Timeout)).is_unreachable());
  EXPECT_FALSE(ClientError::from_network(NetworkError::send("u", C::Other)).is_unreachable());
  EXPECT_FALSE(ClientError::from_network(NetworkError::decode("u")).is_unreachable());
  EXPECT_FALSE(ClientError::server("x (500 Internal Server Error)").is_unreachable());
}

}  // namespace
}  // namespace playvane::client
