// The calls of our FUSE drives for tests (sizeless_fuse.cc, slow_fuse.cc): each passes through to
// a backing folder, opened once, every path taken relative to it. Each program fills
// fuse_operations from these (passthrough_operations), leaves out or adds what its drive is about,
// and runs fuse_main with `default_permissions`: the kernel checks permissions, so the calls here
// need not. Files and folders are made by the daemon's own user (the mounting user, as nothing is
// mounted with allow_other), with the modes the caller asked for.
//
// Threading: libfuse runs the calls on several threads at once; they share only the backing
// folder's descriptor and the delay, both set before fuse_main and never changed.
#pragma once

#define FUSE_USE_VERSION 35

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace playvane::testing::passthrough {

// The backing folder.
inline int backing = -1;
// How long each call waits before it does anything: a drive that answers late (a share over a
// network, a disk spinning). Zero: at once.
inline std::chrono::microseconds answer_delay{0};
// Whether the kernel keeps names and attributes for a second, as it does for a share mounted with
// its defaults (libfuse's own, sshfs's and cifs's are about that), rather than asking for each.
inline bool kernel_cache = false;

// Every call starts here.
inline void answer_later() {
  if (answer_delay.count() > 0) std::this_thread::sleep_for(answer_delay);
}

// FUSE paths start with '/': "/" is the backing folder itself.
inline const char* rel(const char* path) { return path[1] == '\0' ? "." : path + 1; }

inline int result(int rc) { return rc < 0 ? -errno : 0; }

inline void* init(fuse_conn_info*, fuse_config* cfg) {
  // The backing folder's inode numbers, so that an inode seen twice is the same file.
  cfg->use_ino = 1;
  // Nothing cached unless asked: the tests look at the drive right after each change, and may
  // change the backing folder behind the daemon's back.
  if (!kernel_cache) {
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
  }
  // An open file unlinked goes at once instead of being renamed to .fuse_hidden*, which would
  // show in the folder; its descriptor (fi->fh) still reads and writes it.
  cfg->hard_remove = 1;
  return nullptr;
}

inline int getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  answer_later();
  if (fi != nullptr) return result(::fstat(static_cast<int>(fi->fh), st));
  return result(::fstatat(backing, rel(path), st, AT_SYMLINK_NOFOLLOW));
}

inline int readlink(const char* path, char* buffer, size_t size) {
  answer_later();
  const ssize_t n = ::readlinkat(backing, rel(path), buffer, size - 1);
  if (n < 0) return -errno;
  buffer[n] = '\0';
  return 0;
}

inline int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                   fuse_readdir_flags) {
  answer_later();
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

inline int mkdir(const char* path, mode_t mode) {
  answer_later();
  return result(::mkdirat(backing, rel(path), mode));
}
inline int rmdir(const char* path) {
  answer_later();
  return result(::unlinkat(backing, rel(path), AT_REMOVEDIR));
}
inline int unlink(const char* path) {
  answer_later();
  return result(::unlinkat(backing, rel(path), 0));
}

inline int rename(const char* from, const char* to, unsigned int flags) {
  answer_later();
  // RENAME_NOREPLACE and RENAME_EXCHANGE go through: the backing folder's file system decides.
  return result(::renameat2(backing, rel(from), backing, rel(to), flags));
}

inline int link(const char* from, const char* to) {
  answer_later();
  return result(::linkat(backing, rel(from), backing, rel(to), 0));
}
inline int symlink(const char* target, const char* path) {
  answer_later();
  return result(::symlinkat(target, backing, rel(path)));
}

inline int chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  answer_later();
  if (fi != nullptr) return result(::fchmod(static_cast<int>(fi->fh), mode));
  return result(::fchmodat(backing, rel(path), mode, 0));
}

inline int chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  answer_later();
  if (fi != nullptr) return result(::fchown(static_cast<int>(fi->fh), uid, gid));
  return result(::fchownat(backing, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

inline int truncate(const char* path, off_t size, fuse_file_info* fi) {
  answer_later();
  if (fi != nullptr) return result(::ftruncate(static_cast<int>(fi->fh), size));
  const int fd = ::openat(backing, rel(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int rc = result(::ftruncate(fd, size));
  ::close(fd);
  return rc;
}

inline int utimens(const char* path, const timespec times[2], fuse_file_info* fi) {
  answer_later();
  if (fi != nullptr) return result(::futimens(static_cast<int>(fi->fh), times));
  return result(::utimensat(backing, rel(path), times, AT_SYMLINK_NOFOLLOW));
}

inline int open(const char* path, fuse_file_info* fi) {
  answer_later();
  const int fd = ::openat(backing, rel(path), fi->flags | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

inline int create(const char* path, mode_t mode, fuse_file_info* fi) {
  answer_later();
  const int fd = ::openat(backing, rel(path), fi->flags | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

inline int read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  answer_later();
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

inline int write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  answer_later();
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

inline int flush(const char*, fuse_file_info* fi) {
  answer_later();
  // A close of a copy of the descriptor reports what a close of the backing file would.
  const int copy = ::dup(static_cast<int>(fi->fh));
  if (copy < 0) return -errno;
  return result(::close(copy));
}

// Not delayed: the kernel sends it after the caller's close has returned, and answers no one.
inline int release(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

inline int fsync(const char*, int datasync, fuse_file_info* fi) {
  answer_later();
  const int fd = static_cast<int>(fi->fh);
  return result(datasync != 0 ? ::fdatasync(fd) : ::fsync(fd));
}

inline int fsyncdir(const char* path, int, fuse_file_info*) {
  answer_later();
  if (path == nullptr) return 0;  // removed since it was opened: nothing left to flush
  const int fd = ::openat(backing, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int rc = result(::fsync(fd));
  ::close(fd);
  return rc;
}

inline int access(const char* path, int mode) {
  answer_later();
  return result(::faccessat(backing, rel(path), mode, 0));
}

// The backing folder's file system's size and free room. Left out by a drive that reports none.
inline int statfs(const char*, struct statvfs* st) {
  answer_later();
  return result(::fstatvfs(backing, st));
}

// Every call above but statfs.
inline fuse_operations passthrough_operations() {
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
}

// The daemon's life: `ops` served at `mount` over the folder `backing_folder` until it is
// unmounted, the process `parent` (this one's parent, the test) ending first kills it; libfuse
// takes `fuse_args` (-f to stay in the foreground) and the options named `name`. What main
// returns.
inline int serve(const char* program, const char* name, const char* parent, const char* backing_folder,
                 const char* mount, std::vector<char*> fuse_args, const fuse_operations& ops) {
  // A daemon left running would keep the test's mount namespace, and its mount, alive. Asked for,
  // then checked: a parent that ended before the request was made sends no signal.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (std::to_string(::getppid()) != parent) {
    std::fprintf(stderr, "%s: the process %s is not this one's parent (any more)\n", program, parent);
    return 1;
  }
  backing = ::open(backing_folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backing < 0) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", program, backing_folder, std::strerror(errno));
    return 1;
  }
  // The modes asked for arrive with the caller's umask already applied; the daemon's own must not
  // take more away.
  ::umask(0);
  const std::string options =
      std::string("default_permissions,fsname=") + name + ",subtype=" + name + ",max_idle_threads=10";
  std::vector<char*> args = {const_cast<char*>(program), const_cast<char*>(mount)};
  args.insert(args.end(), fuse_args.begin(), fuse_args.end());
  args.push_back(const_cast<char*>("-o"));
  args.push_back(const_cast<char*>(options.c_str()));
  args.push_back(nullptr);
  return fuse_main(static_cast<int>(args.size()) - 1, args.data(), &ops, nullptr);
}

}  // namespace playvane::testing::passthrough
