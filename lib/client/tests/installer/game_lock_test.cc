/*
 * Tests lock_game, which takes a per-game lock in a state folder. It creates the folder and an
 * empty "lock" file, and keeps any bytes already in that file. While another holder has the lock,
 * whether in this process or another, it fails with Busy and a fixed message, and it succeeds
 * again once that holder releases or exits. Its descriptor is close-on-exec, and it fails with Io
 * when the folder cannot be made.
 */
#include "playvane/client/game_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "installer_fixture.h"

namespace playvane::client {
namespace {

using fixture::TempDir;

// The exact message for a game folder named foo; the tests compare the whole text.
const char kBusyFoo[] = "foo is being changed by another Playvane on this computer. Try again when it's done.";

TEST(GameLock, CreatesTheStateFolderAndAnEmptyLockFile) {
  TempDir tmp;
  const fs::path state = tmp / "lib/state/foo";
  auto lock = lock_game(state);
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_TRUE(lock->held());
  EXPECT_TRUE(fs::is_regular_file(state / "lock"));
  EXPECT_EQ(fs::file_size(state / "lock"), 0u);
}

TEST(GameLock, ASecondHolderInTheSameProcessIsBusyUntilTheFirstReleases) {
  TempDir tmp;
  const fs::path state = tmp / "state/foo";
  // Bytes already in the lock file must survive locking and release, as the last check of this
  // test shows.
  fixture::write_bytes(state / "lock", "whatever was there");
  auto first = lock_game(state);
  ASSERT_TRUE(first);
  auto second = lock_game(state);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ClientError::Kind::Busy);
  EXPECT_EQ(second.error().text(), kBusyFoo);

  first->release();
  auto third = lock_game(state);
  EXPECT_TRUE(third);
  EXPECT_EQ(fixture::read_bytes(state / "lock"), "whatever was there");
}

TEST(GameLock, AnotherProcessHoldingTheLockGivesBusy) {
  TempDir tmp;
  const fs::path state = tmp / "state/foo";
  fs::create_directories(state);
  const std::string lock_path = (state / "lock").native();
  // The child writes to ready once it has tried flock; closing release's write end ends the
  // child's blocking read so it exits.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only raw system calls in the child of a threaded test process.
    ::close(release[1]);
    ::close(ready[0]);
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT, 0666);
    // The parent reads this before calling lock_game, so the Busy result cannot race the child
    // taking its lock.
    const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');

  auto busy = lock_game(state);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), kBusyFoo);

  ::close(release[1]);  // the child exits, and its lock ends with it
  int status = 0;
  // Reaping the child makes sure its descriptor, and with it the lock, is gone before the last
  // lock_game.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  EXPECT_TRUE(lock_game(state));
}

TEST(GameLock, TheDescriptorIsNotInheritedByStartedPrograms) {
  TempDir tmp;
  auto lock = lock_game(tmp / "state/foo");
  ASSERT_TRUE(lock);
  int found = 0;
  // Exactly one descriptor must point at the lock file, and it must carry FD_CLOEXEC.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec) != tmp / "state/foo/lock") continue;
    const int n = std::stoi(fd.path().filename().native());
    EXPECT_TRUE(::fcntl(n, F_GETFD) & FD_CLOEXEC);
    ++found;
  }
  EXPECT_EQ(found, 1);
}

TEST(GameLock, FailsWithIoWhenTheStateFolderCannotBeMade) {
  TempDir tmp;
  // A regular file at "state" makes creating state/foo fail.
  fixture::write_bytes(tmp / "state", "a file where the folder should be");
  auto lock = lock_game(tmp / "state/foo");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, ClientError::Kind::Io);
}

}  // namespace
}  // namespace playvane::client
