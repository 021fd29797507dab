// The tests' own X server serves every client, also one that connects just as the last one leaves.
// An X server started plainly resets when its last client leaves and closes a connection that
// comes meanwhile: the packaged program, started while its test polled for its window with xprop,
// stopped with "can't open the display", the more often the busier the machine.
//
// The two clients here never connect at the same moment: xcb_connect reads the authority file
// through libXau, whose file name is a static buffer it frees and allocates without a lock (two
// connects at once leak it or use it after it is freed). The launcher connects from one thread.
// What the server sees is unchanged: one client connects while the other one leaves.
#include <xcb/xcb.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/x_server.h"

namespace playvane::shell::testing {
namespace {

TEST(XServer, AClientThatConnectsAsTheLastOneLeavesIsServed) {
  XServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  const char* display = x.display().c_str();
  std::mutex connecting;
  const auto connect = [&] {
    const std::lock_guard one_at_a_time(connecting);
    return xcb_connect(display, nullptr);
  };
  // Left alone with the server, each of these clients is its last one as it goes.
  std::atomic<bool> done{false};
  std::jthread leaving([&] {
    while (!done) xcb_disconnect(connect());
  });
  constexpr int kTries = 300;
  int refused = 0;
  for (int i = 0; i < kTries; ++i) {
    xcb_connection_t* c = connect();
    if (xcb_connection_has_error(c) != 0) ++refused;
    xcb_disconnect(c);
  }
  done = true;
  EXPECT_EQ(refused, 0) << "connections refused of " << kTries;
}

}  // namespace
}  // namespace playvane::shell::testing
