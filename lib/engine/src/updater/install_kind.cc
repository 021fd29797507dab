#include "playvane/engine/updater/install_kind.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "child_process.h"
#include "playvane/core/unique_fd.h"
#include "playvane/engine/updater/install.h"

namespace playvane::engine::updater {
namespace {

namespace fs = std::filesystem;

// Where Debian's package tool installs it; the launcher runs no other program of that name.
constexpr char kDpkgQuery[] = "/usr/bin/dpkg-query";

// dpkg-query reads a pattern as a shell glob: the file name's own glob characters are escaped
// so that they match themselves.
std::string glob_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// What `dpkg-query --search` prints for `pattern`; empty when it cannot run. Its exit status is
// left aside: 1 only says that nothing matched, and its complaint then holds no owned path.
std::string search_database(const std::string& pattern, const fs::path& admin_dir) {
  std::vector<std::string> args = {kDpkgQuery};
  if (!admin_dir.empty()) args.push_back("--admindir=" + admin_dir.string());
  args.push_back("--search");
  args.push_back(pattern);

  core::UniqueFd output(::memfd_create("dpkg-query", MFD_CLOEXEC));
  if (!output.valid()) return {};
  auto pid = start_child(args, output.get());
  if (!pid) return {};
  (void)wait_for_child(*pid);

  std::string text;
  char buffer[16 * 1024];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(output.get(), buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

// The paths of the lines "<package>[, <package>...]: <path>". A diversion's lines ("diversion by
// <package> from: <path>", "local diversion to: <path>") say where a file was moved, not who
// owns it. Package names hold no ": ", so the first one ends the list of owners.
std::vector<fs::path> owned_paths(std::string_view output) {
  std::vector<fs::path> paths;
  while (!output.empty()) {
    const auto end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.starts_with("diversion by ") || line.starts_with("local diversion ")) continue;
    const auto colon = line.find(": ");
    if (colon != std::string_view::npos && line.size() > colon + 2 && line[colon + 2] == '/')
      paths.emplace_back(line.substr(colon + 2));
  }
  return paths;
}

}  // namespace

std::string package_kind_of(const fs::path& executable, const fs::path& dpkg_admin_dir) {
  std::error_code ec;
  const fs::path program = fs::canonical(executable, ec);
  if (ec || program.filename().empty()) return {};

  const std::string output = search_database("*/" + glob_escaped(program.filename().string()), dpkg_admin_dir);
  for (const fs::path& owned : owned_paths(output)) {
    if (owned == program) return "deb";
    if (fs::equivalent(owned, program, ec)) return "deb";
  }
  return {};
}

std::string running_package_kind(const fs::path& dpkg_admin_dir) {
  auto executable = running_executable();
  return executable ? package_kind_of(*executable, dpkg_admin_dir) : std::string();
}

}  // namespace playvane::engine::updater
