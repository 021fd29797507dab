#include "playvane/engine/updater/install_kind.h"

#include <fstream>
#include <system_error>
#include <vector>

#include "playvane/engine/updater/install.h"

namespace playvane::engine::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kListSuffix = ".list";

// Whether the file list names `program` (a canonical path whose file name is `name`). Only the
// lines that end in "/<name>" are compared, so a long list costs one read.
bool lists_program(const fs::path& list, const fs::path& program, const std::string& tail) {
  std::ifstream in(list);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.ends_with(tail)) continue;
    if (line == program.native()) return true;
    std::error_code ec;
    if (fs::equivalent(line, program, ec)) return true;
  }
  return false;
}

}  // namespace

std::string package_kind_of(const fs::path& executable, const fs::path& dpkg_info) {
  std::error_code ec;
  const fs::path program = fs::canonical(executable, ec);
  if (ec || program.filename().empty()) return {};
  const std::string name = program.filename().string();
  const std::string tail = "/" + name;

  std::vector<fs::path> likely, others;
  for (fs::directory_iterator it(dpkg_info, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!file.ends_with(kListSuffix)) continue;
    const std::string package = file.substr(0, file.size() - kListSuffix.size());
    (package.substr(0, package.find(':')) == name ? likely : others).push_back(it->path());
  }
  for (const auto* lists : {&likely, &others}) {
    for (const fs::path& list : *lists) {
      if (lists_program(list, program, tail)) return "deb";
    }
  }
  return {};
}

std::string running_package_kind(const fs::path& dpkg_info) {
  auto executable = running_executable();
  return executable ? package_kind_of(*executable, dpkg_info) : std::string();
}

}  // namespace playvane::engine::updater
