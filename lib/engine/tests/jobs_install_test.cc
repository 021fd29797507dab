#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "job_start.h"
#include "jobs_fixture.h"
#include "playvane/client/state_files.h"
#include "playvane/engine/refresh.h"
#include "playvane/engine/snapshot.h"

namespace playvane::engine {
namespace {

using test::JobsTest;
using test::wait_until;
using playvane::testing::FileSpec;
using playvane::testing::random_bytes;

std::vector<FileSpec> build_v1() {
  return {{"bin/game.sh", "#!/bin/sh\nexit 0\n", true},
          {"data/a.bin", random_bytes(9000, 1)},
          {"data/b.bin", random_bytes(7000, 2)}};
}

std::set<std::string> chunk_hashes(const core::Manifest& m) {
  std::set<std::string> out;
  for (const auto& f : m.files)
    for (const auto& c : f.chunks) out.insert(c.hash);
  return out;
}

// Reports from the download's threads can reach the table out of order: the page's counter never
// runs backwards within a phase, and a new phase starts its own count.
TEST_F(JobsTest, ALateProgressReportNeverMovesTheCounterBack) {
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  engine->update_state([](EngineState& s) {
    Job job;
    job.kind = JobKind::Install;
    job.phase = "downloading";
    find_game(s, "demo")->job = std::move(job);
  });
  const auto done = [&] { return game(*engine, "demo")->job->done_bytes; };
  on_job_progress("demo", *engine, client::Downloading{600, 1000, 6, 10});
  on_job_progress("demo", *engine, client::Downloading{400, 1000, 4, 10});
  EXPECT_EQ(done(), 600u);
  on_job_progress("demo", *engine, client::Downloading{700, 1000, 7, 10});
  EXPECT_EQ(done(), 700u);
  on_job_progress("demo", *engine, client::Building{100, 5000});
  EXPECT_EQ(done(), 100u);
  EXPECT_EQ(game(*engine, "demo")->job->phase, "building");
  engine->update_state([](EngineState& s) { find_game(s, "demo")->job.reset(); });
}

TEST_F(JobsTest, InstallRunsThroughItsPhasesAndRecordsTheGame) {
  auto v1 = build_v1();
  service.publish("demo", "1", v1, launch_options("bin/game.sh"));
  // Slow chunks, so the download phase is long enough to be seen.
  service.add_fault(delay_fault("/cdn/chunks/", -1, std::chrono::milliseconds(30)));
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");

  ASSERT_TRUE(begin_job(engine, "demo", JobKind::Install));
  // Watch the job: the phases seen, in order, and the counters within each phase.
  std::vector<std::string> phases;
  std::uint64_t last_done = 0;
  bool counters_rose = true, snapshot_matched = false;
  while (auto g = game(*engine, "demo")) {
    if (!g->job) break;
    if (phases.empty() || phases.back() != g->job->phase) {
      phases.push_back(g->job->phase);
      last_done = 0;
    }
    if (g->job->done_bytes < last_done) counters_rose = false;
    last_done = g->job->done_bytes;
    if (g->job->phase == "downloading" && g->job->done_bytes > 0) {
      const GameSnapshot snap = snapshot_game(*g);
      snapshot_matched = snap.status == "downloading" && snap.progress && snap.progress->kind == "install" &&
                         snap.progress->total_bytes > 0 && snap.progress->done_bytes <= snap.progress->total_bytes;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::vector<std::string> order = {"preparing", "downloading", "building", "applying"};
  auto at = order.begin();
  for (const auto& p : phases) {
    at = std::find(at, order.end(), p);
    ASSERT_NE(at, order.end()) << "phase out of order: " << p;
  }
  EXPECT_EQ(phases.front(), "preparing");
  EXPECT_NE(std::find(phases.begin(), phases.end(), "downloading"), phases.end());
  EXPECT_TRUE(counters_rose);
  EXPECT_TRUE(snapshot_matched);

  auto g = game(*engine, "demo");
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->error) << *g->error;
  ASSERT_TRUE(g->installed);
  EXPECT_EQ(g->installed->path, library());
  EXPECT_EQ(g->installed_version, "1");
  EXPECT_EQ(g->launch, "bin/game.sh");
  EXPECT_EQ(g->installed_size, 9000u + 7000u + 17u);
  EXPECT_FALSE(g->staged_version);
  EXPECT_FALSE(g->plan);
  EXPECT_EQ(snapshot_game(*g).status, "up_to_date");
  EXPECT_EQ(installed_files("demo"), as_map(v1));
  auto state = client::read_install_state(dirs("demo").state_dir);
  ASSERT_TRUE(state && state->has_value());
  EXPECT_EQ((*state)->game, "demo");
  EXPECT_EQ((*state)->channel, "stable");
  EXPECT_EQ((*state)->name, "demo");
  EXPECT_FALSE(std::filesystem::exists(dirs("demo").download_dir));
}

TEST_F(JobsTest, UpdateFetchesOnlyTheNewChunks) {
  auto v1 = build_v1();
  auto p1 = service.publish("demo", "1", v1);
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));

  auto v2 = v1;
  v2[2].bytes = random_bytes(7000, 3);
  auto p2 = service.publish("demo", "2", v2);
  service.clear_log();
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Update));

  std::set<std::string> fresh;
  const auto old = chunk_hashes(p1.manifest);
  for (const auto& h : chunk_hashes(p2.manifest))
    if (!old.contains(h)) fresh.insert(h);
  const auto requests = service.requests_to("/cdn/chunks/");
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    const std::string hash = r.path.substr(std::string("/cdn/chunks/").size(), 64);
    EXPECT_TRUE(fresh.contains(hash)) << "fetched a chunk the old build had: " << hash;
  }
  EXPECT_LE(requests.size(), fresh.size());
  EXPECT_EQ(game(*engine, "demo")->installed_version, "2");
  EXPECT_EQ(installed_files("demo"), as_map(v2));
}

TEST_F(JobsTest, SecondJobIsRefusedAndUnknownGameToo) {
  service.publish("demo", "1", build_v1());
  service.add_fault(delay_fault("/api/games/demo/channels/", 1, std::chrono::milliseconds(500)));
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  engine->update_state([](EngineState& s) { find_game(s, "demo")->error = "old failure"; });

  ASSERT_TRUE(begin_job(engine, "demo", JobKind::Install));
  EXPECT_FALSE(game(*engine, "demo")->error);  // cleared by the first begin
  auto second = begin_job(engine, "demo", JobKind::Repair);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Already working on this game.");
  EXPECT_EQ(game(*engine, "demo")->job->kind, JobKind::Install);
  auto unknown = begin_job(engine, "nope", JobKind::Install);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown game");
  EXPECT_TRUE(wait_idle(*engine, "demo"));
  EXPECT_FALSE(game(*engine, "demo")->error);
}

TEST_F(JobsTest, AFailedJobLeavesItsTextAndTheClaim) {
  auto engine = start_engine();
  add_catalogue_game(*engine, "ghost");  // the service has no such game
  auto error = run_job(engine, "ghost", JobKind::Install);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("not found"), std::string::npos) << *error;
  // The claim stays: install.json without manifest.json, the game installed in the library.
  EXPECT_TRUE(std::filesystem::exists(dirs("ghost").state_dir / "install.json"));
  EXPECT_FALSE(std::filesystem::exists(dirs("ghost").state_dir / "manifest.json"));
  EXPECT_TRUE(game(*engine, "ghost")->installed);
}

TEST_F(JobsTest, ASlugThatBreaksTheRuleBecomesAnErrorNotAFolder) {
  auto engine = start_engine();
  add_catalogue_game(*engine, "../escape");
  auto error = run_job(engine, "../escape", JobKind::Install);
  ASSERT_TRUE(error);
  EXPECT_FALSE(std::filesystem::exists(library() / "escape"));
  EXPECT_FALSE(std::filesystem::exists(library() / "state" / "..escape"));
}

// Cancelling at each phase: the job ends without a job or an error, and the stored chunks stay.
// Each phase has a game of its own. The cancel is raised from the job's own progress report of
// that phase, so a phase as short as a release build's verification is still met.
TEST_F(JobsTest, CancelAtEachPhase) {
  struct Case {
    std::string phase;
    JobKind kind;
  };
  const core::ChunkSizes big{16384, 65536, 262144};
  // Many files: the installer looks at the flag between files.
  std::vector<FileSpec> files;
  for (int i = 0; i < 64; ++i) files.push_back({"f" + std::to_string(i) + ".bin", random_bytes(256 << 10, 100 + i)});
  files.push_back({"small.bin", random_bytes(5000, 8)});

  std::mutex wanted_lock;
  std::string wanted_slug, wanted_phase;
  std::atomic<bool> met{false};
  EngineOptions options = quiet_options();
  options.on_job_report = [&](const std::string& slug, const Job& job) {
    std::lock_guard lock(wanted_lock);
    // A download is cancelled once some chunks are stored.
    if (slug != wanted_slug || job.phase != wanted_phase || (job.phase == "downloading" && job.done_bytes == 0)) return;
    met = true;
    job.cancel.cancel();
  };
  auto engine = start_engine(options);
  for (const Case& c : {Case{"preparing", JobKind::Install}, Case{"downloading", JobKind::Install},
                        Case{"building", JobKind::Install}, Case{"verifying", JobKind::Repair}}) {
    SCOPED_TRACE(c.phase);
    const std::string slug = "cancel-" + c.phase;
    service.publish(slug, "1", files, [&] { auto o = launch_options(std::nullopt); o.sizes = big; return o; }());
    add_catalogue_game(*engine, slug);
    if (c.kind == JobKind::Repair) {
      ASSERT_FALSE(run_job(engine, slug, JobKind::Install));
      std::filesystem::remove(dirs(slug).install_dir / "small.bin");
    }
    met = false;
    {
      std::lock_guard lock(wanted_lock);
      wanted_slug = slug;
      wanted_phase = c.phase;
    }
    if (c.phase == "preparing") {
      // No report comes before the first request: the job is cancelled while that request waits.
      service.add_fault(delay_fault("/api/games/" + slug + "/", 1, std::chrono::milliseconds(300)));
    }
    ASSERT_TRUE(begin_job(engine, slug, c.kind));
    if (c.phase == "preparing") {
      engine->update_state([&](EngineState& s) {
        Job& job = *find_game(s, slug)->job;
        met = job.phase == "preparing";
        job.cancel.cancel();
      });
    }
    ASSERT_TRUE(wait_idle(*engine, slug));
    EXPECT_TRUE(met) << "never saw the phase";
    service.clear_faults();
    auto g = game(*engine, slug);
    EXPECT_FALSE(g->error) << *g->error;
    EXPECT_FALSE(g->job);
    if (c.phase == "downloading" || c.phase == "building") {
      std::error_code ec;
      EXPECT_FALSE(std::filesystem::is_empty(dirs(slug).download_dir / "chunks", ec)) << "chunks were not kept";
      EXPECT_FALSE(g->installed_version);
    }
  }
}

// A cancelled first install gives its claim up: no refresh starts it again, the page offers the
// install anew, and the next install fetches only the chunks it does not have yet.
TEST_F(JobsTest, ACancelledFirstInstallStaysCancelled) {
  std::vector<FileSpec> files;
  for (int i = 0; i < 24; ++i) files.push_back({"f" + std::to_string(i) + ".bin", random_bytes(64 << 10, 300 + i)});
  auto published = service.publish("demo", "1", files);
  service.add_fault(delay_fault("/cdn/chunks/", -1, std::chrono::milliseconds(20)));
  std::atomic<bool> cancelled{false};
  EngineOptions options = quiet_options();
  options.on_job_report = [&](const std::string&, const Job& job) {
    if (job.phase == "downloading" && job.done_bytes > 0 && !cancelled.exchange(true)) job.cancel.cancel();
  };
  auto engine = start_engine(options);
  run_refresh(engine, true);
  ASSERT_TRUE(game(*engine, "demo"));
  ASSERT_TRUE(begin_job(engine, "demo", JobKind::Install));
  ASSERT_TRUE(wait_idle(*engine, "demo"));
  ASSERT_TRUE(cancelled);
  service.clear_faults();

  auto after_cancel = [&] {
    auto g = game(*engine, "demo");
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->job);
    EXPECT_FALSE(g->error) << *g->error;
    EXPECT_FALSE(g->installed);
    EXPECT_EQ(snapshot_game(*g).status, "not_installed");
    ASSERT_TRUE(g->latest);
    EXPECT_EQ(g->latest->version, "1");
  };
  after_cancel();
  EXPECT_FALSE(std::filesystem::exists(dirs("demo").state_dir / "install.json"));

  // Two refreshes and a focus later (the window's focus asks for one more), automatic downloads
  // on: still nothing runs.
  ASSERT_TRUE(engine->read_state([](const EngineState& s) { return s.settings.auto_download; }));
  for (int i = 0; i < 3; ++i) {
    run_refresh(engine, i == 0);
    after_cancel();
  }

  std::set<std::string> stored;
  for (const auto& entry : std::filesystem::directory_iterator(dirs("demo").download_dir / "chunks")) {
    const std::string name = entry.path().filename().string();
    if (name.size() == 64) stored.insert(name);  // a whole chunk, not a part being written
  }
  ASSERT_FALSE(stored.empty());
  service.clear_log();
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  const auto requests = service.requests_to("/cdn/chunks/");
  for (const auto& r : requests) {
    const std::string hash = r.path.substr(std::string("/cdn/chunks/").size(), 64);
    EXPECT_FALSE(stored.contains(hash)) << "fetched a chunk it had kept: " << hash;
  }
  EXPECT_EQ(requests.size() + stored.size(), chunk_hashes(published.manifest).size());
  EXPECT_EQ(game(*engine, "demo")->installed_version, "1");
  EXPECT_EQ(installed_files("demo"), as_map(files));
}

// An update or repair of a game that has no installed library writes nothing.
TEST_F(JobsTest, UpdateAndRepairOfAGameNotInstalledAreRefused) {
  service.publish("demo", "1", build_v1());
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  for (JobKind kind : {JobKind::Update, JobKind::Repair}) {
    auto begun = begin_job(engine, "demo", kind);
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error(), "Not installed");
  }
  EXPECT_FALSE(std::filesystem::exists(library() / "games"));
  EXPECT_FALSE(std::filesystem::exists(library() / "state"));
  EXPECT_FALSE(game(*engine, "demo")->installed_version);
}

// Texts built from a failure that has no system error behind it carry no made-up reason.
TEST_F(JobsTest, FailuresWithoutASystemErrorReadAsTheirOwnText) {
  auto engine = start_engine();
  engine->update_state([](EngineState& s) { s.settings.libraries.clear(); });
  add_catalogue_game(*engine, "demo");
  EXPECT_EQ(run_job(engine, "demo", JobKind::Install), "io: Add a library in Settings first.");

  auto dropped = on_blocking_pool<void>(*engine, []() -> Status<client::ClientError> {
    throw std::runtime_error("the worker stopped");
  });
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().text(), "io: the worker stopped");
}

// The table takes a job's result in the same update that ends the job: no state in between shows
// the new build with the job still running, or a version without the library that holds it.
TEST_F(JobsTest, TheEndOfAJobIsOneStateUpdate) {
  auto v1 = build_v1();
  service.publish("demo", "1", v1);
  std::mutex seen_lock;
  std::vector<std::string> wrong;
  EngineOptions options = quiet_options();
  options.on_state_update = [&](const EngineState& s) {
    const GameEntry* g = find_game(s, "demo");
    if (!g) return;
    std::lock_guard lock(seen_lock);
    if (g->installed_version && !g->installed) wrong.push_back("a version without a library");
    if (g->job && g->installed_version == "2") wrong.push_back("the new version while the job runs");
  };
  auto engine = start_engine(options);
  add_catalogue_game(*engine, "demo");
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  auto v2 = v1;
  v2[1].bytes = random_bytes(9000, 4);
  service.publish("demo", "2", v2);
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Update));
  EXPECT_EQ(game(*engine, "demo")->installed_version, "2");
  std::lock_guard lock(seen_lock);
  EXPECT_TRUE(wrong.empty()) << wrong.front();
}

}  // namespace
}  // namespace playvane::engine
