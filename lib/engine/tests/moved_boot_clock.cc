// Runs a command in a time namespace of its own whose boot clock is moved by SECONDS and
// NANOSECONDS (either may be below 0, and the nanoseconds need not make whole clock ticks), as a
// checkpoint/restore tool restores a program: `unshare --time` takes whole seconds only.
// Usage: moved_boot_clock SECONDS NANOSECONDS COMMAND [ARGUMENT...]
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: moved_boot_clock SECONDS NANOSECONDS COMMAND [ARGUMENT...]\n");
    return 2;
  }
  // Children enter the new namespace; the offsets are set before the first of them.
  if (::unshare(CLONE_NEWTIME) != 0) {
    std::perror("unshare");
    return 1;
  }
  const std::string line = std::string("boottime ") + argv[1] + " " + argv[2] + "\n";
  const int fd = ::open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    std::perror("timens_offsets");
    return 1;
  }
  ::close(fd);
  // This process stays outside the namespace: the command runs as its child.
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    ::execvp(argv[3], argv + 3);
    std::perror("exec");
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
