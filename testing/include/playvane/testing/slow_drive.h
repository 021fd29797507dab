// A drive that answers every call, each one late, as a share over a network does (a millisecond
// or ten a call) or a disk that takes its time: our FUSE daemon (testing/src/slow_fuse.cc) mounted
// at a folder, passing every call through to a backing folder beside it after the delay given.
// statvfs shows the backing folder's size and free room. Mounted only in the private mount namespace of
// testing/in_own_mount_namespace.sh, as bind_mount.h's mounts are; elsewhere the test skips with
// error().
//
// A test program that includes this links playvane_slow_drive, which names the daemon's path.
//
// Threading: a SlowDrive belongs to one test, and is made on a thread that outlives it (the test's
// own): the daemon is killed when the thread that started it ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "playvane/testing/passthrough_drive.h"

#ifndef PLAYVANE_SLOW_FUSE
#error "link playvane_slow_drive: it names the path of the slow_fuse program"
#endif

namespace playvane::testing {

class SlowDrive : public PassthroughDrive {
 public:
  // What the kernel keeps of the drive's names and attributes between two calls.
  enum class KernelCache {
    Kept,  // a second, as a share mounted with its defaults (sshfs, cifs, NFS keep as long or longer)
    Off,   // nothing: every call reaches the drive, and waits
  };

  // Mounts the drive at `target` (an existing folder, named without a trailing '/') over the
  // folder "<target>.backing" beside it, made here; each call waits `delay` before its answer.
  SlowDrive(const std::filesystem::path& target, std::chrono::microseconds delay, KernelCache cache)
      : PassthroughDrive(PLAYVANE_SLOW_FUSE,
                         {std::to_string(delay.count()), cache == KernelCache::Kept ? "kept" : "off"}, target) {}
};

}  // namespace playvane::testing
