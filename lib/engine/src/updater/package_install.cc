/*
 * Installs a downloaded package by handing it to an outside tool, by default pkexec running
 * apt-get. install_package writes the bytes into a fresh private folder, creates a file there for
 * the tool's output, starts the command with the package path appended, and waits for it. On
 * failure, tool_failure builds the error from the wait status and, through telling_line, one line
 * of that output. The folder and its contents are removed when the PrivateFolder goes out of
 * scope, after the tool has finished.
 */
#include "playvane/engine/updater/package_install.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "playvane/core/text.h"
#include "playvane/core/unique_fd.h"
#include "child_process.h"
#include "system_io.h"

extern char** environ;

namespace playvane::engine::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPackageName = "playvane-update.deb";
constexpr std::string_view kOutputName = "tool-output";
// The longest part of an output line that is put into an error, counted in bytes.
constexpr std::size_t kMaxShownLine = 300;

// A folder made by mkdtemp, removed with whatever is in it when its owner goes.
class PrivateFolder {
 public:
  static Result<PrivateFolder, core::MessageError> make() {
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR is used only when it holds an absolute path; anything else falls back to /tmp.
    const fs::path base = tmp && tmp[0] == '/' ? fs::path(tmp) : fs::path("/tmp");
    std::string templ = (base / "playvane-update-XXXXXX").string();
    // mkdtemp replaces the Xs in place and creates the folder with mode 0700, so its contents are
    // reachable only by this user.
    if (::mkdtemp(templ.data()) == nullptr)
      return fail(os_error("can't make a folder for the update in " + core::lossy_utf8(base.string()), errno));
    return PrivateFolder(fs::path(templ));
  }
  // The moved-from path is left empty, so only one owner ever runs remove_all. Move assignment is
  // deleted to keep that rule simple.
  PrivateFolder(PrivateFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    std::error_code ec;
    // The error_code overload is used so removal failures are ignored instead of throwing from the
    // destructor.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

Result<core::UniqueFd, core::MessageError> create_file(const fs::path& file) {
  // O_EXCL together with O_NOFOLLOW means the name must not exist yet, not even as a symlink. Mode
  // 0600 keeps the file private.
  core::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(os_error("can't write the update to " + core::lossy_utf8(file.string()), errno));
  return fd;
}

Status<core::MessageError> write_package(const fs::path& file, std::span<const std::uint8_t> bytes) {
  auto fd = create_file(file);
  if (!fd) return fail(std::move(fd).error());
  const std::string where = "can't write the update to " + core::lossy_utf8(file.string());
  if (!write_all(fd->get(), bytes)) return fail(os_error(where, errno));
  // close() is checked as well, since a write error can first be reported there.
  if (const int err = fd->close(); err != 0) return fail(os_error(where, err));
  return {};
}

std::string_view trimmed(std::string_view line) {
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  // Cuts spaces, tabs and carriage returns from both ends. A line made only of those gives an
  // empty view.
  return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

// The line of the tool's output that best says why it failed: the last error line (apt's "E: …",
// pkexec's "Error executing command …", dpkg's "dpkg: error …"), else the last line with text.
std::optional<std::string> telling_line(const fs::path& output) {
  std::ifstream in(output, std::ios::binary);
  std::string raw;
  std::string_view last, last_error;
  std::vector<std::string> lines;
  while (std::getline(in, raw)) lines.push_back(std::move(raw));
  for (const auto& l : lines) {
    const std::string_view line = trimmed(l);
    if (line.empty()) continue;
    last = line;
    // 'rror' matches both 'Error' and 'error'. For example, output 'E: broken' then 'Done' gives
    // 'E: broken', while 'Done' alone gives 'Done'.
    if (line.starts_with("E:") || line.find("rror") != std::string_view::npos) last_error = line;
  }
  std::string_view chosen = last_error.empty() ? last : last_error;
  if (chosen.empty()) return std::nullopt;
  // Keeps at most kMaxShownLine bytes and turns them into valid UTF-8.
  return core::lossy_utf8(chosen.substr(0, kMaxShownLine));
}

core::MessageError tool_failure(int status, const fs::path& output) {
  // A dismissed dialog is reported on its own, without any of the tool's output.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kPkexecDismissed)
    return core::MessageError("the password dialog was dismissed");
  std::string text;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kPkexecNotAuthorized) text = "administrator rights weren't granted";
  else if (WIFEXITED(status)) text = "the package tool exited with status " + std::to_string(WEXITSTATUS(status));
  else text = "the package tool was stopped by signal " + std::to_string(WTERMSIG(status));
  // The chosen output line leads the message, with the status text as its context.
  if (auto line = telling_line(output)) return core::MessageError(*line).context(std::move(text));
  return core::MessageError(std::move(text));
}

}  // namespace

std::vector<std::string> default_package_command() {
  return {"/usr/bin/pkexec", "/usr/bin/apt-get", "install", "-y"};
}

Status<core::MessageError> install_package(std::span<const std::uint8_t> package,
                                           const std::vector<std::string>& command) {
  // start_child needs a full path in argv[0], so an empty or relative command is refused before
  // anything is written.
  if (command.empty() || command[0].empty() || command[0][0] != '/')
    return fail(core::MessageError("no package tool is set up"));
  auto folder = PrivateFolder::make();
  if (!folder) return fail(std::move(folder).error());
  const fs::path file = folder->path() / kPackageName;
  if (auto written = write_package(file, package); !written) return written;

  const fs::path output_file = folder->path() / kOutputName;
  auto output = create_file(output_file);
  if (!output) return fail(std::move(output).error());

  std::vector<std::string> argv = command;
  // The package path is the last argument, e.g. '/usr/bin/pkexec /usr/bin/apt-get install -y
  // <folder>/playvane-update.deb'.
  argv.push_back(file.string());
  auto pid = start_child(argv, output->get());
  if (!pid) return fail(std::move(pid).error());
  // The child has already been started with the output descriptor, so this process's copy is
  // released here. telling_line later reads the file back by its path.
  output->reset();
  const int status = wait_for_child(*pid);
  // Only exit status 0 counts as success. A signal or any other status goes to tool_failure.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return fail(tool_failure(status, output_file));
}

}  // namespace playvane::engine::updater
