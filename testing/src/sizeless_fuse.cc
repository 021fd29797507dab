// A FUSE file system for tests of a drive that reports no size: every call is passed through to a
// backing folder, but statfs answers 0 blocks, 0 free and 0 inodes, as fusefat and every FUSE
// daemon without a statfs operation do. Started by playvane/testing/sizeless_drive.h:
//
//   sizeless_fuse <pid> <backing folder> <mount point> [libfuse options, -f to stay in the foreground]
//
// The daemon is killed when the process <pid> (its parent, the test) ends, however it ends: a
// daemon left running would keep the test's mount namespace, and its mount, alive.
//
// Files and folders are made by the daemon's own user (the mounting user, as nothing is mounted
// with allow_other), with the modes the caller asked for. The kernel checks permissions
// (default_permissions), so the calls here need not.
#define FUSE_USE_VERSION 35

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The backing folder, opened once: every path is taken relative to it.
int backing = -1;

// FUSE paths start with '/': "/" is the backing folder itself.
const char* rel(const char* path) { return path[1] == '\0' ? "." : path + 1; }

int result(int rc) { return rc < 0 ? -errno : 0; }

void* init(fuse_conn_info*, fuse_config* cfg) {
  // The backing folder's inode numbers, so that an inode seen twice is the same file.
  cfg->use_ino = 1;
  // Nothing cached: the tests look at the drive right after each change, and may change the
  // backing folder behind the daemon's back.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  // An open file unlinked goes at once instead of being renamed to .fuse_hidden*, which would
  // show in the folder; its descriptor (fi->fh) still reads and writes it.
  cfg->hard_remove = 1;
  return nullptr;
}

int getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi != nullptr) return result(::fstat(static_cast<int>(fi->fh), st));
  return result(::fstatat(backing, rel(path), st, AT_SYMLINK_NOFOLLOW));
}

int readlink(const char* path, char* buffer, size_t size) {
  const ssize_t n = ::readlinkat(backing, rel(path), buffer, size - 1);
  if (n < 0) return -errno;
  buffer[n] = '\0';
  return 0;
}

int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  const int fd = ::openat(backing, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  // The whole folder in one answer (offsets are not kept): test folders are small.
  int err = 0;
  while (true) {
    errno = 0;  // readdir's end and its failure differ only in errno
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    struct stat st {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(buffer, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) {
      err = ENOMEM;  // the answer is full, which happens only when libfuse ran out of memory
      break;
    }
  }
  ::closedir(dir);
  return -err;
}

int mkdir(const char* path, mode_t mode) { return result(::mkdirat(backing, rel(path), mode)); }
int rmdir(const char* path) { return result(::unlinkat(backing, rel(path), AT_REMOVEDIR)); }
int unlink(const char* path) { return result(::unlinkat(backing, rel(path), 0)); }

int rename(const char* from, const char* to, unsigned int flags) {
  // RENAME_NOREPLACE and RENAME_EXCHANGE go through: the backing folder's file system decides.
  return result(::renameat2(backing, rel(from), backing, rel(to), flags));
}

int link(const char* from, const char* to) { return result(::linkat(backing, rel(from), backing, rel(to), 0)); }
int symlink(const char* target, const char* path) { return result(::symlinkat(target, backing, rel(path))); }

int chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi != nullptr) return result(::fchmod(static_cast<int>(fi->fh), mode));
  return result(::fchmodat(backing, rel(path), mode, 0));
}

int chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (fi != nullptr) return result(::fchown(static_cast<int>(fi->fh), uid, gid));
  return result(::fchownat(backing, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi != nullptr) return result(::ftruncate(static_cast<int>(fi->fh), size));
  const int fd = ::openat(backing, rel(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int rc = result(::ftruncate(fd, size));
  ::close(fd);
  return rc;
}

int utimens(const char* path, const timespec times[2], fuse_file_info* fi) {
  if (fi != nullptr) return result(::futimens(static_cast<int>(fi->fh), times));
  return result(::utimensat(backing, rel(path), times, AT_SYMLINK_NOFOLLOW));
}

int open(const char* path, fuse_file_info* fi) {
  const int fd = ::openat(backing, rel(path), fi->flags | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int create(const char* path, mode_t mode, fuse_file_info* fi) {
  const int fd = ::openat(backing, rel(path), fi->flags | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int flush(const char*, fuse_file_info* fi) {
  // A close of a copy of the descriptor reports what a close of the backing file would.
  const int copy = ::dup(static_cast<int>(fi->fh));
  if (copy < 0) return -errno;
  return result(::close(copy));
}

int release(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int fsync(const char*, int datasync, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return result(datasync != 0 ? ::fdatasync(fd) : ::fsync(fd));
}

int fsyncdir(const char* path, int, fuse_file_info*) {
  if (path == nullptr) return 0;  // removed since it was opened: nothing left to flush
  const int fd = ::openat(backing, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int rc = result(::fsync(fd));
  ::close(fd);
  return rc;
}

int access(const char* path, int mode) { return result(::faccessat(backing, rel(path), mode, 0)); }

// No statfs, on purpose: libfuse then answers for the daemon with every block and inode count 0
// (f_blocks, f_bfree, f_bavail, f_files, f_ffree), as fusefat does. That is the drive under test.
const fuse_operations kOperations = [] {
  fuse_operations ops{};
  ops.init = init;
  ops.getattr = getattr;
  ops.readlink = readlink;
  ops.readdir = readdir;
  ops.mkdir = mkdir;
  ops.rmdir = rmdir;
  ops.unlink = unlink;
  ops.rename = rename;
  ops.link = link;
  ops.symlink = symlink;
  ops.chmod = chmod;
  ops.chown = chown;
  ops.truncate = truncate;
  ops.utimens = utimens;
  ops.open = open;
  ops.create = create;
  ops.read = read;
  ops.write = write;
  ops.flush = flush;
  ops.release = release;
  ops.fsync = fsync;
  ops.fsyncdir = fsyncdir;
  ops.access = access;
  return ops;
}();

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <pid> <backing folder> <mount point> [fuse options]\n", argv[0]);
    return 2;
  }
  // Asked for, then checked: a parent that ended before the request was made sends no signal.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (std::to_string(::getppid()) != argv[1]) {
    std::fprintf(stderr, "%s: the process %s is not this one's parent (any more)\n", argv[0], argv[1]);
    return 1;
  }
  backing = ::open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backing < 0) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", argv[0], argv[2], std::strerror(errno));
    return 1;
  }
  // The modes asked for arrive with the caller's umask already applied; the daemon's own must not
  // take more away.
  ::umask(0);
  std::vector<char*> args = {argv[0]};
  for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(const_cast<char*>("-o"));
  args.push_back(const_cast<char*>("default_permissions,fsname=sizeless,subtype=sizeless,max_idle_threads=10"));
  args.push_back(nullptr);
  return fuse_main(static_cast<int>(args.size()) - 1, args.data(), &kOperations, nullptr);
}
