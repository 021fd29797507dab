// A drive that reports no size, for tests of a game or a library on one: our FUSE daemon
// (testing/src/sizeless_fuse.cc) mounted at a folder, passing every call through to a backing
// folder beside it, while statvfs shows 0 blocks of which 0 are free, as fusefat and every FUSE
// daemon without a statfs operation show. Mounted only in the private mount namespace of
// testing/in_own_mount_namespace.sh, as bind_mount.h's mounts are; elsewhere the test skips with
// error().
//
// A test program that includes this links playvane_sizeless_drive, which names the daemon's path.
//
// Threading: a SizelessDrive belongs to one test, and is made on a thread that outlives it (the
// test's own): the daemon is killed when the thread that started it ends.
#pragma once

#include <filesystem>

#include "playvane/testing/passthrough_drive.h"

#ifndef PLAYVANE_SIZELESS_FUSE
#error "link playvane_sizeless_drive: it names the path of the sizeless_fuse program"
#endif

namespace playvane::testing {

class SizelessDrive : public PassthroughDrive {
 public:
  // Mounts the drive at `target` (an existing folder, named without a trailing '/') over the
  // folder "<target>.backing" beside it, made here.
  explicit SizelessDrive(const std::filesystem::path& target) : PassthroughDrive(PLAYVANE_SIZELESS_FUSE, {}, target) {}
};

}  // namespace playvane::testing
