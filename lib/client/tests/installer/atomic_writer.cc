// A second launcher writing one file, for atomic_write_test: threads of one process are ordered by
// the target's mutex, so only separate processes meet at the file system as two launchers do.
//   atomic_writer write <target> <rounds> <letter> <size>
//     write_atomic of <size> bytes of <letter> over <target>, <rounds> times;
//   atomic_writer create <folder> <rounds> <letter> <size>
//     create_atomic of <folder>/<round>.json for each round, printing one character a round on
//     stdout: '1' when this process created it, '0' when it was there already.
// Both wait for one byte on stdin first, so that the test starts its writers at once. Exit 0 when
// every call succeeded; else 1, with the error on stderr.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "playvane/client/atomic_write.h"

namespace {

using playvane::client::AtomicWriteOptions;
using playvane::client::create_atomic;
using playvane::client::write_atomic;

int usage() {
  std::fputs("usage: atomic_writer write|create <target|folder> <rounds> <letter> <size>\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return usage();
  const std::string_view verb = argv[1];
  const std::filesystem::path where = argv[2];
  const int rounds = std::atoi(argv[3]);
  const std::string bytes(static_cast<std::size_t>(std::atol(argv[5])), argv[4][0]);
  // Not flushed: the race is between the create and the rename, and 2 x 400 fsyncs would only
  // make the test slow on a busy disk.
  const AtomicWriteOptions options{.mode = 0666, .flush = false};

  char go = 0;
  if (::read(STDIN_FILENO, &go, 1) != 1) return usage();
  for (int round = 0; round < rounds; ++round) {
    if (verb == "write") {
      if (auto written = write_atomic(where, bytes, options); !written) {
        std::fprintf(stderr, "round %d: %s\n", round, written.error().text().c_str());
        return 1;
      }
    } else if (verb == "create") {
      auto created = create_atomic(where / (std::to_string(round) + ".json"), bytes, options);
      if (!created) {
        std::fprintf(stderr, "round %d: %s\n", round, created.error().text().c_str());
        return 1;
      }
      std::fputc(*created ? '1' : '0', stdout);
    } else {
      return usage();
    }
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
