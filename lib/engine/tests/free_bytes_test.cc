// The free size the page shows beside a library (free_bytes_at): a drive that reports no size
// (statvfs: 0 blocks, 0 free), as fusefat and FUSE daemons without a statfs operation do, shows
// none, which the page reads as unknown; a 0 would read as a full drive, never to be chosen. The
// drives are mounted only in the namespace of testing/in_own_mount_namespace.sh (ctest runs these
// there); elsewhere they skip.
#include <gtest/gtest.h>

#include "playvane/engine/library_scan.h"
#include "playvane/testing/sizeless_drive.h"
#include "playvane/testing/temp_dir.h"
#include "playvane/testing/tmpfs_mount.h"

namespace playvane::engine {
namespace {

using playvane::testing::SizelessDrive;
using playvane::testing::TempDir;
using playvane::testing::TmpfsMount;

TEST(FreeBytesAt, IsUnknownOnADriveThatReportsNoSizeAndCountedOnOneThatDoes) {
  TempDir tmp;
  const TmpfsMount sized(tmp.mkdir("sized"));
  if (!sized.mounted()) GTEST_SKIP() << sized.error();
  const SizelessDrive sizeless(tmp.mkdir("sizeless"));
  if (!sizeless.mounted()) GTEST_SKIP() << sizeless.error();

  const auto free = free_bytes_at(tmp / "sized");
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  EXPECT_LE(*free, 64u << 20);  // the tmpfs's size
  EXPECT_EQ(free_bytes_at(tmp / "sizeless"), std::nullopt);
}

}  // namespace
}  // namespace playvane::engine
