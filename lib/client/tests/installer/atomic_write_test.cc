#include "playvane/client/atomic_write.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "installer_fixture.h"

namespace playvane::client {
namespace {

using fixture::read_bytes;
using fixture::TempDir;
using fixture::write_bytes;

TEST(AtomicWrite, TemporaryNameReplacesTheExtension) {
  EXPECT_EQ(atomic_temp_path("/s/install.json"), fs::path("/s/install.tmp"));
  EXPECT_EQ(atomic_temp_path("/s/library.json"), fs::path("/s/library.tmp"));
  EXPECT_EQ(atomic_temp_path("/s/noext"), fs::path("/s/noext.tmp"));
}

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporary) {
  TempDir tmp;
  write_bytes(tmp / "install.json", "old");
  ASSERT_TRUE(write_atomic(tmp / "install.json", "new content"));
  EXPECT_EQ(read_bytes(tmp / "install.json"), "new content");
  EXPECT_FALSE(fs::exists(tmp / "install.tmp"));
  EXPECT_EQ(fixture::mode_of(tmp / "install.json") & 0111, 0u);
}

TEST(AtomicWrite, AFailedRenameKeepsTheOldTargetAndTheTemporary) {
  TempDir tmp;
  // A folder in the target's place makes the rename fail after the temporary is written.
  write_bytes(tmp / "install.json/inside", "x");
  auto written = write_atomic(tmp / "install.json", "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ClientError::Kind::Io);
  EXPECT_EQ(read_bytes(tmp / "install.tmp"), "new");
  EXPECT_EQ(read_bytes(tmp / "install.json/inside"), "x");
}

TEST(AtomicWrite, ASecretFileIsNeverWiderThanItsMode) {
  TempDir tmp;
  // A temporary left behind by an earlier failed write, readable by everyone.
  write_bytes(tmp / "session.tmp", "stale");
  fs::permissions(tmp / "session.tmp", fs::perms(0644));
  ASSERT_TRUE(write_atomic(tmp / "session.json", "{\"token\":\"secret\"}", {.mode = 0600}));
  EXPECT_EQ(fixture::mode_of(tmp / "session.json"), 0600u);
}

TEST(AtomicWrite, FailsWithIoNamingThePathWhenTheFolderIsMissing) {
  TempDir tmp;
  auto written = write_atomic(tmp / "missing/install.json", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ClientError::Kind::Io);
  EXPECT_EQ(written.error().text(), "io: " + (tmp / "missing/install.tmp").native() + ": No such file or directory");
}

// A link planted under the temporary's name would otherwise receive the bytes (and, for a secret,
// the mode) of the state file.
TEST(AtomicWrite, NeverWritesThroughALinkAtTheTemporaryName) {
  TempDir tmp;
  write_bytes(tmp / "elsewhere/victim", "not the launcher's");
  fs::create_directories(tmp / "state");
  fs::create_symlink(tmp / "elsewhere/victim", tmp / "state/manifest.tmp");
  ASSERT_TRUE(write_atomic(tmp / "state/manifest.json", "{}"));
  EXPECT_EQ(read_bytes(tmp / "state/manifest.json"), "{}");
  EXPECT_EQ(fs::symlink_status(tmp / "state/manifest.json").type(), fs::file_type::regular);
  EXPECT_EQ(read_bytes(tmp / "elsewhere/victim"), "not the launcher's");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "state/manifest.tmp")));
}

// Two writers of one target share one temporary file; without serialisation one could truncate
// the other's half-written temporary and the rename would publish a mix.
TEST(AtomicWrite, ConcurrentWritersOfOneTargetNeverPublishAMix) {
  TempDir tmp;
  const fs::path target = tmp / "manifest.json";
  const std::string a(256 * 1024, 'a');
  const std::string b(192 * 1024, 'b');
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 25; ++i) {
        if (!write_atomic(target, t % 2 ? a : b)) ++failures;
      }
    });
  }
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const std::string now = read_bytes(target);
      if (!now.empty() && now != a && now != b) ++torn;
    }
  });
  go = true;
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  const std::string last = read_bytes(target);
  EXPECT_TRUE(last == a || last == b);
}

}  // namespace
}  // namespace playvane::client
