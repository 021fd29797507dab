// Replacing the launcher's executable. The one durable write sequence: create the temporary
// exclusively in the target's folder, write it whole, fsync it, rename it over the target, fsync
// the folder. The temporary removes itself unless the rename committed it.
#include "playvane/engine/updater/install.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "file_text.h"
#include "playvane/core/unique_fd.h"
#include "system_io.h"

extern char** environ;

namespace playvane::engine::updater {
namespace {

namespace fs = std::filesystem;

// ".{name}.update-{12 hex digits}": hidden, beside the target, short enough for any name.
std::string temporary_name(const std::string& target_name) {
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    const auto pid = static_cast<unsigned>(::getpid());
    std::memcpy(random, &pid, sizeof pid);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "." + target_name.substr(0, 100) + ".update-";
  for (unsigned char b : random) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The temporary file: unlinked on destruction unless committed.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (!path_.empty() && !committed_) ::unlink(path_.c_str());
  }
  void created(fs::path path) { path_ = std::move(path); }
  void commit() { committed_ = true; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool committed_ = false;
};

// The new program's side of the restart, in the forked child: only async-signal-safe calls. It
// lets go of every descriptor the old program had (its locks, sockets and the display
// connection), waits until the old program has ended, so that whatever it held is free again,
// and then becomes the new program with the old one's arguments and environment.
[[noreturn]] void start_when_parent_ends(int gate, int open_max, const char* path, char* const argv[],
                                         char* const envp[]) {
  const auto upper = static_cast<unsigned>(gate);
  if ((gate > 3 && ::close_range(3, upper - 1, 0) != 0) || ::close_range(upper + 1, ~0u, 0) != 0) {
    for (int fd = 3; fd < open_max; ++fd) {  // a kernel before close_range
      if (fd != gate) ::close(fd);
    }
  }
  char byte;
  while (::read(gate, &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(gate);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  static constexpr char kFailed[] = "can't start the new version of Playvane\n";
  (void)!::write(2, kFailed, sizeof kFailed - 1);
  ::_exit(127);
}

}  // namespace

Result<fs::path, core::MessageError> running_executable() {
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && appimage[0] == '/') return fs::path(appimage);
  std::error_code ec;
  std::string target = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) return fail(core::MessageError(ec.message()).context("can't find the running program"));
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return fs::path(target);
}

Result<std::vector<std::string>, core::MessageError> running_arguments(const fs::path& cmdline) {
  const auto read = read_file_bytes(cmdline);
  if (!read) return fail(os_error("can't read " + cmdline.string(), read.error()));
  if (!read->has_value()) return fail(os_error("can't read " + cmdline.string(), ENOENT));
  const std::string& all = **read;
  std::vector<std::string> args;
  for (std::size_t start = 0; start < all.size();) {
    const auto nul = all.find('\0', start);
    const auto end = nul == std::string::npos ? all.size() : nul;
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return args;
}

Status<core::MessageError> install_update(const fs::path& executable, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  const fs::path target = fs::canonical(executable, ec);
  if (ec) return fail(core::MessageError(ec.message()).context("can't find the program at " + executable.string()));
  const fs::path folder = target.parent_path();

  PendingFile pending;
  core::UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
    const fs::path candidate = folder / temporary_name(target.filename().string());
    fd = core::UniqueFd(
        ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (fd.valid()) pending.created(candidate);
    else if (errno != EEXIST) break;
  }
  if (!fd.valid()) return fail(os_error("can't write the new version into " + folder.string(), errno));

  const std::string where = "can't write the new version to " + pending.path().string();
  if (!write_all(fd.get(), bytes)) return fail(os_error(where, errno));
  if (::fchmod(fd.get(), 0755) != 0) return fail(os_error(where, errno));
  if (::fsync(fd.get()) != 0) return fail(os_error(where, errno));
  if (const int err = fd.close(); err != 0) return fail(os_error(where, err));

  if (::rename(pending.path().c_str(), target.c_str()) != 0)
    return fail(os_error("can't put the new version in place of " + target.string(), errno));
  pending.commit();

  // The rename is only durable once the folder is; the new program is in place either way.
  if (core::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid())
    ::fsync(dir.get());
  return {};
}

core::MessageError restart(const fs::path& executable, const std::vector<std::string>& arguments) {
  const std::string where = "can't start " + executable.string();
  // Checked here, while the old program can still say why; the new one starts unwatched.
  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0) return os_error(where, errno);
  if (!S_ISREG(st.st_mode)) return os_error(where, EACCES);  // what exec would answer
  if (::access(executable.c_str(), X_OK) != 0) return os_error(where, errno);

  std::vector<std::string> args = arguments;
  if (args.empty()) args.push_back(executable.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char** const envp = environ;
  const std::string path = executable.string();
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int close_below = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

  // Only this process holds the write end: its end (and nothing else) makes the read return.
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) return os_error(where, errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(gate[0]);
    ::close(gate[1]);
    return os_error(where, err);
  }
  if (pid == 0) start_when_parent_ends(gate[0], close_below, path.c_str(), argv.data(), envp);
  ::_exit(0);
}

}  // namespace playvane::engine::updater
