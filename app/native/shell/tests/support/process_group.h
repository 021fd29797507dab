// A child process in a process group of its own, ended with everything it started (the whole
// group) when the owner goes. The child also dies with the test process (PR_SET_PDEATHSIG), so
// a test killed on its time-out leaves no server behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace playvane::shell::testing {

class ProcessGroup {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // set on top of this process's environment
    int pass_fd = -1;                         // kept open in the child (e.g. Xvfb's -displayfd)
    std::string stderr_file;                  // where standard error goes; empty: inherited
  };

  explicit ProcessGroup(const Options& options);
  ~ProcessGroup();
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;

  pid_t pid() const { return pid_; }
  // The child's exit status once it has ended within `timeout`; none if it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace playvane::shell::testing
