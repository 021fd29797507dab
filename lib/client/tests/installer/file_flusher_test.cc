#include "file_flusher.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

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
      flusher.submit(std::move(fd), path);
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
  flusher.submit(core::UniqueFd(ends[0]), tmp / "not-a-file");
  const fs::path good = tmp / "good";
  core::UniqueFd fd(::open(good.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid());
  flusher.submit(std::move(fd), good);
  auto done = flusher.finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ClientError::Kind::Io);
  EXPECT_NE(done.error().text().find((tmp / "not-a-file").string()), std::string::npos) << done.error().text();
  write_end.reset();
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace playvane::client
