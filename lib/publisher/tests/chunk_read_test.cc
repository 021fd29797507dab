// Reading a scanned chunk again for its upload: the bytes come back only while the file is still
// what the scan saw; every change gives the same error and nothing blocks or faults.
#include "chunk_read.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "playvane/core/hash.h"
#include "playvane/testing/temp_dir.h"

namespace playvane::publisher {
namespace {

using playvane::testing::random_bytes;
using playvane::testing::TempDir;

TEST(ReadScannedChunk, GivesTheBytesOfAnUnchangedFile) {
  TempDir t;
  const std::string bytes = random_bytes(10000, 7);
  const auto file = t.write("data.pak", bytes);
  core::FileEntry entry;
  entry.path = "data.pak";
  entry.size = bytes.size();
  const std::string middle = bytes.substr(3000, 5000);

  auto r = read_scanned_chunk(file, entry, 3000, 5000, core::blake3_hex(middle));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(std::string(r->begin(), r->end()), middle);
}

TEST(ReadScannedChunk, AnyChangeSinceTheScanIsReportedAsSuch) {
  const std::string bytes = random_bytes(10000, 8);
  const std::string tail = bytes.substr(6000);
  struct Case {
    std::string name;
    std::function<void(const TempDir&, const std::filesystem::path&)> change;
  };
  const Case cases[] = {
      {"other bytes, same size",
       [&](const TempDir& t, const std::filesystem::path&) {
         std::string other = bytes;
         other[7000] ^= 1;
         t.write("data.pak", other);
       }},
      {"shorter", [&](const TempDir& t, const std::filesystem::path&) { t.write("data.pak", bytes.substr(0, 7000)); }},
      {"longer", [&](const TempDir& t, const std::filesystem::path&) { t.write("data.pak", bytes + "x"); }},
      {"gone", [](const TempDir&, const std::filesystem::path& file) { std::filesystem::remove(file); }},
      {"now a folder",
       [](const TempDir& t, const std::filesystem::path& file) {
         std::filesystem::remove(file);
         t.mkdir("data.pak");
       }},
      // Opening a FIFO for reading would wait for a writer; the read must fail at once instead.
      {"now a FIFO",
       [](const TempDir&, const std::filesystem::path& file) {
         std::filesystem::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    TempDir t;
    const auto file = t.write("data.pak", bytes);
    core::FileEntry entry;
    entry.path = "data.pak";
    entry.size = bytes.size();
    c.change(t, file);
    auto r = read_scanned_chunk(file, entry, 6000, 4000, core::blake3_hex(tail));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), "data.pak changed after it was scanned; publish the build again") << c.name;
  }
}

}  // namespace
}  // namespace playvane::publisher
