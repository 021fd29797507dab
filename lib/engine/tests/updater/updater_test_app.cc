// A stand-in for the launcher in the install tests, built twice with different versions.
//
//   updater_test_app --report FILE --want VERSION --update-from FILE [--file-size-limit BYTES]
//                    [--process FILE]
//
// Appends "<its version> <its arguments>" to the report. When its version is not the wanted
// one, it installs the file given by --update-from over its own executable and restarts itself
// with the same arguments, holding a descriptor open that nothing marked close-on-exec; an
// error goes to the report as "error: <text>" (exit status 3 for the install, 4 for the
// restart). --file-size-limit makes writes past that size fail (EFBIG), as on a full disk.
// --process appends "<its version> <pid> <parent pid> <$UPDATER_TEST_MARK> fds:<descriptors
// above 2>" to that file at start.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "playvane/engine/updater/install.h"

namespace {

void report(const std::string& file, const std::string& line) {
  std::ofstream out(file, std::ios::app);
  out << line << "\n";
}

// The open descriptors above standard error, as " 3 4".
std::string open_descriptors() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return " ?";
  while (const dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != ::dirfd(d)) out += " " + std::to_string(fd);
  }
  ::closedir(d);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace playvane::engine::updater;
  std::string report_file, want, update_from, process_file, line = PLAYVANE_TEST_APP_VERSION;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    line += " " + a;
    if (i + 1 < argc && a == "--report") report_file = argv[i + 1];
    if (i + 1 < argc && a == "--want") want = argv[i + 1];
    if (i + 1 < argc && a == "--update-from") update_from = argv[i + 1];
    if (i + 1 < argc && a == "--process") process_file = argv[i + 1];
    if (i + 1 < argc && a == "--file-size-limit") {
      const rlim_t limit = std::strtoull(argv[i + 1], nullptr, 10);
      const rlimit r{limit, limit};
      std::signal(SIGXFSZ, SIG_IGN);
      ::setrlimit(RLIMIT_FSIZE, &r);
    }
  }
  if (!process_file.empty()) {
    const char* mark = std::getenv("UPDATER_TEST_MARK");
    report(process_file, std::string(PLAYVANE_TEST_APP_VERSION) + " " + std::to_string(::getpid()) + " " +
                             std::to_string(::getppid()) + " " + (mark ? mark : "-") + " fds:" + open_descriptors());
  }
  report(report_file, line);
  if (want == PLAYVANE_TEST_APP_VERSION) return 0;

  const auto exe = running_executable();
  const auto args = running_arguments();
  if (!exe.ok() || !args.ok()) {
    report(report_file, "error: " + (exe.ok() ? args.error().text() : exe.error().text()));
    return 3;
  }
  std::ifstream in(update_from, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (auto ok = install_update(*exe, bytes); !ok.ok()) {
    report(report_file, "error: " + ok.error().text());
    return 3;
  }
  [[maybe_unused]] const int left_open = ::open("/dev/null", O_RDONLY);
  const auto err = restart(*exe, *args);
  report(report_file, "error: " + err.text());
  return 4;
}
