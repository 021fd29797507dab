// An update of a game whose folder the player moved to another drive (games/foo a link to it): the
// apply of a staged build of many small files that all changed, beside `cp -r` of the same staged
// files onto that drive followed by `sync`, and beside the same apply with the game on the
// library's own drive.
//
//   cross_drive_bench DRIVE_FOLDER [FILES]   FILES small files (default 3,000) of 1 to 16 KiB, 30 to
//                                            a folder; DRIVE_FOLDER a folder on the other drive
//
// The library is made under TMPDIR (default /tmp). bench/cross_drive_bench.sh makes the other drive
// (a loop-mounted ext4 image, or a tmpfs) in a mount namespace of its own and runs this there.
// Each round starts from a synced disk, so that no earlier round's writes are counted.
// PLAYVANE_BENCH_ROUNDS=N sets the rounds (default 3); the best of them is printed.
// PLAYVANE_CROSS_DRIVE_BENCH_ONLY=apply times only the apply onto the other drive, e.g. under a
// profiler.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "playvane/client/apply_staged.h"
#include "playvane/client/game_dirs.h"
#include "playvane/client/state_files.h"
#include "playvane/core/hash.h"
#include "playvane/core/manifest.h"
#include "playvane/core/plan.h"

namespace fs = std::filesystem;
using namespace playvane;
namespace bench = playvane::bench;

namespace {

struct BuildFile {
  std::string path;
  std::string bytes;
};

std::vector<BuildFile> small_files(std::size_t count, std::uint64_t seed) {
  bench::Rng rng{seed};
  std::vector<BuildFile> files;
  files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string bytes(1024 + rng.next() % (15 * 1024), '\0');
    for (auto& b : bytes) b = static_cast<char>(rng.next());
    files.push_back({"d" + std::to_string(i / 30) + "/f" + std::to_string(i), std::move(bytes)});
  }
  return files;
}

core::Manifest manifest_of(const std::vector<BuildFile>& files, const std::string& version) {
  core::Manifest m;
  m.game = "foo";
  m.version = version;
  for (const auto& f : files) {
    core::FileEntry e;
    e.path = f.path;
    e.size = f.bytes.size();
    e.hash = core::blake3_hex(f.bytes);
    e.chunks.push_back({e.hash, 0, static_cast<std::uint32_t>(e.size), 0});
    m.files.push_back(std::move(e));
  }
  return m;
}

void write_files(const fs::path& root, const std::vector<BuildFile>& files) {
  for (const auto& f : files) {
    fs::create_directories((root / f.path).parent_path());
    FILE* out = std::fopen((root / f.path).c_str(), "wb");
    if (out == nullptr || std::fwrite(f.bytes.data(), 1, f.bytes.size(), out) != f.bytes.size()) std::exit(2);
    std::fclose(out);
  }
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(2);
  }
}

// Build 1 installed in `game_folder` (games/foo itself, or where the link leads), build 2 staged.
client::GameDirs set_up(const fs::path& library, const fs::path& game_folder, const std::vector<BuildFile>& v1,
                        const std::vector<BuildFile>& v2) {
  fs::remove_all(library);
  const client::GameDirs dirs = *client::game_dirs(library, "foo");
  fs::create_directories(dirs.state_dir);
  fs::remove_all(game_folder);
  write_files(game_folder, v1);
  if (game_folder != dirs.install_dir) {
    fs::create_directories(dirs.install_dir.parent_path());
    fs::create_symlink(game_folder, dirs.install_dir);
  }
  const core::Manifest installed = manifest_of(v1, "1");
  const core::Manifest target = manifest_of(v2, "2");
  if (!client::write_installed_manifest(dirs.state_dir, installed)) std::exit(2);
  const core::UpdatePlan plan = core::plan_update(core::clone_manifest(installed), target.files);
  client::StagedUpdate staged{core::clone_manifest(target), {}, {}, plan.remove};
  for (const auto& f : plan.files) staged.build.push_back(f.path);
  write_files(dirs.download_dir / "staging", v2);
  if (!client::write_staged(dirs.download_dir, staged)) std::exit(2);
  ::sync();
  return dirs;
}

double timed_apply(const client::GameDirs& dirs) {
  const auto start = std::chrono::steady_clock::now();
  auto applied = client::apply_staged(dirs);
  const double took = bench::seconds_since(start);
  if (!applied) {
    std::fprintf(stderr, "apply failed: %s\n", applied.error().text().c_str());
    std::exit(2);
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cross_drive_bench DRIVE_FOLDER [FILES]\n");
    return 2;
  }
  const fs::path drive = fs::absolute(argv[1]);
  const std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 3000;
  const char* rounds_env = std::getenv("PLAYVANE_BENCH_ROUNDS");
  const int rounds = rounds_env != nullptr ? std::max(1, std::atoi(rounds_env)) : 3;
  const auto v1 = small_files(count, 1);
  const auto v2 = small_files(count, 2);
  std::uint64_t bytes = 0;
  for (const auto& f : v2) bytes += f.bytes.size();

  bench::ScratchDir scratch("playvane-cross-drive");
  const fs::path library = scratch.path() / "library";
  const char* only = std::getenv("PLAYVANE_CROSS_DRIVE_BENCH_ONLY");
  const bool apply_only = only != nullptr && std::string(only) == "apply";
  double cross = 1e9, copy = 1e9, same = 1e9;
  for (int round = 0; round < rounds; ++round) {
    if (apply_only) {
      cross = std::min(cross, timed_apply(set_up(library, drive / "foo", v1, v2)));
      continue;
    }
    // cp -r + sync of the staged files onto the other drive: what any copy there costs.
    client::GameDirs dirs = set_up(library, drive / "foo", v1, v2);
    const fs::path copied = drive / "copied";
    const auto start = std::chrono::steady_clock::now();
    run("cp -r '" + (dirs.download_dir / "staging").string() + "' '" + copied.string() + "' && sync");
    copy = std::min(copy, bench::seconds_since(start));
    fs::remove_all(copied);

    dirs = set_up(library, drive / "foo", v1, v2);
    cross = std::min(cross, timed_apply(dirs));

    dirs = set_up(library, library / "games" / "foo", v1, v2);
    same = std::min(same, timed_apply(dirs));
  }
  fs::remove_all(drive / "foo");
  std::printf("%zu files, %.1f MiB, best of %d, load %s\n", count, static_cast<double>(bytes) / (1 << 20), rounds,
              bench::load_average().c_str());
  std::printf("  apply onto the other drive   %8.3f s\n", cross);
  std::printf("  cp -r + sync onto it         %8.3f s   (apply / copy: %.2f)\n", copy, cross / copy);
  std::printf("  apply on the library's drive %8.3f s\n", same);
  return 0;
}
