// A private X server (Xvfb) for one test: it picks a free display number itself (-displayfd),
// so tests can run side by side.
#pragma once

#include <memory>
#include <string>

#include "support/process_group.h"

namespace playvane::shell::testing {

class XServer {
 public:
  // Starts Xvfb and waits (up to 10 s) until it announces its display. display() is empty when
  // it could not start.
  XServer();
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<ProcessGroup> process_;
  std::string display_;
};

}  // namespace playvane::shell::testing
