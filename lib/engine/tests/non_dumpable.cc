// A stand-in for a program that makes itself non-dumpable (ssh, a program handling secrets): its
// environment is then closed to every other process of its user. With an argument, it creates
// that file once it is.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return 1;
  if (argc > 1) {
    const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    ::close(fd);
  }
  for (;;) ::pause();
}
