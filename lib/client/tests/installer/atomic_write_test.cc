#include "playvane/client/atomic_write.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "installer_fixture.h"
#include "playvane/core/unique_fd.h"
#include "playvane/testing/image_drive.h"

extern char** environ;

namespace playvane::client {
namespace {

using core::UniqueFd;
using fixture::names_in;
using fixture::read_bytes;
using fixture::TempDir;
using fixture::write_bytes;
using playvane::testing::ImageDrive;

// One atomic_writer process (atomic_writer.cc), started at once with others by start().
class WriterProcess {
 public:
  explicit WriterProcess(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2";
      return;
    }
    go_.reset(in[1]);
    output_.reset(out[0]);
    const UniqueFd child_in(in[0]), child_out(out[1]);
    args.insert(args.begin(), PLAYVANE_ATOMIC_WRITER);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, child_in.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, child_out.get(), STDOUT_FILENO);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      pid_ = -1;
    }
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ~WriterProcess() {
    if (pid_ > 0) (void)finish();
  }
  WriterProcess(const WriterProcess&) = delete;
  WriterProcess& operator=(const WriterProcess&) = delete;

  void start() { EXPECT_EQ(::write(go_.get(), "g", 1), 1); }

  struct Ended {
    bool ok = false;     // exited 0: every call succeeded
    std::string output;  // what it printed
  };
  // Waits for it to end.
  Ended finish() {
    Ended ended;
    go_.reset();  // one that was never started ends at once
    char buffer[4096];
    for (ssize_t n; (n = ::read(output_.get(), buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      ended.output.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    if (pid_ > 0 && ::waitpid(std::exchange(pid_, -1), &status, 0) > 0) {
      ended.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return ended;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd go_, output_;
};

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporary) {
  TempDir tmp;
  write_bytes(tmp / "install.json", "old");
  ASSERT_TRUE(write_atomic(tmp / "install.json", "new content"));
  EXPECT_EQ(read_bytes(tmp / "install.json"), "new content");
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"install.json"});
  EXPECT_EQ(fixture::mode_of(tmp / "install.json") & 0111, 0u);
}

// The file system refuses a step after the temporary was made: the error names the file asked
// for, the target is as it was, and no temporary stays behind to fill the drive.
TEST(AtomicWrite, AFailedWriteLeavesTheTargetAsItWasAndNoTemporary) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& target)> arrange;
    rlim_t file_size_limit;  // RLIM_INFINITY, or where writes stop with EFBIG
    bool create;             // create_atomic rather than write_atomic
    const char* reason;
  };
  const Case cases[] = {
      // Runs as root too: permission bits would stop nothing there, a folder in the way does.
      {"a folder with files in it stands at the target's name",
       [](const fs::path& target) { write_bytes(target / "inside", "x"); }, RLIM_INFINITY, false, "Is a directory"},
      {"the write is cut short", [](const fs::path& target) { write_bytes(target, "old"); }, 1024, false,
       "File too large"},
      {"the write of a file to be created is cut short", [](const fs::path&) {}, 1024, true, "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path target = tmp / "install.json";
    c.arrange(target);
    const std::set<std::string> before = names_in(tmp.path());
    const std::string old = fs::is_regular_file(target) ? read_bytes(target) : "";

    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto saved_signal = ::signal(SIGXFSZ, SIG_IGN);  // else the write past the limit kills
    rlimit limited = saved;
    limited.rlim_cur = c.file_size_limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::string bytes(64 * 1024, 'n');
    std::optional<ClientError> error;
    if (c.create) {
      auto created = create_atomic(target, bytes);
      if (!created) error = created.error();
    } else {
      auto written = write_atomic(target, bytes);
      if (!written) error = written.error();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ::signal(SIGXFSZ, saved_signal);

    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ClientError::Kind::Io);
    EXPECT_EQ(error->text(), "io: " + target.native() + ": " + c.reason);
    EXPECT_EQ(names_in(tmp.path()), before);
    if (fs::is_regular_file(target)) { EXPECT_EQ(read_bytes(target), old); }
    if (fs::is_directory(target)) { EXPECT_EQ(read_bytes(target / "inside"), "x"); }
  }
}

TEST(AtomicWrite, ASecretFileIsNeverWiderThanItsMode) {
  TempDir tmp;
  // A temporary left behind by an earlier version's failed write, readable by everyone.
  write_bytes(tmp / "session.tmp", "stale");
  fs::permissions(tmp / "session.tmp", fs::perms(0644));
  ASSERT_TRUE(write_atomic(tmp / "session.json", "{\"token\":\"secret\"}", {.mode = 0600}));
  EXPECT_EQ(fixture::mode_of(tmp / "session.json"), 0600u);
}

TEST(AtomicWrite, FailsWithIoNamingTheFolderWhenItIsMissing) {
  TempDir tmp;
  auto written = write_atomic(tmp / "missing/install.json", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ClientError::Kind::Io);
  EXPECT_EQ(written.error().text(), "io: " + (tmp / "missing").native() + ": No such file or directory");
}

// What unfinished writes leave beside a target, and what the next write of that target does with
// it: a temporary is removed once nothing holds its lock (its writer was killed), never while a
// live writer does; a link is removed, never followed (it would receive the bytes, and for a
// secret the mode, of the file written).
TEST(AtomicWrite, TheNextWriteRemovesWhatUnfinishedWritesOfItsTargetLeft) {
  enum class Kind { File, LockedFile, Link, Folder };
  struct Case {
    const char* what;
    const char* name;  // beside install.json
    Kind kind;
    bool removed;
  };
  constexpr const char* kTemporary = "install.json.0123456789abcdef.tmp";
  const Case cases[] = {
      {"the temporary of a killed write", kTemporary, Kind::File, true},
      {"the temporary of a live write, whose lock is held", kTemporary, Kind::LockedFile, false},
      {"a link under a temporary's name", kTemporary, Kind::Link, true},
      {"a folder under a temporary's name", kTemporary, Kind::Folder, false},
      {"the temporary of an earlier version", "install.tmp", Kind::File, true},
      {"a link under an earlier version's temporary name", "install.tmp", Kind::Link, true},
      {"a folder under an earlier version's temporary name", "install.tmp", Kind::Folder, false},
      {"another file's temporary", "manifest.json.0123456789abcdef.tmp", Kind::File, false},
      {"a name that is no temporary's", "install.json.0123456789ABCDEF.tmp", Kind::File, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path planted = tmp / "state" / c.name;
    write_bytes(tmp / "elsewhere/victim", "not the launcher's");
    fs::create_directories(tmp / "state");
    UniqueFd lock_holder;
    switch (c.kind) {
      case Kind::File: write_bytes(planted, "half a write"); break;
      case Kind::LockedFile:
        write_bytes(planted, "half a write");
        lock_holder.reset(::open(planted.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(lock_holder.get(), LOCK_EX), 0);
        break;
      case Kind::Link: fs::create_symlink(tmp / "elsewhere/victim", planted); break;
      case Kind::Folder: fs::create_directories(planted / "inside"); break;
    }

    ASSERT_TRUE(write_atomic(tmp / "state/install.json", "{}"));
    EXPECT_EQ(read_bytes(tmp / "state/install.json"), "{}");
    EXPECT_EQ(fs::symlink_status(tmp / "state/install.json").type(), fs::file_type::regular);
    EXPECT_EQ(read_bytes(tmp / "elsewhere/victim"), "not the launcher's");
    EXPECT_EQ(fs::exists(fs::symlink_status(planted)), !c.removed);
    if (!c.removed && c.kind != Kind::Folder) { EXPECT_EQ(read_bytes(planted), "half a write"); }
    std::set<std::string> expected{"install.json"};
    if (!c.removed) expected.insert(c.name);
    EXPECT_EQ(names_in(tmp / "state"), expected);
  }
}

// Threads of one process writing one target take turns; none of them publishes a mix.
TEST(AtomicWrite, ConcurrentWritersOfOneTargetNeverPublishAMix) {
  TempDir tmp;
  const fs::path target = tmp / "manifest.json";
  const std::string a(256 * 1024, 'a');
  const std::string b(192 * 1024, 'b');
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 25; ++i) {
        if (!write_atomic(target, t % 2 ? a : b)) ++failures;
      }
    });
  }
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const std::string now = read_bytes(target);
      if (!now.empty() && now != a && now != b) ++torn;
    }
  });
  go = true;
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  const std::string last = read_bytes(target);
  EXPECT_TRUE(last == a || last == b);
}

// Two launchers started at once on one data folder write one file at once: every write succeeds,
// and the file always reads as one writer's whole bytes (or the old ones, before the first rename).
TEST(AtomicWrite, TwoProcessesWritingOneTargetEachPublishTheirWholeBytes) {
  TempDir tmp;
  const fs::path target = tmp / "library.json";
  write_bytes(target, "old");
  constexpr int kRounds = 400;
  const std::string a(96 * 1024, 'a');
  const std::string b(64 * 1024, 'b');
  WriterProcess first({"write", target.native(), std::to_string(kRounds), "a", std::to_string(a.size())});
  WriterProcess second({"write", target.native(), std::to_string(kRounds), "b", std::to_string(b.size())});
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done) {
      const std::string now = read_bytes(target);
      if (now != "old" && now != a && now != b) ++torn;
      ++reads;
    }
  });
  first.start();
  second.start();
  const auto first_ended = first.finish();
  const auto second_ended = second.finish();
  done = true;
  reader.join();
  EXPECT_TRUE(first_ended.ok);
  EXPECT_TRUE(second_ended.ok);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  const std::string last = read_bytes(target);
  EXPECT_TRUE(last == a || last == b);
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"library.json"});
}

TEST(CreateAtomic, CreatesOnlyWhereNothingStandsAtTheName) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& target)> plant;
    bool created;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, true},
      {"a file", [](const fs::path& target) { write_bytes(target, "theirs"); }, false},
      {"a link leading nowhere", [](const fs::path& target) { fs::create_symlink("nowhere", target); }, false},
      {"a folder", [](const fs::path& target) { fs::create_directories(target); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path target = tmp / "library.json";
    c.plant(target);
    const auto type_before = fs::symlink_status(target).type();
    const std::string bytes_before = fs::is_regular_file(fs::symlink_status(target)) ? read_bytes(target) : "";

    auto created = create_atomic(target, "{\"id\":\"ours\"}");
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(*created, c.created);
    if (c.created) {
      EXPECT_EQ(read_bytes(target), "{\"id\":\"ours\"}");
    } else {
      EXPECT_EQ(fs::symlink_status(target).type(), type_before);
      if (type_before == fs::file_type::regular) { EXPECT_EQ(read_bytes(target), bytes_before); }
    }
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"library.json"});
  }
}

// Two processes create_atomic the files 0.json … <rounds - 1>.json in `folder` at once: of each pair
// of creates exactly one creates the file, and the file is that one's whole bytes.
void expect_one_creator_of_each(const fs::path& folder, int rounds) {
  const std::string a(8 * 1024, 'a');
  const std::string b(6 * 1024, 'b');
  WriterProcess first({"create", folder.native(), std::to_string(rounds), "a", std::to_string(a.size())});
  WriterProcess second({"create", folder.native(), std::to_string(rounds), "b", std::to_string(b.size())});
  first.start();
  second.start();
  const auto first_ended = first.finish();
  const auto second_ended = second.finish();
  ASSERT_TRUE(first_ended.ok);
  ASSERT_TRUE(second_ended.ok);
  ASSERT_EQ(first_ended.output.size(), static_cast<std::size_t>(rounds));
  ASSERT_EQ(second_ended.output.size(), static_cast<std::size_t>(rounds));
  int both = 0, neither = 0, wrong_bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    const char mine = first_ended.output[round], theirs = second_ended.output[round];
    if (mine == '1' && theirs == '1') ++both;
    if (mine == '0' && theirs == '0') ++neither;
    const std::string bytes = read_bytes(folder / (std::to_string(round) + ".json"));
    if (bytes != (mine == '1' ? a : b)) ++wrong_bytes;
  }
  EXPECT_EQ(both, 0);
  EXPECT_EQ(neither, 0);
  EXPECT_EQ(wrong_bytes, 0);
  EXPECT_EQ(names_in(folder).size(), static_cast<std::size_t>(rounds));  // no temporary left
}

// Two launchers claiming one library at once.
TEST(CreateAtomic, OfTwoProcessesCreatingOneFileExactlyOneCreatesIt) {
  TempDir tmp;
  fs::create_directories(tmp / "claims");
  expect_one_creator_of_each(tmp / "claims", 300);
}

// On the drives players keep libraries on, each taking its own way to create without replacing:
// ext4 renameat2's RENAME_NOREPLACE; NTFS through ntfs-3g (FUSE, which refuses that flag) a hard
// link; exFAT through exfat-fuse (no hard links either) a look and a rename, where two creators at
// the very same instant may replace one another, so no race is run there. Mounting needs the
// namespace of testing/in_own_mount_namespace.sh (ctest runs these there); elsewhere they skip.
TEST(AtomicWriteOnDrives, WritesCreatesAndClearsAbandonedTemporaries) {
  struct Case {
    const char* what;
    ImageDrive::Format format;
    std::uint64_t bytes;
    bool race;
  };
  const Case cases[] = {
      {"ext4", ImageDrive::Format::Ext4, 64u << 20, true},
      {"NTFS", ImageDrive::Format::Ntfs, 64u << 20, true},
      {"exFAT", ImageDrive::Format::Exfat, 32u << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path root = tmp / "drive";
    fs::create_directories(root);
    ImageDrive drive(root, c.format, c.bytes);
    if (!drive.mounted()) GTEST_SKIP() << drive.error();
    const fs::path folder = root / "library";
    fs::create_directories(folder);
    write_bytes(folder / "library.json.0123456789abcdef.tmp", "a killed write's");

    ASSERT_TRUE(write_atomic(folder / "library.json", "one"));
    auto again = create_atomic(folder / "library.json", "two");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(*again);
    auto claimed = create_atomic(folder / "claim.json", "mine");
    ASSERT_TRUE(claimed) << claimed.error().text();
    EXPECT_TRUE(*claimed);
    EXPECT_EQ(read_bytes(folder / "library.json"), "one");
    EXPECT_EQ(read_bytes(folder / "claim.json"), "mine");
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"claim.json", "library.json"}));
    if (c.race) {
      fs::create_directories(root / "claims");
      expect_one_creator_of_each(root / "claims", 100);
    }
  }
}

}  // namespace
}  // namespace playvane::client
