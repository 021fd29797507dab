// A FUSE file system for tests of a drive that answers every call, each one late: a share over a
// network (a millisecond or ten a call), or a disk that takes its time. Every call is passed
// through to a backing folder (passthrough_calls.h), after waiting the delay given, and statfs
// tells the backing folder's size and free room. The kernel keeps names and attributes for a second
// ("kept", as a share is mounted) or nothing ("off": every call reaches the drive). Started by
// playvane/testing/slow_drive.h:
//
//   slow_fuse <pid> <delay in microseconds> kept|off <backing folder> <mount point> [libfuse options, -f to stay in the foreground]
//
// The daemon is killed when the process <pid> (its parent, the test) ends, however it ends.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "passthrough_calls.h"

int main(int argc, char* argv[]) {
  namespace passthrough = playvane::testing::passthrough;
  char* end = nullptr;
  const long long delay = argc < 6 ? -1 : std::strtoll(argv[2], &end, 10);
  const std::string cache = argc < 6 ? "" : argv[3];
  if (argc < 6 || delay < 0 || end == argv[2] || *end != '\0' || (cache != "kept" && cache != "off")) {
    std::fprintf(stderr,
                 "usage: %s <pid> <delay in microseconds> kept|off <backing folder> <mount point> [fuse options]\n",
                 argv[0]);
    return 2;
  }
  passthrough::answer_delay = std::chrono::microseconds(delay);
  passthrough::kernel_cache = cache == "kept";
  static const fuse_operations operations = [] {
    fuse_operations ops = passthrough::passthrough_operations();
    ops.statfs = passthrough::statfs;
    return ops;
  }();
  return passthrough::serve(argv[0], "slow", argv[1], argv[4], argv[5], std::vector<char*>(argv + 6, argv + argc),
                            operations);
}
