#include "support/x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace playvane::shell::testing {

XServer::XServer() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  process_ = std::make_unique<ProcessGroup>(ProcessGroup::Options{
      // -noreset: an X server resets when its last client leaves, and closes a connection that
      // comes meanwhile. A test that polls for a window (xprop) while the program starts is that
      // last client again and again, and the program then stopped with "can't open the display",
      // the more often the busier the machine.
      {XVFB, "-displayfd", std::to_string(fds[1]), "-noreset", "-screen", "0", "1600x1000x24", "-nolisten",
       "tcp"},
      {},
      fds[1],
      "/dev/null"});
  ::close(fds[1]);

  // Xvfb writes the display number and a newline once it accepts connections.
  std::string text;
  // Only a fault keeps it longer; a busy machine may take seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (const auto nl = text.find('\n'); nl != std::string::npos) display_ = ":" + text.substr(0, nl);
}

}  // namespace playvane::shell::testing
