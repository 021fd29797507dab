// What the benchmark programs share: the size argument, a generated build-like data set, a scratch
// folder and timing. Header-only; each program is one file.
//
// Threading: nothing here keeps shared state; an Rng belongs to one thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace playvane::bench {

constexpr std::uint64_t MiB = 1024 * 1024;

// "1073741824", "256M", "1G": bytes, or with a K, M or G suffix; 0 when it is not a number.
inline std::uint64_t parse_size(const char* text) {
  char* end = nullptr;
  std::uint64_t n = std::strtoull(text, &end, 10);
  if (end == text) return 0;
  switch (*end) {
    case 'k': case 'K': n <<= 10; break;
    case 'm': case 'M': n <<= 20; break;
    case 'g': case 'G': n <<= 30; break;
    default: break;
  }
  return n;
}

// The data set size: the first argument, else PLAYVANE_BENCH_SIZE, else 1 GiB. Exits on a size
// below `minimum`, which would measure nothing but start-up.
inline std::uint64_t size_argument(int argc, char** argv, std::uint64_t minimum = 64 * 1024) {
  const char* text = argc > 1 ? argv[1] : std::getenv("PLAYVANE_BENCH_SIZE");
  const std::uint64_t size = text ? parse_size(text) : (1ull << 30);
  if (size < minimum) {
    std::fprintf(stderr, "size too small: %s (at least %llu bytes)\n", text,
                 static_cast<unsigned long long>(minimum));
    std::exit(2);
  }
  return size;
}

// splitmix64: fast enough to write a gigabyte of incompressible bytes in about a second.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

inline void write_random(const std::filesystem::path& path, std::uint64_t size, Rng& rng) {
  std::vector<std::uint64_t> block(MiB / 8);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& w : block) w = rng.next();
    const std::uint64_t n = std::min<std::uint64_t>(left, MiB);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// Text-like content: words from a small vocabulary in random order, compressing about 3 to 4 times.
inline void write_compressible(const std::filesystem::path& path, std::uint64_t size, Rng& rng) {
  static const char* const words[] = {"mesh ", "texture ", "shader ", "level ", "audio ", "bank ", "0.5 ",
                                      "1.0 ", "vertex ", "normal ", "uv ", "{\"id\": ", "},\n", "player ",
                                      "spawn ", "light ", "bone ", "anim ", "frame ", "[0, 0, 1] "};
  std::string buffer;
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t written = 0; written < size;) {
    buffer.clear();
    while (buffer.size() < MiB) {
      const std::uint64_t r = rng.next();
      buffer += words[r % std::size(words)];
      if ((r >> 32) % 16 == 0) buffer += std::to_string(r >> 40);
    }
    const std::uint64_t n = std::min<std::uint64_t>(size - written, buffer.size());
    out.write(buffer.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

// A generated build, paths relative to its root.
struct GeneratedBuild {
  std::vector<std::string> large;  // incompressible
  std::vector<std::string> text;   // compressible
  std::vector<std::string> small;
  std::uint64_t bytes = 0;
};

constexpr int kSmallFiles = 2000;

// About `total` bytes under `root`, shaped like a game build: 60% in three large incompressible
// files, 30% in three text-like ones, 10% in 2,000 small files (half of each kind) in 20 folders.
inline GeneratedBuild generate_build(const std::filesystem::path& root, std::uint64_t total) {
  namespace fs = std::filesystem;
  GeneratedBuild build;
  Rng rng{42};
  auto add = [&](std::vector<std::string>& group, const std::string& name) {
    group.push_back(name);
    build.bytes += fs::file_size(root / name);
  };
  fs::create_directories(root / "data");
  for (int i = 0; i < 3; ++i) {
    const std::string name = "data/large" + std::to_string(i) + ".pak";
    write_random(root / name, total * 20 / 100, rng);
    add(build.large, name);
  }
  for (int i = 0; i < 3; ++i) {
    const std::string name = "data/text" + std::to_string(i) + ".json";
    write_compressible(root / name, total * 10 / 100, rng);
    add(build.text, name);
  }
  const std::uint64_t small_average = std::max<std::uint64_t>(1, total / 10 / kSmallFiles);
  for (int i = 0; i < kSmallFiles; ++i) {
    const std::string name = "small/" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".bin";
    fs::create_directories((root / name).parent_path());
    const std::uint64_t size = rng.next() % (2 * small_average) + 1;
    if (i % 2 == 0) write_random(root / name, size, rng);
    else write_compressible(root / name, size, rng);
    add(build.small, name);
  }
  return build;
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name) {
    std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best of `runs` timings, in seconds.
inline double best_of(int runs, const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

// The machine's load, printed with the figures: on a shared machine they are only comparable
// between runs made at a similar load.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace playvane::bench
