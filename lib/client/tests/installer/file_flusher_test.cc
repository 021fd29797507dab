#include "file_flusher.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "flush_fixture.h"
#include "installer_fixture.h"

namespace playvane::client {
namespace {

namespace fs = std::filesystem;
using fixture::open_descriptors;
using fixture::TempDir;

// More files than may wait at once: the builders are held back rather than refused, and every
// descriptor handed over is closed by the time finish() returns.
TEST(FileFlusher, FlushesAndClosesEveryFileHandedOver) {
  TempDir tmp;
  const std::size_t before = open_descriptors();
  {
    FileFlusher flusher;
    for (int i = 0; i < 600; ++i) {
      const fs::path path = tmp / ("f" + std::to_string(i));
      core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      ASSERT_TRUE(fd.valid());
      ASSERT_EQ(::write(fd.get(), "x", 1), 1);
      flusher.submit(std::move(fd), path, 1);
    }
    auto done = flusher.finish();
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(open_descriptors(), before);
  }
  EXPECT_EQ(fixture::read_bytes(tmp / "f599"), "x");
}

// A descriptor that cannot be flushed (a pipe) fails the whole set, naming its path; the other
// files are still flushed and closed.
TEST(FileFlusher, AFileThatCannotBeFlushedFailsFinishWithItsPath) {
  TempDir tmp;
  const std::size_t before = open_descriptors();
  FileFlusher flusher;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  core::UniqueFd write_end(ends[1]);
  flusher.submit(core::UniqueFd(ends[0]), tmp / "not-a-file", 0);
  const fs::path good = tmp / "good";
  core::UniqueFd fd(::open(good.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid());
  flusher.submit(std::move(fd), good, 0);
  auto done = flusher.finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ClientError::Kind::Io);
  EXPECT_NE(done.error().text().find((tmp / "not-a-file").string()), std::string::npos) << done.error().text();
  write_end.reset();
  EXPECT_EQ(open_descriptors(), before);
}

// A disk whose writeback failed: syncfs reports EIO. Counts its calls.
std::atomic<int> failed_syncs{0};
int failing_syncfs(int) {
  ++failed_syncs;
  errno = EIO;
  return -1;
}

// With one flush at the end, each file is closed as it is handed over, and finish() flushes once:
// its failure, which concerns no one file, is the error and names the folder.
TEST(FileFlusher, OneFlushAtTheEndClosesEachFileAtOnceAndItsFailureNamesTheFolder) {
  const struct {
    const char* name;
    SyncFsCall call;
    std::string error;  // empty: success
  } cases[] = {
      {"the disk takes it", &::syncfs, ""},
      {"writeback failed", &failing_syncfs, "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fixture::ReportedFileSystem ext4(EXT4_SUPER_MAGIC);
    const fixture::Injected<SyncFsCall> syncfs(syncfs_call, c.call);
    failed_syncs = 0;
    const std::size_t before = open_descriptors();
    {
      FileFlusher flusher(tmp.path(), FileFlusher::Mode::OnceAtTheEnd);
      for (const std::uint64_t size : {std::uint64_t{1}, std::uint64_t{2} << 20}) {
        const fs::path path = tmp / ("f" + std::to_string(size));
        core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(::write(fd.get(), "x", 1), 1);
        flusher.submit(std::move(fd), path, size);
      }
      EXPECT_EQ(open_descriptors(), before + 1);  // the folder's, for the flush
      auto done = flusher.finish();
      if (c.error.empty()) {
        EXPECT_TRUE(done) << done.error().text();
      } else {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text(), "io: " + tmp.path().native() + ": " + c.error);
      }
      EXPECT_EQ(open_descriptors(), before);
    }
    EXPECT_EQ(failed_syncs, c.error.empty() ? 0 : 1);  // once, also with the destructor's finish()
    EXPECT_EQ(fixture::read_bytes(tmp / "f1"), "x");
  }
}

// One flush at the end only where the file system's syncfs writes every file. Elsewhere, and
// where fstatfs cannot tell, each file is fsynced on its own and no syncfs is made: on FUSE a
// syncfs succeeds without reaching the daemon, and the files would count as on disk unwritten.
TEST(FileFlusher, OneFlushAtTheEndOnlyOnAFileSystemWhoseSyncfsWritesEveryFile) {
  const struct {
    const char* name;
    std::optional<std::uint32_t> type;  // none: fstatfs fails
    bool once;
  } cases[] = {
      {"ext4", EXT4_SUPER_MAGIC, true},
      {"XFS", XFS_SUPER_MAGIC, true},
      {"FUSE", FUSE_SUPER_MAGIC, false},
      {"NFS", NFS_SUPER_MAGIC, false},
      {"SMB", SMB2_SUPER_MAGIC, false},
      {"overlay", OVERLAYFS_SUPER_MAGIC, false},
      {"tmpfs", TMPFS_MAGIC, false},
      {"vfat, not on the list", MSDOS_SUPER_MAGIC, false},
      {"fstatfs fails", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fixture::ReportedFileSystem reported(c.type);
    const fixture::CountedSyncfs syncs;
    const fixture::FsyncedFiles fsynced;
    std::set<fs::path> written;
    {
      FileFlusher flusher(tmp.path(), FileFlusher::Mode::OnceAtTheEnd);
      for (int i = 0; i < 20; ++i) {
        const fs::path path = tmp / ("f" + std::to_string(i));
        core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(::write(fd.get(), "x", 1), 1);
        written.insert(fs::canonical(path));
        flusher.submit(std::move(fd), path, 1);
      }
      auto done = flusher.finish();
      ASSERT_TRUE(done) << done.error().text();
    }
    EXPECT_EQ(syncs.calls(), c.once ? 1 : 0);
    EXPECT_EQ(fsynced.paths(), c.once ? std::set<fs::path>{} : written);
  }
}

}  // namespace
}  // namespace playvane::client
