// A FUSE file system for tests of a drive that reports no size: every call is passed through to a
// backing folder (passthrough_calls.h), but statfs answers 0 blocks, 0 free and 0 inodes, as
// fusefat and every FUSE daemon without a statfs operation do. Started by
// playvane/testing/sizeless_drive.h:
//
//   sizeless_fuse <pid> <backing folder> <mount point> [libfuse options, -f to stay in the foreground]
//
// The daemon is killed when the process <pid> (its parent, the test) ends, however it ends: a
// daemon left running would keep the test's mount namespace, and its mount, alive.
#include <cstdio>
#include <vector>

#include "passthrough_calls.h"

int main(int argc, char* argv[]) {
  namespace passthrough = playvane::testing::passthrough;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <pid> <backing folder> <mount point> [fuse options]\n", argv[0]);
    return 2;
  }
  // No statfs, on purpose: libfuse then answers for the daemon with every block and inode count 0
  // (f_blocks, f_bfree, f_bavail, f_files, f_ffree), as fusefat does. That is the drive under test.
  static const fuse_operations operations = passthrough::passthrough_operations();
  return passthrough::serve(argv[0], "sizeless", argv[1], argv[2], argv[3], std::vector<char*>(argv + 4, argv + argc),
                            operations);
}
