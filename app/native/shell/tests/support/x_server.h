// A private X server (Xvfb) for one test: it picks a free display number itself (-displayfd),
// so tests can run side by side, and it never resets (-noreset), so a client that connects as the
// last one leaves is served.
#pragma once

#include <memory>
#include <string>

#include "support/process_group.h"

namespace playvane::shell::testing {

class XServer {
 public:
  // Starts Xvfb and waits (up to 60 s) until it announces its display, which it does once it
  // accepts connections. display() is empty when it could not start.
  XServer();
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<ProcessGroup> process_;
  std::string display_;
};

}  // namespace playvane::shell::testing
