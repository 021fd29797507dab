/*
 * Tests content-defined chunking at two levels. cut_chunks turns a byte buffer and min/avg/max
 * bounds into chunk lengths. chunk_files opens, maps, hashes and chunks a list of files into
 * FileEntry records that carry their mappings. Cut points are checked against a reference table in
 * the fixture folder, against the bounds, under out-of-range bounds and after an insertion. The
 * file-level tests cover empty, small, missing and non-regular files, execute bits, result order
 * and thread count, and the last test covers map_file on its own. Expected hashes come from
 * blake3_hex, so these tests depend on the checks in hash_test.
 */
#include "playvane/core/chunker.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "playvane/core/hash.h"
#include "playvane/testing/temp_dir.h"

namespace playvane::core {
namespace {

using testing::random_bytes;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Plain byte multiples, so the expected lengths below read as 4 * MiB rather than 4194304.
constexpr std::uint32_t KiB = 1024, MiB = 1024 * 1024;
// Hex BLAKE3 digest of zero bytes; hash_test checks that blake3_hex of empty input gives this
// text, and an empty file must report it as its whole-file hash.
constexpr char kEmptyHash[] = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

// Folder holding the picture and the expected-cuts table; both are read from it at test time, so
// the tests depend on the macro naming a real directory.
const std::filesystem::path kFixtures = PLAYVANE_CORE_FIXTURES;

// Wraps one path as a single ChunkInput whose manifest path is the literal "file", so callers
// index the result at [0] and EmptyFileHasNoChunksAndNoMapping can check that name.
Result<std::vector<ChunkedFile>, MessageError> chunk_one_file(const std::filesystem::path& file,
                                                              const ChunkSizes& sizes = kPublishChunkSizes) {
  return chunk_files({ChunkInput{"file", file}}, sizes);
}

// Reduces a FileEntry to its chunk lengths, in order, so file-level results compare directly with
// the vector cut_chunks returns for the same bytes.
std::vector<std::uint32_t> sizes_of(const FileEntry& entry) {
  std::vector<std::uint32_t> out;
  for (const auto& c : entry.chunks) out.push_back(c.size);
  return out;
}

// Reference cut points of the FastCDC 2020 reference implementation for one picture, three sets of
// bounds; a mistake in the tables, the masks or the pairing of positions moves them.
struct ReferenceCut {
  // Byte offset where the chunk starts in the picture; it should equal the running sum of the
  // earlier lengths.
  std::uint64_t offset;
  std::uint32_t length;
  std::string hash;  // "-" where not given
};

// Groups the table rows by their (min, avg, max) triple, keeping file order within each group.
// Blank lines and lines starting with '#' are skipped. Each remaining row holds six
// whitespace-separated fields, and a missing file simply yields an empty map.
std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::vector<ReferenceCut>> reference_cuts() {
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::vector<ReferenceCut>> out;
  std::ifstream in(kFixtures / "expected-cuts.tsv");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::uint32_t min, avg, max;
    ReferenceCut cut;
    fields >> min >> avg >> max >> cut.offset >> cut.length >> cut.hash;
    out[{min, avg, max}].push_back(cut);
  }
  return out;
}

TEST(CutChunks, CutsWhereTheReferenceDoes) {
  const auto picture_path = kFixtures / "SekienAkashita.jpg";
  const Bytes picture = testing::read_bytes<Bytes>(picture_path);
  // Guards against a changed fixture: with a different picture every expected cut would be wrong,
  // and this fails first with a clearer message.
  ASSERT_EQ(picture.size(), 109466u);
  const auto expected = reference_cuts();
  // The table must hold exactly three bound sets; fewer would mean a bound set silently went
  // untested.
  ASSERT_EQ(expected.size(), 3u);

  for (const auto& [bounds, cuts] : expected) {
    const auto [min, avg, max] = bounds;
    SCOPED_TRACE(std::to_string(min) + "/" + std::to_string(avg) + "/" + std::to_string(max));
    const ChunkSizes sizes{min, avg, max};
    std::vector<std::uint32_t> want;
    for (const auto& c : cuts) want.push_back(c.length);
    // First checks the in-memory cutter, then the same bounds through chunk_files, which must give
    // the same lengths plus offsets and hashes.
    EXPECT_EQ(cut_chunks(picture, sizes), want);

    auto chunked = chunk_one_file(picture_path, sizes);
    ASSERT_TRUE(chunked.ok()) << chunked.error().text();
    const FileEntry& entry = (*chunked)[0].entry;
    ASSERT_EQ(entry.chunks.size(), cuts.size());
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      EXPECT_EQ(entry.chunks[i].offset, cuts[i].offset);
      EXPECT_EQ(entry.chunks[i].size, cuts[i].length);
      // "-" marks a row whose hash column was left blank on purpose, so only its offset and length
      // are compared.
      if (cuts[i].hash != "-") {
        EXPECT_EQ(entry.chunks[i].hash, cuts[i].hash);
      }
    }
  }
}

// With all bytes equal, the test expects no content cut at all, so only the maximum forces cuts.
// 10 MiB then splits into two 4 MiB chunks and a 2 MiB tail.
TEST(CutChunks, ZerosNeverMatchAMask) {
  const Bytes zeros(10 * MiB);
  EXPECT_EQ(cut_chunks(zeros, kPublishChunkSizes), (std::vector<std::uint32_t>{4 * MiB, 4 * MiB, 2 * MiB}));
}

TEST(CutChunks, ShortInputsAreOneChunk) {
  // Empty input gives no chunks at all, not one empty chunk.
  EXPECT_TRUE(cut_chunks({}, kPublishChunkSizes).empty());
  for (std::uint32_t size : {1u, 1000u, 256 * KiB}) {
    // Each size, up to 256 KiB, must come back as a single chunk of exactly that size, because no
    // cut is taken before the minimum length.
    EXPECT_EQ(cut_chunks(random_bytes<Bytes>(size, size), kPublishChunkSizes), std::vector<std::uint32_t>{size});
  }
}

// The publisher never passes such bounds; what matters is that a mistake cannot loop forever or
// read outside the mask table.
TEST(CutChunks, BoundsOutsideTheAllowedRangesAreClamped) {
  // 100 KiB of bytes from random_bytes; the test only needs data that is not uniform.
  const Bytes data = random_bytes<Bytes>(100 * KiB, 4);
  // Three bad shapes: all zero, tiny but ordered, and every bound at the largest u32. Each must
  // still give nonzero lengths that add up to the input size.
  for (const ChunkSizes& sizes : {ChunkSizes{0, 0, 0}, ChunkSizes{1, 2, 3}, ChunkSizes{~0u, ~0u, ~0u}}) {
    const auto lengths = cut_chunks(data, sizes);
    std::uint64_t total = 0;
    for (auto l : lengths) {
      EXPECT_GT(l, 0u);
      total += l;
    }
    EXPECT_EQ(total, data.size());
  }
  // Zero bounds must cut exactly as 64/256/1024 do, which pins down where out-of-range bounds end
  // up after clamping.
  EXPECT_EQ(cut_chunks(data, ChunkSizes{0, 0, 0}), cut_chunks(data, ChunkSizes{64, 256, 1024}));
}

TEST(CutChunks, ChunksStayWithinTheBounds) {
  // 24 MiB plus an odd tail, so the last chunk is not a round size; more than eight chunks are
  // required so that the bounds are exercised many times.
  const Bytes data = random_bytes<Bytes>(24 * MiB + 12345, 11);
  const auto lengths = cut_chunks(data, kPublishChunkSizes);
  ASSERT_GT(lengths.size(), 8u);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    EXPECT_LE(lengths[i], 4 * MiB);
    // Only the final chunk may fall below 256 KiB, since it takes whatever bytes remain.
    if (i + 1 < lengths.size()) {
      EXPECT_GE(lengths[i], 256 * KiB);
    }
    total += lengths[i];
  }
  EXPECT_EQ(total, data.size());
}

// Content-defined: bytes inserted near the start move only the first cut or so; later chunks
// are found again, which is what lets two builds share chunks.
TEST(CutChunks, AnInsertionOnlyDisturbsNearbyCuts) {
  const Bytes data = random_bytes<Bytes>(16 * MiB, 21);
  // Builds a copy with 777 bytes of 0x42 inserted after the first 1000 bytes of the original.
  Bytes shifted(data.begin(), data.begin() + 1000);
  shifted.insert(shifted.end(), 777, 0x42);
  shifted.insert(shifted.end(), data.begin() + 1000, data.end());

  // Turns lengths into the set of cut end offsets, less a shift. For example, a cut ending at
  // 5,000,777 in the shifted copy maps to 5,000,000, so cuts in the shifted copy line up with the
  // original's positions.
  auto ends = [](const std::vector<std::uint32_t>& lengths, std::uint64_t shift) {
    std::set<std::uint64_t> out;
    std::uint64_t at = 0;
    for (auto l : lengths) out.insert((at += l) - shift);
    return out;
  };
  const auto before = ends(cut_chunks(data, kPublishChunkSizes), 0);
  const auto after = ends(cut_chunks(shifted, kPublishChunkSizes), 777);
  std::size_t shared = 0;
  for (auto e : after) shared += before.count(e);
  // At most two cuts of the original may go unmatched after the insertion.
  EXPECT_GE(shared + 2, before.size());
}

TEST(ChunkFiles, ZerosFileGivesFourFourTwoMiB) {
  TempDir dir;
  const Bytes zeros(10 * MiB);
  const auto file = dir.write("zeros.bin", zeros);
  auto result = chunk_one_file(file);
  ASSERT_TRUE(result.ok()) << result.error().text();
  const FileEntry& entry = (*result)[0].entry;
  // The file-level path must agree with the in-memory case above: 10 MiB of zeros gives 4, 4 and 2
  // MiB, at offsets 0, 4 MiB and 8 MiB.
  EXPECT_EQ(entry.size, 10 * MiB);
  EXPECT_EQ(entry.hash, blake3_hex(zeros));
  ASSERT_EQ(sizes_of(entry), (std::vector<std::uint32_t>{4 * MiB, 4 * MiB, 2 * MiB}));
  EXPECT_EQ(entry.chunks[1].offset, 4 * MiB);
  EXPECT_EQ(entry.chunks[2].offset, 8 * MiB);
  // Equal content gives equal chunk hashes; this is what lets identical chunks be stored once.
  EXPECT_EQ(entry.chunks[0].hash, entry.chunks[1].hash);
  EXPECT_EQ(entry.chunks[0].hash, blake3_hex(std::span(zeros).first(4 * MiB)));
  EXPECT_EQ(entry.chunks[2].hash, blake3_hex(std::span(zeros).first(2 * MiB)));
  // Chunking does not compress, so every zsize stays at 0 here.
  for (const auto& c : entry.chunks) EXPECT_EQ(c.zsize, 0u);
}

TEST(ChunkFiles, EmptyFileHasNoChunksAndNoMapping) {
  TempDir dir;
  auto result = chunk_one_file(dir.write("empty", ""));
  ASSERT_TRUE(result.ok()) << result.error().text();
  const ChunkedFile& file = (*result)[0];
  EXPECT_EQ(file.entry.path, "file");
  EXPECT_EQ(file.entry.size, 0u);
  EXPECT_EQ(file.entry.hash, kEmptyHash);
  EXPECT_TRUE(file.entry.chunks.empty());
  // An empty file gets no mapping; map_file likewise returns a null pointer for an empty file, as
  // MapFile checks below.
  EXPECT_EQ(file.mapping, nullptr);
}

TEST(ChunkFiles, SmallFileIsOneChunkAndItsMappingHoldsTheBytes) {
  TempDir dir;
  const Bytes bytes = random_bytes<Bytes>(200 * KiB, 5);
  const auto path = dir.write("small", bytes);
  auto result = chunk_one_file(path);
  ASSERT_TRUE(result.ok()) << result.error().text();
  const ChunkedFile& file = (*result)[0];
  ASSERT_EQ(file.entry.chunks.size(), 1u);
  // One chunk covering all 200 KiB at offset 0, with zsize 0, whose hash equals the whole-file
  // hash.
  EXPECT_EQ(file.entry.chunks[0], (ChunkRef{blake3_hex(bytes), 0, 200 * KiB, 0}));
  EXPECT_EQ(file.entry.hash, blake3_hex(bytes));

  // The mapping outlives the descriptor, and even the file's name.
  std::filesystem::remove(path);
  ASSERT_NE(file.mapping, nullptr);
  const auto mapped = file.mapping->bytes();
  EXPECT_TRUE(std::equal(mapped.begin(), mapped.end(), bytes.begin(), bytes.end()));
}

TEST(ChunkFiles, ExecutableWhenAnyExecuteBitIsSet) {
  TempDir dir;
  const struct {
    mode_t mode;
    bool executable;
  } cases[] = {{0644, false}, {0744, true}, {0654, true}, {0645, true}, {0400, false}, {0500, true}};
  std::vector<ChunkInput> items;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto path = dir.write("f" + std::to_string(i), {1, 2, 3});
    // chmod is applied after writing, so the mode does not depend on the process umask.
    ASSERT_EQ(::chmod(path.c_str(), cases[i].mode), 0);
    items.push_back({"f" + std::to_string(i), path});
  }
  auto result = chunk_files(items, kPublishChunkSizes);
  ASSERT_TRUE(result.ok()) << result.error().text();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // On failure the mode is printed in octal, matching the literals above.
    EXPECT_EQ((*result)[i].entry.executable, cases[i].executable) << std::oct << cases[i].mode;
  }
}

TEST(ChunkFiles, MissingFileFailsWithTheOpenContext) {
  TempDir dir;
  std::vector<ChunkInput> items;
  // Twenty one-byte files that open fine, so the failure must come from the inserted entry and not
  // from a neighbour.
  for (int i = 0; i < 20; ++i) items.push_back({"ok" + std::to_string(i), dir.write("ok" + std::to_string(i), {7})});
  const auto missing = dir.path() / "no such file";
  // The missing path goes into the middle of the list, at index 10, so an error found partway
  // through the batch must still fail the whole call.
  items.insert(items.begin() + 10, ChunkInput{"missing", missing});

  auto result = chunk_files(items, kPublishChunkSizes);
  ASSERT_FALSE(result.ok());
  // The chain holds two entries: the "open <path>" context, then the system's message; text()
  // joins them with ": ".
  ASSERT_EQ(result.error().chain.size(), 2u);
  EXPECT_EQ(result.error().chain[0], "open " + missing.string());
  EXPECT_EQ(result.error().text(), "open " + missing.string() + ": No such file or directory");
}

// The folder may change between the scan and the chunking; a FIFO must not hang the call and a
// device must not pass for an empty file.
TEST(ChunkFiles, NonRegularFilesFailInsteadOfBlocking) {
  TempDir dir;
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // A FIFO and a character device: opening the FIFO could block, and /dev/null reads as zero
  // bytes. Both must be rejected with the same message.
  for (const std::filesystem::path& path : {fifo, std::filesystem::path("/dev/null")}) {
    auto result = chunk_one_file(path);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "open " + path.string() + ": not a regular file");
  }
}

TEST(ChunkFiles, ResultsKeepItemOrderWhateverFinishesFirst) {
  TempDir dir;
  std::vector<ChunkInput> items;
  std::vector<Bytes> contents;
  // Large files first, so later small ones finish earlier on other workers.
  for (int i = 0; i < 24; ++i) {
    // The first four files are 6 MiB and the rest are 1000 + i bytes, each with its own second
    // argument to random_bytes so the contents differ.
    contents.push_back(random_bytes<Bytes>(i < 4 ? 6 * MiB : 1000 + i, 100 + i));
    // The manifest path contains a slash and a space, unlike the on-disk name, so the test also
    // checks that the path is copied unchanged.
    const std::string name = "dir/file " + std::to_string(i);
    items.push_back({name, dir.write("file" + std::to_string(i), contents.back())});
  }
  auto result = chunk_files(items, kPublishChunkSizes);
  ASSERT_TRUE(result.ok()) << result.error().text();
  ASSERT_EQ(result->size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ((*result)[i].entry.path, items[i].path);
    EXPECT_EQ((*result)[i].entry.hash, blake3_hex(contents[i]));
    // Per-file lengths must equal cut_chunks over the same bytes, so file boundaries never affect
    // the cut points.
    EXPECT_EQ(sizes_of((*result)[i].entry), cut_chunks(contents[i], kPublishChunkSizes));
  }
}

TEST(ChunkFiles, SameChunksWhateverTheNumberOfThreads) {
  TempDir dir;
  std::vector<ChunkInput> items;
  for (int i = 0; i < 6; ++i) items.push_back({std::to_string(i), dir.write(std::to_string(i), random_bytes<Bytes>(3 * MiB, i))});
  std::vector<FileEntry> single;
  {
    // Caps TBB at one worker until the closing brace destroys this object; the second run below
    // goes back to the default parallelism.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    auto result = chunk_files(items, kPublishChunkSizes);
    ASSERT_TRUE(result.ok());
    for (auto& f : *result) single.push_back(f.entry);
  }
  auto result = chunk_files(items, kPublishChunkSizes);
  ASSERT_TRUE(result.ok());
  // Compares whole FileEntry values, including chunk hashes and offsets, against the single-worker
  // results.
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ((*result)[i].entry, single[i]);
}

TEST(MapFile, MapsTheWholeFileOrNothingForAnEmptyOne) {
  TempDir dir;
  const Bytes bytes = random_bytes<Bytes>(12345, 2);
  auto mapped = map_file(dir.write("data", bytes));
  ASSERT_TRUE(mapped.ok()) << mapped.error().text();
  ASSERT_NE(*mapped, nullptr);
  const auto view = (*mapped)->bytes();
  EXPECT_TRUE(std::equal(view.begin(), view.end(), bytes.begin(), bytes.end()));

  auto empty = map_file(dir.write("empty", ""));
  ASSERT_TRUE(empty.ok());
  // The call succeeds but returns no mapping, the same as chunk_files does for an empty file.
  EXPECT_EQ(*empty, nullptr);

  const auto missing = dir.path() / "missing";
  auto failed = map_file(missing);
  ASSERT_FALSE(failed.ok());
  // Only the first chain entry is checked, since the system's message text can differ between
  // platforms.
  EXPECT_EQ(failed.error().chain.front(), "open " + missing.string());
}

}  // namespace
}  // namespace playvane::core
