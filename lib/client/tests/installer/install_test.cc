// Whole installs and updates against the fake service: stage, apply, and a crash in between.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "playvane/client/verify.h"
#include "service_fixture.h"

namespace playvane::client {
namespace {

using fixture::chunk_requests;
using fixture::chunk_set;
using fixture::read_bytes;
using fixture::small_chunks;
using fixture::TestFile;

const std::vector<TestFile> kV1 = {
    {"bin/game", fixture::random_bytes(300000, 11), true},
    {"data/levels/one.dat", fixture::random_bytes(200000, 12)},
    {"data/levels/two.dat", fixture::random_bytes(150000, 13)},
    {"data/shared.dat", fixture::random_bytes(100000, 14)},
    {"readme.txt", "Hello"},
    {"tools/setup.sh", "#!/bin/sh\n", false},
    {"empty.cfg", ""},
};

std::vector<TestFile> v2_files() {
  std::vector<TestFile> v2 = kV1;
  v2[0].content.replace(1000, 5000, fixture::random_bytes(5000, 21));  // a small edit in the middle
  v2[1].content += fixture::random_bytes(40000, 22);                      // grows at the end
  v2.erase(v2.begin() + 2);                                                // data/levels/two.dat goes
  v2[3].content = "Hello again";                                           // readme.txt (index moved)
  v2[4].executable = true;                                                 // tools/setup.sh: chmod only
  v2.push_back({"data/copy-of-shared.dat", kV1[3].content});               // reuses installed chunks
  return v2;
}

class InstallTest : public fixture::ServiceTest {
 protected:
  InstallTest() : old_umask_(::umask(022)) {}
  ~InstallTest() override { ::umask(old_umask_); }

  void expect_installed(const std::vector<TestFile>& files, const core::Manifest& m) {
    for (const auto& f : files) {
      EXPECT_EQ(read_bytes(dirs_.install_dir / f.path), f.content) << f.path;
      EXPECT_EQ(fixture::mode_of(dirs_.install_dir / f.path), f.executable ? 0755u : 0644u) << f.path;
    }
    auto extra = find_extra_files(dirs_.install_dir, m.files);
    EXPECT_TRUE(extra && extra->empty());
    EXPECT_EQ(read_bytes(dirs_.state_dir / "manifest.json"), core::manifest_to_json(m));
    EXPECT_FALSE(fs::exists(dirs_.download_dir));
  }

  mode_t old_umask_;
};

TEST_F(InstallTest, AFreshInstallFetchesEachChunkOnceAndLeavesExactlyTheBuild) {
  const auto v1 = service_.publish("demo", "1", fixture::specs(kV1), small_chunks());
  ASSERT_TRUE(write_install_state(dirs_.state_dir, "demo", "stable", "Demo"));
  fixture::ProgressLog log;
  auto done = fixture::install_version(*client_, dirs_, v1.manifest, log.fn());
  ASSERT_TRUE(done) << done.error().text();

  expect_installed(kV1, v1.manifest);
  EXPECT_EQ(read_bytes(dirs_.state_dir / "manifest.json"), v1.manifest_json);
  EXPECT_EQ(read_bytes(dirs_.state_dir / "install.json"),
            "{\n  \"game\": \"demo\",\n  \"channel\": \"stable\",\n  \"name\": \"Demo\"\n}");
  const auto requested = chunk_requests(service_);
  EXPECT_EQ(requested.size(), chunk_set(v1.manifest).size());
  for (const auto& [hash, n] : requested) EXPECT_EQ(n, 1) << hash;

  const auto downloads = log.of<Downloading>();
  ASSERT_FALSE(downloads.empty());
  const std::uint64_t chunks = requested.size();
  EXPECT_EQ(downloads.front().done_chunks, 0u);
  EXPECT_EQ(downloads.front().total_chunks, chunks);
  EXPECT_EQ(downloads.size(), chunks + 1);
  std::uint64_t max_done = 0;
  for (const auto& d : downloads) max_done = std::max(max_done, d.done_bytes);
  EXPECT_EQ(max_done, downloads.front().total_bytes);
  std::uint64_t build_max = 0;
  for (const auto& b : log.of<Building>()) build_max = std::max(build_max, b.done_bytes);
  EXPECT_EQ(build_max, 300000u + 200000 + 150000 + 100000 + 5 + 10);
}

TEST_F(InstallTest, AnUpdateFetchesOnlyNewChunksChangesFlagsAndRemovesDroppedFiles) {
  const auto v1 = service_.publish("demo", "1", fixture::specs(kV1), small_chunks());
  ASSERT_TRUE(fixture::install_version(*client_, dirs_, v1.manifest));
  const auto v2_list = v2_files();
  const auto v2 = service_.publish("demo", "2", fixture::specs(v2_list), small_chunks());
  fixture::write_bytes(dirs_.install_dir / "player-notes.txt", "mine");
  service_.clear_log();

  auto done = fixture::install_version(*client_, dirs_, v2.manifest);
  ASSERT_TRUE(done) << done.error().text();

  for (const auto& f : v2_list) EXPECT_EQ(read_bytes(dirs_.install_dir / f.path), f.content) << f.path;
  EXPECT_EQ(fixture::mode_of(dirs_.install_dir / "tools/setup.sh"), 0755u);
  EXPECT_FALSE(fs::exists(dirs_.install_dir / "data/levels/two.dat"));
  EXPECT_EQ(read_bytes(dirs_.install_dir / "player-notes.txt"), "mine");
  EXPECT_EQ(read_bytes(dirs_.state_dir / "manifest.json"), v2.manifest_json);

  std::set<std::string> fresh;
  const auto old_chunks = chunk_set(v1.manifest);
  for (const auto& h : chunk_set(v2.manifest)) {
    if (!old_chunks.contains(h)) fresh.insert(h);
  }
  ASSERT_FALSE(fresh.empty());
  std::set<std::string> requested;
  for (const auto& [hash, n] : chunk_requests(service_)) requested.insert(hash);
  EXPECT_EQ(requested, fresh);
}

TEST_F(InstallTest, RemovingTheLastFileOfAFolderPrunesTheFolder) {
  const auto v1 = service_.publish("demo", "1", fixture::specs({{"a/b/c.txt", "c"}, {"keep", "k"}}), small_chunks());
  ASSERT_TRUE(fixture::install_version(*client_, dirs_, v1.manifest));
  const auto v2 = service_.publish("demo", "2", fixture::specs({{"keep", "k"}}), small_chunks());
  ASSERT_TRUE(fixture::install_version(*client_, dirs_, v2.manifest));
  EXPECT_FALSE(fs::exists(dirs_.install_dir / "a"));
  EXPECT_EQ(read_bytes(dirs_.install_dir / "keep"), "k");
}

// What stands at a manifest path in place of the file, or on the way to it, is found bad by
// verification (not an error that stops it) and replaced by the repair, without anything outside
// the game folder being touched.
TEST_F(InstallTest, ARepairReplacesFoldersLinksAndOtherFilesWhereFilesBelong) {
  const auto v1 = service_.publish("demo", "1", fixture::specs(kV1), small_chunks());
  ASSERT_TRUE(fixture::install_version(*client_, dirs_, v1.manifest));
  const fs::path install = dirs_.install_dir;
  const fs::path outside = dirs_.install_dir.parent_path().parent_path() / "outside";
  fixture::write_bytes(outside / "shared.dat", kV1[3].content);
  fs::permissions(outside / "shared.dat", fs::perms(0644));

  fs::remove(install / "readme.txt");
  fixture::write_bytes(install / "readme.txt/inside", "a folder where a file belongs");
  fs::remove_all(install / "data/levels");
  fixture::write_bytes(install / "data/levels", "a file where a folder belongs");
  fs::remove(install / "data/shared.dat");
  fs::create_symlink(outside / "shared.dat", install / "data/shared.dat");
  fs::remove(install / "empty.cfg");
  ASSERT_EQ(::mkfifo((install / "empty.cfg").c_str(), 0644), 0);

  auto checked = verify_files(install, v1.manifest.files, nullptr, CancelFlag{});
  ASSERT_TRUE(checked) << checked.error().text();
  const std::vector<std::string> bad = {"data/levels/one.dat", "data/levels/two.dat", "data/shared.dat", "empty.cfg",
                                        "readme.txt"};
  ASSERT_EQ(checked->bad, bad);

  auto lock = lock_game(dirs_.state_dir);
  ASSERT_TRUE(lock);
  const core::UpdatePlan plan = core::plan_repair(v1.manifest.files, {bad.begin(), bad.end()});
  auto staged = download_and_stage(*client_, dirs_, v1.manifest, plan, std::nullopt, nullptr, CancelFlag{});
  ASSERT_TRUE(staged) << staged.error().text();
  auto applied = apply_staged(dirs_);
  ASSERT_TRUE(applied) << applied.error().text();
  expect_installed(kV1, v1.manifest);
  EXPECT_EQ(fs::symlink_status(install / "data/shared.dat").type(), fs::file_type::regular);
  EXPECT_EQ(fixture::read_bytes(outside / "shared.dat"), kV1[3].content);
  EXPECT_EQ(fixture::mode_of(outside / "shared.dat"), 0644u);
}

// ---- a launcher killed in the middle of an install ----

// Runs in a child process started by the test below (this same executable, filtered to this
// test): installs the game named by the environment and is killed part-way. Disabled so that a
// normal run does not list it; the child asks for it by name.
// The version the child's client names in its User-Agent, so that its requests can be told apart.
constexpr std::string_view kChildVersion = "killed-child";

TEST(InstallChild, DISABLED_InstallsFromTheEnvironment) {
  const char* url = std::getenv("PV_CHILD_SERVICE");
  const char* library = std::getenv("PV_CHILD_LIBRARY");
  const char* version = std::getenv("PV_CHILD_VERSION");
  if (url == nullptr || library == nullptr || version == nullptr) GTEST_SKIP() << "only as a child process";
  ClientOptions options;
  options.throttle_from_env = false;
  options.launcher_version = std::string(kChildVersion);
  auto client = RemoteClient::create(url, options);
  ASSERT_TRUE(client);
  const GameDirs dirs = *game_dirs(library, "demo");
  auto pointer = fetch_pointer_fresh(**client, "demo", "stable");
  ASSERT_TRUE(pointer);
  auto manifest = fetch_manifest(**client, *pointer);
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->version, version);
  ASSERT_TRUE(fixture::install_version(**client, dirs, *manifest));
}

// Waits up to the deadline for the condition.
template <class F>
bool wait_for(F condition, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

pid_t start_child(const std::string& url, const fs::path& library, const std::string& version) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("PV_CHILD_SERVICE", url.c_str(), 1);
    ::setenv("PV_CHILD_LIBRARY", library.c_str(), 1);
    ::setenv("PV_CHILD_VERSION", version.c_str(), 1);
    ::execl("/proc/self/exe", "installer_tests", "--gtest_filter=InstallChild.DISABLED_InstallsFromTheEnvironment",
            "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

TEST_F(InstallTest, AnInstallKilledMidwayCompletesOnTheNextRunWithIdenticalFiles) {
  const auto v1 = service_.publish("demo", "1", fixture::specs(kV1), small_chunks());
  const std::size_t all = chunk_set(v1.manifest).size();
  const std::size_t third = all / 3;
  ASSERT_GT(third, 0u);
  // The first third of the chunk requests are answered as usual (a fault that changes nothing);
  // every later one is held until the service stops. The child thus stops part-way however fast
  // or slow the machine is, and the kill lands while it waits.
  auto answered = fixture::chunk_fault();
  answered.times = static_cast<int>(third);
  service_.add_fault(answered);
  auto held = fixture::chunk_fault();
  held.delay = std::chrono::hours(1);
  service_.add_fault(held);

  const pid_t child = start_child(service_.url(), tmp_ / "library", "1");
  ASSERT_GT(child, 0);
  // Well inside the client's request time-out (120 s), after which a held request would fail.
  const bool part_way = wait_for([&] { return stored_chunks() >= third; }, std::chrono::seconds(90));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(part_way) << "the child stored too few chunks before the deadline";
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::size_t kept = stored_chunks();
  ASSERT_EQ(kept, third);

  service_.clear_faults();
  service_.clear_log();
  auto done = fixture::install_version(*client_, dirs_, v1.manifest);
  ASSERT_TRUE(done) << done.error().text();
  expect_installed(kV1, v1.manifest);
  // Only what the killed run had not stored is fetched; a chunk the kill caught between its
  // write and its rename is a ".part" file and counts as not stored. A request the child sent
  // just before the kill may reach the service's log only after it was cleared (on a busy
  // machine its worker reads it late), so the child's own requests are left out by their agent.
  const auto requested = chunk_requests(service_, kChildVersion);
  EXPECT_EQ(requested.size(), all - kept);
  for (const auto& [hash, n] : requested) EXPECT_EQ(n, 1) << hash;
}

TEST_F(InstallTest, AnApplyKilledMidwayCompletesOnTheNextRun) {
  const auto v1 = service_.publish("demo", "1", fixture::specs(kV1), small_chunks());
  ASSERT_TRUE(fixture::install_version(*client_, dirs_, v1.manifest));
  const auto v2_list = v2_files();
  const auto v2 = service_.publish("demo", "2", fixture::specs(v2_list), small_chunks());
  ASSERT_TRUE(download_and_stage(*client_, dirs_, v2.manifest, core::plan_update(v1.manifest, v2.manifest.files),
                                 std::nullopt, nullptr, CancelFlag{}));
  // The first moves happened, then the process died: staging is partly emptied.
  auto staged = **read_staged(dirs_.download_dir);
  for (const auto& p : staged.remove) ASSERT_TRUE(remove_path(join_manifest_path(dirs_.install_dir, p)));
  const fs::path first = join_manifest_path(dirs_.install_dir, staged.build.front());
  fs::rename(join_manifest_path(dirs_.download_dir / "staging", staged.build.front()), first);

  auto done = fixture::install_version(*client_, dirs_, v2.manifest);
  ASSERT_TRUE(done) << done.error().text();
  expect_installed(v2_list, v2.manifest);
}

}  // namespace
}  // namespace playvane::client
