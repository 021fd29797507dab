// A real drive of a given file system, for tests of a game on a drive the player plugged in or of a
// library on a drive of its own: an image file made with mkfs, on a loop device, mounted at a
// folder: ext4 (with a journal or without), ext2, XFS and Btrfs by the kernel, exFAT by its FUSE
// driver (exfat-fuse), as most USB sticks and SD cards are formatted, NTFS by ntfs-3g, as a drive
// shared with Windows is, and ext4 seen through bindfs
// (a FUSE layer that shows a folder of another file system elsewhere, as players mount a library
// with it; it keeps no folder fsync of its own). Mounted only in the private mount namespace of
// testing/in_own_mount_namespace.sh, as bind_mount.h's mounts are; where that namespace, a loop
// device or one of the tools (mkfs.*, losetup, mount.exfat-fuse, ntfs-3g, bindfs) is missing, the test
// skips with error().
//
// A drive pulled out without ejecting, or a power cut, keeps only what its file system had sent
// to the device. The loop device writes through the image file's page cache, so a copy of the
// image file (copy_as_pulled) holds exactly that, and nothing the file system still keeps in
// memory; unplug() and plug_in(copy) then mount that copy where the drive was, as the player
// plugging the drive back in, and the file system replays its journal or log as it would.
//
// A loop device is the machine's, not the namespace's: each one is set to let go of its image
// as soon as its mount goes (by mount -o loop, or a lazy losetup -d once the FUSE driver holds it),
// so that a test killed half-way leaves none attached.
//
// A FUSE driver's output (exfat-fuse runs with -d, so each call it is given and its answer) goes to
// "<image>.driver.log"; driver_report() tells whether the driver still runs or how it ended, and
// keeps that log where it outlives the test, for the failure message of a test on the drive.
//
// Threading: an ImageDrive belongs to one test, and is made on a thread that outlives it (the
// test's own): the FUSE driver is killed when the thread that started it ends.
#pragma once

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "playvane/testing/bind_mount.h"
#include "playvane/testing/temp_dir.h"

namespace playvane::testing {

class ImageDrive {
 public:
  enum class Format {
    Ext4,           // with no blocks kept for root
    Ext4NoJournal,  // made with -O ^has_journal; mounted by the ext4 driver as Ext4 is
    Ext2,           // mounted by the ext4 driver too: the same number in fstatfs as ext4
    Exfat,          // 128 KiB clusters: a file of one byte takes a whole one, as on a large stick
    Xfs,            // at least 300 MiB (mkfs.xfs makes none smaller)
    Btrfs,
    Ext4ThroughBindfs,  // an Ext4 drive mounted at "<target>.below", shown at the target by bindfs
    Ntfs,               // through ntfs-3g (FUSE), as a drive shared with Windows is mounted
  };

  // What the kernel keeps of an exFAT drive's names and attributes between two calls.
  enum class KernelCache {
    Kept,  // as the driver asks (a second), as on a player's machine
    Off,   // nothing: every call reaches the driver, so a test of a drive that stops answering
           // (stop_driver) sees each call that would wait there wait, however soon after the stop
  };

  // Mounts a fresh drive of `bytes` at `target` (an existing folder, named without a trailing
  // '/'), its image at `image`, or else beside it as "<target>.img" (a test that looks at the
  // folder holding `target` keeps the image elsewhere); sparse: only what is written takes room.
  ImageDrive(const std::filesystem::path& target, Format format, std::uint64_t bytes,
             std::filesystem::path image = {})
      : ImageDrive(target, format, bytes, KernelCache::Kept, std::move(image)) {}
  ImageDrive(const std::filesystem::path& target, Format format, std::uint64_t bytes, KernelCache cache,
             std::filesystem::path image = {})
      : target_(target),
        image_(image.empty() ? std::filesystem::path(target.string() + ".img") : std::move(image)),
        format_(format),
        cache_(cache) {
    error_ = why_no_mounts();
    if (!error_.empty()) return;
    if (!run("truncate -s " + std::to_string(bytes) + " " + shell_quote(image_.string())) ||
        !run(mkfs_command(format) + shell_quote(image_.string()))) {
      return;
    }
    plug_in(image_);
  }

  ~ImageDrive() { unplug(); }
  ImageDrive(const ImageDrive&) = delete;
  ImageDrive& operator=(const ImageDrive&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Everything written to the drive so far onto its device (the image), as sync(2) would put it
  // there, for this drive alone: the file system's own flush (below bindfs too), and for a FUSE
  // driver on a loop device, what it wrote to that device. sync(2) itself waits for every drive of
  // the machine, a FUSE drive another test stopped among them, for as long as that one stays
  // stopped. False, with error() set, when a flush failed.
  bool flush() {
    const auto flush_fs = [this](const std::filesystem::path& folder) {
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const bool flushed = fd >= 0 && ::syncfs(fd) == 0;
      if (!flushed) error_ = "cannot flush " + folder.string() + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return flushed;
    };
    if (!flush_fs(target_)) return false;
    if (below_mounted_ && !flush_fs(below())) return false;
    if (loop_.empty()) return true;
    // The loop device is detached once its driver lets go of it: opened while the driver holds it.
    const int fd = ::open(loop_.c_str(), O_RDONLY | O_CLOEXEC);
    const bool flushed = fd >= 0 && ::fsync(fd) == 0;
    if (!flushed) error_ = "cannot flush " + loop_ + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return flushed;
  }

  // The image as the drive would hold it if it were pulled out now, copied to `copy` (sparse, as
  // the image is). False, with error() set, when the copy failed.
  bool copy_as_pulled(const std::filesystem::path& copy) {
    return run("cp --sparse=always " + shell_quote(image_.string()) + " " + shell_quote(copy.string()));
  }

  // The player pulls the drive out: its folder is the one it was mounted on again. Unmounted, so
  // that all it was given is in the image for plug_in(); detached where that is refused, as
  // ScopedMount's mounts are, since a test that failed half-way may still hold a descriptor there.
  // The FUSE driver is then ended rather than left to end with the mount's last user. (A test of a
  // drive pulled out copies its image first, copy_as_pulled: what the unmount writes reaches only
  // the image, never the copy.)
  void unplug() {
    if (mounted_ && ::umount2(target_.c_str(), 0) != 0) {
      ::umount2(target_.c_str(), MNT_DETACH);
      in_use_when_unplugged_ = true;
    }
    mounted_ = false;
    if (driver_ > 0) {
      ::kill(driver_, SIGKILL);
      ::waitpid(driver_, nullptr, 0);
    }
    driver_ = -1;
    loop_.clear();
    // The drive below bindfs, which the killed driver no longer holds.
    if (below_mounted_ && ::umount2(below().c_str(), 0) != 0) {
      ::umount2(below().c_str(), MNT_DETACH);
      in_use_when_unplugged_ = true;
    }
    below_mounted_ = false;
  }

  // The same drive, with all it held, plugged in again at the same folder; false, with error(),
  // when it could not be mounted.
  bool plug_in() {
    if (mounted_) return true;
    // Its detached mount may live on: a second mount of the same image would corrupt it.
    if (in_use_when_unplugged_) {
      error_ = target_.string() + " was still in use when it was unplugged";
      return false;
    }
    error_.clear();
    return plug_in(image_);
  }

  // Mounts `image` (of this drive's format, such as a copy_as_pulled) where the drive was, after
  // unplug(). False, with error() set, when it did not mount.
  bool plug_in(const std::filesystem::path& image) {
    if (format_ == Format::Ext4ThroughBindfs) {
      std::error_code ignored;
      std::filesystem::create_directories(below(), ignored);
      below_mounted_ = run("mount -o loop," + std::string(mount_options(format_)) + " " +
                           shell_quote(image.string()) + " " + shell_quote(below().string()));
      if (!below_mounted_) return false;
      start_fuse({"bindfs", "-f", below().string(), target_.string()});
      return mounted_;
    }
    // A file system without a journal that was not unmounted cleanly is checked and mended
    // before it is mounted again, as a player is told to (below 4 is mended or clean): what a
    // pull left of its maps of free blocks and inodes would otherwise meet the next file made, and
    // the kernel would refuse that file. An inode freed by the last changes but still marked in
    // use is one that e2fsck -p (the system's check at start) leaves to be mended by hand.
    if ((format_ == Format::Ext4NoJournal || format_ == Format::Ext2) &&
        !run("{ e2fsck -f -y " + shell_quote(image.string()) + "; test $? -lt 4; }")) {
      return false;
    }
    if (format_ != Format::Exfat && format_ != Format::Ntfs) {
      mounted_ = run("mount -o loop," + std::string(mount_options(format_)) + " " + shell_quote(image.string()) +
                     " " + shell_quote(target_.string()));
      return mounted_;
    }
    std::string loop;
    if (!run("losetup --find --show " + shell_quote(image.string()), &loop)) return false;
    while (!loop.empty() && loop.back() == '\n') loop.pop_back();
    loop_ = loop;
    if (format_ == Format::Ntfs) {
      start_fuse({"ntfs-3g", "-o", "no_detach", loop, target_.string()});
    } else if (cache_ == KernelCache::Off) {
      start_fuse({"mount.exfat-fuse", "-d", "-o", "entry_timeout=0,attr_timeout=0,negative_timeout=0", loop,
                  target_.string()});
    } else {
      start_fuse({"mount.exfat-fuse", "-d", loop, target_.string()});
    }
    // Busy now (or never to be used): detached when the driver lets go of it, however that comes.
    run("losetup -d " + shell_quote(loop));
    return mounted_;
  }

  // The FUSE driver stopped (SIGSTOP) for as long as this lives: the drive stands for one that no
  // longer answers (a dead sshfs, an NFS server out of reach, a drive that hangs), where every
  // call the kernel cannot answer from its caches waits. The driver goes on (SIGCONT) when this
  // ends, also when the test fails half-way, so that the threads waiting in the drive come free
  // and the test can end. Keep it short: sync(2) anywhere on the machine, in any mount namespace,
  // waits for a stopped FUSE drive too. A debugger cannot attach meanwhile (a thread waiting in
  // the drive never stops for it); /proc/<pid>/task/<tid>/stack and .../syscall tell where it waits.
  class StoppedDriver {
   public:
    // Returns once the driver has stopped (it is the drive's child, so waitpid tells), so that no
    // call made after this is answered.
    explicit StoppedDriver(pid_t driver) : driver_(driver) {
      if (driver_ <= 0) return;
      int status = 0;
      stopped_ = ::kill(driver_, SIGSTOP) == 0 && ::waitpid(driver_, &status, WUNTRACED) == driver_ &&
                 WIFSTOPPED(status);
    }
    ~StoppedDriver() { resume(); }
    StoppedDriver(const StoppedDriver&) = delete;
    StoppedDriver& operator=(const StoppedDriver&) = delete;

    // False where there was no driver to stop (an ext4 drive is the kernel's own) or it did not stop.
    bool stopped() const { return stopped_; }
    void resume() {
      if (driver_ > 0) ::kill(driver_, SIGCONT);
      driver_ = -1;
      stopped_ = false;
    }

   private:
    pid_t driver_;
    bool stopped_ = false;
  };

  // Stops the FUSE driver of an exFAT drive for as long as the StoppedDriver given back lives.
  StoppedDriver stop_driver() const { return StoppedDriver(driver_); }

  // For a test's failure message: whether the FUSE driver still runs, is stopped, or how it ended
  // (a FUSE call fails with ECONNABORTED, "Software caused connection abort", only when the driver
  // let go of its device, by dying or closing it, or when the drive is unmounted), then the last
  // lines of its log, which is kept whole beside the system's temporary files. Empty for a drive
  // without a FUSE driver.
  std::string driver_report() const {
    if (driver_name_.empty()) return {};
    std::string report = driver_name_ + " (pid " + std::to_string(last_driver_) + "): " + driver_state();
    const std::filesystem::path log = driver_log();
    std::error_code ec;
    const std::filesystem::path kept = std::filesystem::temp_directory_path(ec) /
                                       ("playvane-" + std::to_string(::getpid()) + "-" + log.filename().string());
    if (!ec) std::filesystem::copy_file(log, kept, std::filesystem::copy_options::overwrite_existing, ec);
    report += ec ? "; its log could not be kept: " + ec.message() : "; its log is kept at " + kept.string();
    std::ifstream in(log, std::ios::binary);
    std::deque<std::string> last;
    for (std::string line; std::getline(in, line);) {
      last.push_back(std::move(line));
      if (last.size() > kReportedLines) last.pop_front();
    }
    report += "; its last " + std::to_string(last.size()) + " lines:\n";
    for (const auto& line : last) report += line + "\n";
    return report;
  }

  // Kills the FUSE driver of an exFAT drive and leaves its mount in place: the drive stands for
  // one whose daemon died (sshfs once its connection dropped), where every call the kernel cannot
  // answer from its caches fails at once with ENOTCONN ("Transport endpoint is not connected").
  // unplug() then takes the dead mount away, and plug_in() mounts the drive again, with all it
  // held. False where there was no driver to kill (an ext4 drive is the kernel's own).
  bool kill_driver() {
    if (driver_ <= 0) return false;
    ::kill(driver_, SIGKILL);
    ::waitpid(driver_, nullptr, 0);
    driver_ = -1;
    loop_.clear();
    return true;
  }

 private:
  static std::string mkfs_command(Format format) {
    switch (format) {
      case Format::Ext4:
      case Format::Ext4ThroughBindfs:
        // No blocks kept for root: the tests run as root, and must run out where a player does.
        return "mkfs.ext4 -q -F -m 0 ";
      case Format::Ext4NoJournal:
        return "mkfs.ext4 -q -F -m 0 -O ^has_journal ";
      case Format::Ext2:
        return "mkfs.ext2 -q -F -m 0 ";
      case Format::Exfat:
        return "mkfs.exfat -c 128K ";
      case Format::Xfs:
        return "mkfs.xfs -q -f ";
      case Format::Btrfs:
        return "mkfs.btrfs -q -f ";
      case Format::Ntfs:
        return "mkfs.ntfs -q -Q -F ";
    }
    return {};
  }

  // ext4 and Btrfs commit on a timer of their own (every 5 and 30 s): a commit during a test would
  // put on the device what the code under test never flushed, and hide that it did not. A commit
  // every 600 s leaves the device holding only what was flushed (a file system without a journal
  // takes no such option: the kernel writes its dirty metadata back after 30 s, as it does any
  // dirty page, which no test of a few seconds reaches). XFS writes its log every 30 s,
  // which no test of a few seconds reaches; a copy of its image has the same UUID as the image,
  // which nouuid lets mount.
  static const char* mount_options(Format format) {
    switch (format) {
      case Format::Ext4:
      case Format::Ext4ThroughBindfs:
      case Format::Btrfs:
        return "commit=600";
      case Format::Xfs:
        return "nouuid";
      case Format::Ext4NoJournal:
      case Format::Ext2:
      case Format::Exfat:
      case Format::Ntfs:
        break;
    }
    return "defaults";
  }

  // A loaded machine may take its time to start a driver; one that never mounts is a fault.
  static constexpr std::chrono::seconds kPatience{180};
  static constexpr std::size_t kReportedLines = 80;

  std::filesystem::path driver_log() const { return image_.string() + ".driver.log"; }

  // The driver's state as the system shows it, without reaping it (its pid stays its own until the
  // drive ends it): running or waiting, stopped, or ended, with its exit status or signal.
  std::string driver_state() const {
    if (driver_ <= 0) return "ended by the test (killed, or unplugged)";
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(driver_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return std::string("cannot be asked (") + std::strerror(errno) + ")";
    }
    if (info.si_pid == driver_) {
      if (info.si_code == CLD_EXITED) return "ended, exit status " + std::to_string(info.si_status);
      return std::string("died of signal ") + ::strsignal(info.si_status);
    }
    std::ifstream stat("/proc/" + std::to_string(driver_) + "/stat");
    std::string line;
    std::getline(stat, line);
    // "pid (name) state ...": the name may hold spaces and parentheses, the state follows the last ')'.
    const auto close = line.rfind(')');
    const char state = close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
    if (state == 'T' || state == 't') return "alive, stopped";
    return std::string("alive, running (state ") + state + ")";
  }

  // Runs a shell command, its error output with its standard output; false, with error_ set, when
  // it fails.
  bool run(const std::string& command, std::string* out = nullptr) {
    int code = -1;
    std::string said = run_command(command + " 2>&1", code);
    if (code != 0) {
      if (error_.empty()) error_ = command + " failed (" + std::to_string(code) + "): " + said;
      return false;
    }
    if (out) *out = std::move(said);
    return true;
  }

  // Where bindfs shows the drive from: beside the target, so that a test that lists the folder
  // holding the target sees it too (none of the tests looks there).
  std::filesystem::path below() const { return target_.string() + ".below"; }

  // A FUSE driver in the foreground (exfat-fuse -d, bindfs -f), as this thread's child, which it
  // does not outlive; its output goes to driver_log(), added to that of an earlier mount.
  void start_fuse(const std::vector<std::string>& args) {
    struct stat under {};
    if (::stat(target_.c_str(), &under) != 0) {
      error_ = "cannot stat " + target_.string();
      return;
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int log = ::open(driver_log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
      error_ = "cannot make " + driver_log().string() + ": " + std::strerror(errno);
      return;
    }
    const pid_t parent = ::getpid();
    driver_ = ::fork();
    if (driver_ < 0) {
      ::close(log);
      error_ = "cannot fork for " + args[0];
      return;
    }
    if (driver_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::close_range(3, ~0u, 0);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(log);
    driver_name_ = args[0];
    last_driver_ = driver_;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (true) {
      struct stat at {};
      struct statfs fs {};
      if (::stat(target_.c_str(), &at) == 0 && at.st_dev != under.st_dev && ::statfs(target_.c_str(), &fs) == 0 &&
          fs.f_type == FUSE_SUPER_MAGIC) {
        mounted_ = true;
        return;
      }
      int status = 0;
      if (::waitpid(driver_, &status, WNOHANG) == driver_) {
        driver_ = -1;
        error_ = args[0] + " ended before its mount was there (status " + std::to_string(status) + ")";
        return;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        error_ =
            args[0] + " did not mount " + target_.string() + " in " + std::to_string(kPatience.count()) + " s";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::filesystem::path target_;
  std::filesystem::path image_;
  Format format_;
  KernelCache cache_ = KernelCache::Kept;
  std::string error_;
  bool mounted_ = false;
  bool below_mounted_ = false;  // the drive below bindfs
  bool in_use_when_unplugged_ = false;
  pid_t driver_ = -1;
  std::string loop_;  // the loop device a FUSE driver was given, for flush()
  std::string driver_name_;  // of the last FUSE driver started, for driver_report()
  pid_t last_driver_ = -1;
};

}  // namespace playvane::testing
