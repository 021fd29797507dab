/*
 * Checks the three planners against tables of cases: plan_update, which compares an optional
 * installed manifest with a target file list; plan_repair, which rebuilds a set of damaged paths;
 * and plan_chunks. Files are built with their chunks laid end to end, so each chunk's offset
 * inside its file is known, and each resulting UpdatePlan is compared part by part with an
 * Expected. The cases show the planners' rules. Unchanged files yield nothing. A changed path or
 * changed content is rewritten, with its chunks copied from the first installed file that holds
 * them. Only chunks found in no installed file are downloaded, once per hash.
 */
#include "playvane/core/plan.h"

#include <ostream>

#include <gtest/gtest.h>

namespace playvane::core {

// Readable failures: a file by its path, hash and flag.
void PrintTo(const FileEntry& f, std::ostream* os) {
  *os << "{" << f.path << " " << f.hash << " size " << f.size << (f.executable ? " exec" : "") << " chunks "
      << f.chunks.size() << "}";
}
// Found by gtest through argument-dependent lookup, so it must stay in the same namespace as the
// type it prints; a reuse source then shows as path@offset+size.
void PrintTo(const ChunkSource& s, std::ostream* os) { *os << "{" << s.path << "@" << s.offset << "+" << s.size << "}"; }
// Prints the size and the compressed size as "size/zsize".
void PrintTo(const ChunkDownload& d, std::ostream* os) { *os << "{" << d.hash << " " << d.size << "/" << d.zsize << "}"; }

namespace {

// zsize defaults to 1, so cases that only care about positions can leave it out.
struct Chunk {
  std::string hash;
  std::uint32_t size;
  std::uint32_t zsize = 1;
};

// A file whose chunks follow one another from offset 0; plans never look at hash texts' form.
FileEntry file(std::string path, std::string hash, std::vector<Chunk> chunks, bool executable = false) {
  // Size starts at 0 and grows with each chunk, so it ends as the sum of the chunk sizes.
  FileEntry f{std::move(path), 0, std::move(hash), executable, {}};
  for (const auto& c : chunks) {
    // The offset is the size so far. For kA, c1 lies at 0 with size 10 and c2 at 10 with size 20,
    // so the file size is 30.
    f.chunks.push_back(ChunkRef{c.hash, f.size, c.size, c.zsize});
    f.size += c.size;
  }
  return f;
}

// Fixed format, game and version, with the optional member left empty; only the file list varies
// between cases.
Manifest manifest(std::vector<FileEntry> files) { return Manifest{1, "game", "1", std::nullopt, std::move(files)}; }

// Every member defaults to empty, so a case names only the parts of the plan it expects to be
// non-empty.
struct Expected {
  std::vector<FileEntry> files{};
  std::vector<FileEntry> chmod{};
  std::vector<std::string> remove{};
  std::unordered_map<std::string, ChunkSource> reuse{};
  std::vector<ChunkDownload> download{};
};

// Each part is compared on its own, so a failure names the part that differs.
void expect_plan(const UpdatePlan& plan, const Expected& want) {
  EXPECT_EQ(plan.files, want.files);
  EXPECT_EQ(plan.chmod, want.chmod);
  EXPECT_EQ(plan.remove, want.remove);
  EXPECT_EQ(plan.reuse, want.reuse);
  EXPECT_EQ(plan.download, want.download);
}

// c2 appears both here at offset 10 and in kB at offset 0; several cases depend on which of the
// two is chosen.
const FileEntry kA = file("bin/game", "A", {{"c1", 10, 4}, {"c2", 20, 7}}, true);
const FileEntry kB = file("data/pak", "B", {{"c2", 20, 7}, {"c3", 30, 9}});
const FileEntry kC = file("readme", "C", {{"c4", 5, 5}});

struct UpdateCase {
  const char* name;
  std::optional<Manifest> installed;
  std::vector<FileEntry> target;
  Expected want;
};

TEST(PlanUpdate, Cases) {
  const FileEntry a_moved = file("bin/game2", "A", {{"c1", 10, 4}, {"c2", 20, 7}}, true);
  // These two differ only in the case of the path, and the planner treats them as different paths.
  const FileEntry data_upper = file("Data/x", "X", {{"cx", 8}});
  const FileEntry data_lower = file("data/x", "X", {{"cx", 8}});
  FileEntry b_exec = kB;
  b_exec.executable = true;
  // Same path, other content: c2 survives in bin/game, c3 in data/pak itself, c9 is new.
  const FileEntry b_new = file("data/pak", "B2", {{"c9", 12, 3}, {"c2", 20, 7}, {"c3", 30, 9}, {"c9", 12, 3}});
  // Same hash text but another size is another content.
  const FileEntry c_resized = file("readme", "C", {{"c4", 5, 5}, {"c5", 1, 1}});
  // c7 in two new files with different sizes: fetched once, with the first sizes.
  const FileEntry n1 = file("new/one", "N1", {{"c7", 40, 11}, {"c1", 10, 4}});
  // c7 again but with size 41; the expected download keeps n1's 40/11.
  const FileEntry n2 = file("new/two", "N2", {{"c8", 3, 2}, {"c7", 41, 12}});
  // c2 lies in bin/game and data/pak: the earlier installed file is the source.
  const FileEntry uses_c2 = file("other", "O", {{"c2", 20, 7}});

  const UpdateCase cases[] = {
      {"fresh install", std::nullopt, {kA, kB, kC},
       {.files = {kA, kB, kC}, .download = {{"c1", 10, 4}, {"c2", 20, 7}, {"c3", 30, 9}, {"c4", 5, 5}}}},
      {"equal manifests", manifest({kA, kB, kC}), {kA, kB, kC}, {}},
      {"empty target removes everything", manifest({kA, kB}), {}, {.remove = {"bin/game", "data/pak"}}},
      {"moved file", manifest({kA, kC}), {a_moved, kC},
       {.files = {a_moved},
        .remove = {"bin/game"},
        .reuse = {{"c1", {"bin/game", 0, 10}}, {"c2", {"bin/game", 10, 20}}}}},
      {"case-only rename", manifest({data_upper}), {data_lower},
       {.files = {data_lower}, .remove = {"Data/x"}, .reuse = {{"cx", {"Data/x", 0, 8}}}}},
      {"chmod only", manifest({kA, kB}), {kA, b_exec}, {.chmod = {b_exec}}},
      {"same path, other hash", manifest({kA, kB, kC}), {kA, b_new, kC},
       {.files = {b_new},
        .reuse = {{"c2", {"bin/game", 10, 20}}, {"c3", {"data/pak", 20, 30}}},
        .download = {{"c9", 12, 3}}}},
      {"same path and hash, other size", manifest({kC}), {c_resized},
       {.files = {c_resized}, .reuse = {{"c4", {"readme", 0, 5}}}, .download = {{"c5", 1, 1}}}},
      {"chunk shared by two new files", manifest({kA}), {kA, n1, n2},
       {.files = {n1, n2},
        .reuse = {{"c1", {"bin/game", 0, 10}}},
        .download = {{"c7", 40, 11}, {"c8", 3, 2}}}},
      {"first installed source wins", manifest({kA, kB}), {kA, kB, uses_c2},
       {.files = {uses_c2}, .reuse = {{"c2", {"bin/game", 10, 20}}}}},
  };
  // Puts the case name into any failure message raised inside the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_plan(plan_update(c.installed, c.target), c.want);
  }
}

// Repair rewrites every listed file that is damaged. Its chunks are taken from the first healthy
// or damaged file that holds them, and it never downloads, removes or changes mode.
TEST(PlanRepair, Cases) {
  const std::vector<FileEntry> files = {kA, kB, kC};
  struct Case {
    const char* name;
    std::set<std::string> bad;
    Expected want;
  } cases[] = {
      {"nothing damaged", {}, {}},
      {"one damaged file", {"data/pak"},
       // c2 is copied from its first occurrence; c3's only one is inside the damaged file itself.
       {.files = {kB}, .reuse = {{"c2", {"bin/game", 10, 20}}, {"c3", {"data/pak", 20, 30}}}}},
      {"paths match exactly", {"Data/pak", "readme", "gone"},
       {.files = {kC}, .reuse = {{"c4", {"readme", 0, 5}}}}},
  };
  // Names in the bad set that are not in the list are ignored, and a name that differs only in
  // case does not match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_plan(plan_repair(files, c.bad), c.want);
  }
}

// With no installed files and only chmod entries in the plan, plan_chunks adds nothing, so files
// that only change mode are never scanned for chunks.
TEST(PlanChunks, ChmodEntriesAreNotLookedAt) {
  UpdatePlan plan;
  plan.chmod = {kA};
  plan_chunks(plan, {});
  EXPECT_TRUE(plan.reuse.empty());
  EXPECT_TRUE(plan.download.empty());
}

}  // namespace
}  // namespace playvane::core
