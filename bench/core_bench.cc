// Content core throughput: chunking, BLAKE3, chunk compression and the manifest's JSON.
//
// Generates a build-like data set in a temporary folder (a few large incompressible files, a few
// compressible ones and 2,000 small files), then prints one line per measurement. Files are read
// from the page cache (they were just written), so the figures are CPU figures, not disk ones.
//
//   core_bench [SIZE]      SIZE in bytes, or with a K, M or G suffix (default 1G);
//                          PLAYVANE_BENCH_SIZE does the same when no argument is given.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <zstd.h>

#include "bench_support.h"
#include "playvane/core/chunk_codec.h"
#include "playvane/core/chunker.h"
#include "playvane/core/hash.h"
#include "playvane/core/manifest.h"

namespace fs = std::filesystem;
using namespace playvane::core;
using playvane::bench::best_of;
using playvane::bench::MiB;
namespace bench = playvane::bench;

namespace {

// The generated build, as chunking inputs.
struct DataSet {
  bench::ScratchDir dir{"playvane-core-bench"};
  std::vector<ChunkInput> items;
  std::vector<ChunkInput> large;         // incompressible
  std::vector<ChunkInput> compressible;
  std::uint64_t bytes = 0;
};

void make_data_set(DataSet& set, std::uint64_t total) {
  const bench::GeneratedBuild build = bench::generate_build(set.dir.path(), total);
  auto inputs = [&](const std::vector<std::string>& names, std::vector<ChunkInput>* group) {
    for (const auto& name : names) {
      ChunkInput item{name, set.dir.path() / name};
      set.items.push_back(item);
      if (group) group->push_back(item);
    }
  };
  inputs(build.large, &set.large);
  inputs(build.text, &set.compressible);
  inputs(build.small, nullptr);
  set.bytes = build.bytes;
}

std::uint64_t bytes_of(const std::vector<ChunkInput>& items) {
  std::uint64_t n = 0;
  for (const auto& i : items) n += fs::file_size(i.disk_path);
  return n;
}

void report(const char* what, std::uint64_t bytes, double seconds, const char* note = "") {
  std::printf("%-52s %9.1f MB/s  (%.1f MB in %.3f s)%s\n", what, bytes / seconds / 1e6, bytes / 1e6, seconds, note);
}

std::vector<ChunkedFile> chunk_or_die(const std::vector<ChunkInput>& items) {
  auto result = chunk_files(items, kPublishChunkSizes);
  if (!result) {
    std::fprintf(stderr, "chunk_files: %s\n", result.error().text().c_str());
    std::exit(1);
  }
  return std::move(*result);
}

struct ChunkTiming {
  double call = 1e300;     // chunk_files itself
  double release = 1e300;  // dropping the results, which unmaps every file
};

// Best of `runs`; the release is timed apart because the publisher keeps the mappings until it
// has compressed the chunks, so unmapping is not part of chunking.
ChunkTiming time_chunk_files(const std::vector<ChunkInput>& items, int runs) {
  ChunkTiming best;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto results = chunk_or_die(items);
    const auto chunked = std::chrono::steady_clock::now();
    results.clear();
    const auto released = std::chrono::steady_clock::now();
    best.call = std::min(best.call, std::chrono::duration<double>(chunked - start).count());
    best.release = std::min(best.release, std::chrono::duration<double>(released - chunked).count());
  }
  return best;
}

// The median of `runs` timings, in seconds: on a shared machine a single lucky or unlucky round
// says little.
double median_of(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(bench::seconds_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// b3sum maps each file anew in every run (a new process), so its time includes mapping the
// files and faulting their pages in from the page cache.
double time_b3sum(const std::vector<ChunkInput>& items, int runs) {
  std::string command = "b3sum --num-threads 1 --no-names";
  for (const auto& i : items) command += " '" + i.disk_path.string() + "'";
  command += " > /dev/null";
  return median_of(runs, [&] {
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "b3sum failed (is it installed?)\n");
      std::exit(1);
    }
  });
}

// blake3_hex under b3sum's conditions: every round maps each file afresh, hashes it and unmaps it.
double time_blake3_mapping_afresh(const std::vector<ChunkInput>& items, int runs) {
  return median_of(runs, [&] {
    for (const auto& item : items) {
      auto mapped = map_file(item.disk_path);
      if (!mapped) std::exit(1);
      benchmark::DoNotOptimize(blake3_hex(*mapped ? (*mapped)->bytes() : std::span<const std::uint8_t>()));
    }
  });
}

// compress_chunk keeps one context per thread; this makes a new one for every chunk, as it did
// before, to show what the reuse saves (the same frames either way).
std::vector<std::uint8_t> compress_with_fresh_context(std::span<const std::uint8_t> plain) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kPublishLevel);
  std::vector<std::uint8_t> frame(ZSTD_compressBound(plain.size()));
  const std::size_t n = ZSTD_compress2(cctx.get(), frame.data(), frame.size(), plain.data(), plain.size());
  if (ZSTD_isError(n)) std::exit(1);
  frame.resize(n);
  return frame;
}

std::string random_hash(bench::Rng& rng) {
  Digest d;
  for (std::size_t i = 0; i < d.size(); i += 8) {
    const std::uint64_t r = rng.next();
    for (std::size_t j = 0; j < 8; ++j) d[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
  }
  return hex_digest(d);
}

// 2,000 files of 100 chunks each: 200,000 chunks, the size of a large game's manifest.
Manifest big_manifest() {
  bench::Rng rng{7};
  Manifest m;
  m.game = "bench-game";
  m.version = "1.0.0";
  m.launch = "bin/game";
  for (int f = 0; f < 2000; ++f) {
    FileEntry e;
    e.path = "content/packs/folder" + std::to_string(f / 100) + "/archive_" + std::to_string(f) + ".pak";
    e.hash = random_hash(rng);
    for (int c = 0; c < 100; ++c) {
      const auto size = static_cast<std::uint32_t>(262144 + rng.next() % 3932160);
      e.chunks.push_back(ChunkRef{random_hash(rng), e.size, size, static_cast<std::uint32_t>(size * 0.7)});
      e.size += size;
    }
    m.files.push_back(std::move(e));
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t total = bench::size_argument(argc, argv);

  std::printf("playvane core bench: %.1f MB data set, %u hardware threads\n", total / 1e6,
              std::thread::hardware_concurrency());
  DataSet set;
  make_data_set(set, total);
  std::printf("data set: %zu files, %.1f MB in %s\n", set.items.size(), set.bytes / 1e6, set.dir.path().c_str());
  std::printf("load average before: %s\n\n", bench::load_average().c_str());
  chunk_or_die(set.items);  // warm the pool; the files are in the page cache since they were written

  // ---- chunking ----
  const std::vector<ChunkInput> one_large{set.large.front()};
  const std::uint64_t one_large_bytes = bytes_of(one_large);
  const ChunkTiming all_cores = time_chunk_files(set.items, 5);
  ChunkTiming one_thread, one_file;
  double cut_only = 0;
  {
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    one_thread = time_chunk_files(set.items, 5);
    one_file = time_chunk_files(one_large, 5);
  }
  auto mapped = map_file(one_large.front().disk_path);
  if (!mapped) return 1;
  const auto large_bytes = (*mapped)->bytes();
  cut_only = best_of(5, [&] { benchmark::DoNotOptimize(cut_chunks(large_bytes, kPublishChunkSizes).size()); });

  // ---- BLAKE3 alone, against b3sum on the same files ----
  // Over mappings made once: only the first round faults the pages in.
  std::vector<std::shared_ptr<const FileMapping>> mappings;
  for (const auto& item : set.items) mappings.push_back(*map_file(item.disk_path));
  const double blake3_mapped_once = median_of(5, [&] {
    for (const auto& m : mappings) {
      benchmark::DoNotOptimize(blake3_hex(m ? m->bytes() : std::span<const std::uint8_t>()));
    }
  });
  mappings.clear();
  // As b3sum runs: each round maps every file afresh. The two sides take turns.
  std::vector<double> afresh_all, afresh_large, b3sum_all_rounds, b3sum_large_rounds;
  for (int round = 0; round < 5; ++round) {
    afresh_all.push_back(time_blake3_mapping_afresh(set.items, 1));
    b3sum_all_rounds.push_back(time_b3sum(set.items, 1));
    afresh_large.push_back(time_blake3_mapping_afresh(one_large, 1));
    b3sum_large_rounds.push_back(time_b3sum(one_large, 1));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double blake3_afresh = median(afresh_all), blake3_afresh_large = median(afresh_large);
  const double b3sum_all = median(b3sum_all_rounds), b3sum_large = median(b3sum_large_rounds);

  std::printf("chunk_files (cut + file and chunk BLAKE3)\n");
  report("  whole set, all cores", set.bytes, all_cores.call);
  report("  whole set, 1 thread", set.bytes, one_thread.call);
  report("  one large file, 1 thread", one_large_bytes, one_file.call, "   aim >= 1000 MB/s");
  std::printf("  releasing the %zu mappings afterwards: %.3f s (all cores run), %.3f s (1 thread run)\n",
              set.items.size(), all_cores.release, one_thread.release);
  report("  cut_chunks alone, one large file", one_large_bytes, cut_only);
  std::printf("BLAKE3, 1 thread (medians of 5 rounds)\n");
  report("  blake3_hex, whole set, mapped once", set.bytes, blake3_mapped_once);
  report("  blake3_hex, whole set, mapped afresh each round", set.bytes, blake3_afresh);
  report("  b3sum --num-threads 1, whole set", set.bytes, b3sum_all);
  report("  blake3_hex, one large file, mapped afresh", one_large_bytes, blake3_afresh_large);
  report("  b3sum --num-threads 1, one large file", one_large_bytes, b3sum_large);
  std::printf("  ratio blake3_hex / b3sum (speed), both mapping afresh: %.2f (whole set), %.2f (one large file)\n",
              b3sum_all / blake3_afresh, b3sum_large / blake3_afresh_large);
  std::printf("  ratio blake3_hex mapped once / mapped afresh (speed):  %.2f\n", blake3_afresh / blake3_mapped_once);
  std::printf("  ratio chunk_files 1 thread / b3sum (speed):            %.2f (whole set), %.2f (one large file)\n",
              b3sum_all / one_thread.call, b3sum_large / one_file.call);

  // ---- chunk compression at the publish level, one core ----
  std::printf("compress_chunk level %d, 1 thread (first 64 MB of chunks of each kind)\n", kPublishLevel);
  auto chunked = chunk_files({set.large.front(), set.compressible.front()}, kPublishChunkSizes);
  if (!chunked) return 1;
  const char* kinds[] = {"  incompressible", "  compressible"};
  for (std::size_t k = 0; k < 2; ++k) {
    const ChunkedFile& file = (*chunked)[k];
    std::vector<std::span<const std::uint8_t>> chunks;
    std::uint64_t in = 0;
    for (const auto& c : file.entry.chunks) {
      if (in >= 64 * MiB) break;
      chunks.push_back(file.mapping->bytes().subspan(c.offset, c.size));
      in += c.size;
    }
    std::uint64_t out = 0;
    std::vector<std::vector<std::uint8_t>> frames;
    // The two take turns, three rounds each; the medians.
    std::vector<double> reused_rounds, fresh_rounds;
    bool same = true;
    for (int round = 0; round < 3; ++round) {
      reused_rounds.push_back(median_of(1, [&] {
        frames.clear();
        for (auto chunk : chunks) frames.push_back(*compress_chunk(chunk, kPublishLevel));
      }));
      std::vector<std::vector<std::uint8_t>> fresh_frames;
      fresh_rounds.push_back(median_of(1, [&] {
        for (auto chunk : chunks) fresh_frames.push_back(compress_with_fresh_context(chunk));
      }));
      same = same && fresh_frames == frames;
    }
    const double seconds = median(reused_rounds), fresh = median(fresh_rounds);
    for (const auto& f : frames) out += f.size();
    report(kinds[k], in, seconds);
    report("    a fresh context per chunk (as before)", in, fresh);
    std::printf("%-52s %9.2f%s\n", "    speed, reused / fresh context", fresh / seconds,
                same ? "  (the same frames)" : "  FRAMES DIFFER");
    if (!same) return 1;
    std::printf("%-52s %9.2f\n", "    ratio (plain / stored)", static_cast<double>(in) / out);
    const double back = best_of(3, [&] {
      for (std::size_t i = 0; i < frames.size(); ++i) {
        auto plain = decompress_chunk(frames[i], file.entry.chunks[i].size, file.entry.chunks[i].hash);
        if (!plain) std::exit(1);
      }
    });
    report("    decompress_chunk (with hash check)", in, back);
    // As each fetch worker of the installer decodes: one context and one buffer for every chunk.
    ChunkDecoder decoder;
    const double reused_back = best_of(3, [&] {
      for (std::size_t i = 0; i < frames.size(); ++i) {
        auto plain = decoder.decode(frames[i], file.entry.chunks[i].size, file.entry.chunks[i].hash);
        if (!plain) std::exit(1);
      }
    });
    report("    ChunkDecoder, one for all (with hash check)", in, reused_back);
  }

  // ---- manifest JSON ----
  const Manifest manifest = big_manifest();
  std::string text;
  const double write = best_of(5, [&] { text = manifest_to_json(manifest); });
  Manifest read;
  const double parse = best_of(5, [&] {
    auto r = parse_manifest(text);
    if (!r) {
      std::fprintf(stderr, "parse_manifest: %s\n", r.error().text().c_str());
      std::exit(1);
    }
    read = std::move(*r);
  });
  if (!(read == manifest)) {
    std::fprintf(stderr, "manifest did not read back equal\n");
    return 1;
  }
  std::printf("manifest JSON (200,000 chunks, %.1f MB of text)\n", text.size() / 1e6);
  report("  manifest_to_json", text.size(), write);
  report("  parse_manifest", text.size(), parse, "   aim >= 200 MB/s");
  std::printf("\nload average after: %s\n", bench::load_average().c_str());
  return 0;
}
