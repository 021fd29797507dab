// The temporary file of one durable write (atomic_write.cc says the whole sequence).
//
// Each write has a temporary of its own beside its target, "<target name>.<16 random hex>.tmp",
// so that two launchers writing one file never share one. The writer holds flock(LOCK_EX) on it
// from just after creating it until it is renamed over the target or removed: that lock is what
// tells the temporary of a live write from one a killed write left, which the next write of the
// target removes (remove_abandoned_temporaries).
//
// Threading: an AtomicTempFile belongs to one thread at a time; the functions share no state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "playvane/core/unique_fd.h"

namespace playvane::client {

class AtomicTempFile {
 public:
  AtomicTempFile() = default;
  AtomicTempFile(AtomicTempFile&& other) noexcept;
  AtomicTempFile& operator=(AtomicTempFile&& other) noexcept;
  AtomicTempFile(const AtomicTempFile&) = delete;
  AtomicTempFile& operator=(const AtomicTempFile&) = delete;
  ~AtomicTempFile() { discard(); }

  // Creates a new temporary for the file `leaf` in the open folder `dir` (which must outlive it):
  // exclusively, never following a link, with `mode` before the umask, and locked. Gives 0 or an
  // errno value. Where the file system has no flock the temporary goes unlocked, and the next
  // writes leave it alone (see remove_abandoned_temporaries).
  static int create(int dir, std::string_view leaf, mode_t mode, AtomicTempFile& out);

  // Where the bytes go; valid until close_for_writing.
  int fd() const { return file_.get(); }
  const std::string& name() const { return name_; }

  // Closes the descriptor written through and reports close's own error (a network file system may
  // report a failed write only there); a second descriptor of the same open file keeps the lock.
  int close_for_writing();

  // The temporary is the target now (renamed over it): its name is no longer this write's to
  // remove, and the lock is let go of.
  void published();

  // Removes the temporary's name, then lets go of the lock: the writer's answer to every failure
  // after the create, and the end of a write that linked the temporary to its target.
  void discard();

 private:
  AtomicTempFile(int dir, std::string name, core::UniqueFd file)
      : dir_(dir), name_(std::move(name)), file_(std::move(file)) {}

  int dir_ = -1;       // borrowed
  std::string name_;   // empty once the name is no longer this write's
  core::UniqueFd file_;
  core::UniqueFd held_;  // the same open file after close_for_writing, still locked
};

// Whether `name` is one of the temporaries of the file `leaf`.
bool is_temporary_of(std::string_view name, std::string_view leaf);

// How long the name of a temporary of `leaf` is (for counting the room a folder's names take).
std::size_t temporary_name_size(std::string_view leaf);

// Removes, from the open folder `dir`, what writes of `leaf` that never finished left there:
//   - every temporary of `leaf` whose lock can be taken, while holding that lock (a live writer
//     holds it until its rename, and one killed holds it no more); a link, or anything else that is
//     not a regular file, standing under such a name is removed itself, never followed;
//   - "<stem>.tmp", the one temporary name of earlier versions (install.json -> install.tmp),
//     unless it is a folder (then it stays; it is in no write's way now).
// A temporary on a file system without flock is left: nothing tells whether its writer is alive.
// Best effort: what cannot be listed, opened or removed stays.
void remove_abandoned_temporaries(int dir, std::string_view leaf);

}  // namespace playvane::client
