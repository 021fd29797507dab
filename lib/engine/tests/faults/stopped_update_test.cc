// What an update that stopped half-way (cancelled, its service failing, the launcher killed) or that
// waits staged leaves in downloading/<slug> is the next update's: a Verify run meanwhile, whether
// it finds every file whole or rebuilds a bad one, keeps it, and the next update fetches only the
// chunks it still lacks.
#include <set>

#include "faults_fixture.h"
#include "playvane/client/state_files.h"
#include "playvane/engine/running_game.h"
#include "worker_process.h"

namespace playvane::engine {
namespace {

using test::FaultsTest;
using test::WorkerProcess;
using test::wait_until;
namespace fs = std::filesystem;

enum class Stop {
  Cancelled,
  ServiceFailed,  // every chunk request answered 503
  Killed,         // the launcher killed with SIGKILL while it fetched
  Staged,         // the whole build staged while the game ran, its apply left for later
};

struct StoppedCase {
  const char* name;
  Stop stop;
  bool bad_file;  // the Verify finds a damaged file and rebuilds it

  friend void PrintTo(const StoppedCase& c, std::ostream* os) { *os << c.name; }
};

class StoppedUpdateTest : public FaultsTest, public ::testing::WithParamInterface<StoppedCase> {
 protected:
  // Many small chunks, so that an update lasts long enough to be stopped half-way; every file
  // changes from one build to the next.
  static std::vector<playvane::testing::FileSpec> build(int version) {
    std::vector<playvane::testing::FileSpec> out;
    for (int i = 0; i < 12; ++i) {
      out.push_back(
          {"data/part" + std::to_string(i) + ".bin", playvane::testing::random_bytes(24 << 10, 100 * version + i)});
    }
    return out;
  }

  // The chunk hashes the fake service was asked for since its log was cleared.
  std::multiset<std::string> chunks_fetched() const {
    std::multiset<std::string> out;
    const std::string prefix = "/cdn/chunks/";
    for (const auto& r : service.requests_to(prefix)) out.insert(r.path.substr(prefix.size(), 64));
    return out;
  }
};

// Before: a Verify that found every file whole deleted downloading/<slug> unless an update was
// staged there, and one that found a bad file deleted it whatever it held, staged.json too (the
// table still showing build 2 staged): the next update fetched everything again.
TEST_P(StoppedUpdateTest, AVerifyKeepsWhatAnUpdateFetchedForTheNextUpdate) {
  const StoppedCase c = GetParam();
  const auto d = dirs("demo");
  service.publish("demo", "1", build(1));
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  const auto v2 = service.publish("demo", "2", build(2));
  const auto all = chunk_hashes(v2.manifest);
  const auto half_way = [&] { return chunk_files(d).size() >= 40; };

  switch (c.stop) {
    case Stop::Cancelled:
      service.add_fault(delay_fault("/cdn/chunks/", -1, std::chrono::milliseconds(20)));
      ASSERT_TRUE(begin_job(engine, "demo", JobKind::Update));
      ASSERT_TRUE(wait_until(half_way)) << "no chunk was stored";
      engine->update_state([](EngineState& s) { find_game(s, "demo")->job->cancel.cancel(); });
      ASSERT_TRUE(wait_idle(*engine, "demo"));
      EXPECT_FALSE(game(*engine, "demo")->error);
      break;
    case Stop::ServiceFailed: {
      service.add_fault(delay_fault("/cdn/chunks/", -1, std::chrono::milliseconds(20)));
      ASSERT_TRUE(begin_job(engine, "demo", JobKind::Update));
      ASSERT_TRUE(wait_until(half_way)) << "no chunk was stored";
      playvane::testing::Fault failing;
      failing.path_prefix = "/cdn/chunks/";
      failing.times = -1;
      failing.status = 503;
      service.clear_faults();
      service.add_fault(failing);
      ASSERT_TRUE(wait_idle(*engine, "demo"));
      EXPECT_TRUE(game(*engine, "demo")->error) << "the update ended without its chunks";
      break;
    }
    case Stop::Killed: {
      engine->shutdown();
      service.add_fault(delay_fault("/cdn/chunks/", -1, std::chrono::milliseconds(20)));
      playvane::testing::write_bytes(data_dir() / "settings.json", "{\"api_url\":\"" + service.url() +
                                                                       "\",\"libraries\":[\"" + library().string() +
                                                                       "\"],\"auto_download\":false}");
      WorkerProcess other(data_dir(), "demo", tmp.path() / "other.out");
      ASSERT_TRUE(other.started());
      ASSERT_TRUE(wait_until(half_way)) << "no chunk was stored: " << other.output();
      other.kill();
      engine = start_engine();
      ASSERT_TRUE(game(*engine, "demo"));
      ASSERT_EQ(game(*engine, "demo")->installed_version, "1");
      break;
    }
    case Stop::Staged:
      engine->update_state([](EngineState& s) { find_game(s, "demo")->running = std::make_shared<RunningGame>(); });
      ASSERT_FALSE(run_job(engine, "demo", JobKind::Update));
      engine->update_state([](EngineState& s) { find_game(s, "demo")->running.reset(); });
      ASSERT_EQ(game(*engine, "demo")->staged_version, "2");
      break;
  }
  service.clear_faults();
  const auto kept = chunk_files(d);
  const auto staged = client::read_staged(d.download_dir);
  ASSERT_TRUE(staged);
  ASSERT_EQ(staged->has_value(), c.stop == Stop::Staged);
  if (c.stop != Stop::Staged) {
    ASSERT_FALSE(kept.empty());
    ASSERT_LT(kept.size(), all.size()) << "the update was not stopped half-way";
  }

  if (c.bad_file) playvane::testing::write_bytes(d.install_dir / "data/part3.bin", "damaged");
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Repair));
  EXPECT_EQ(game(*engine, "demo")->notice, c.bad_file ? "Repaired 1 file." : "Every file checked out.");
  EXPECT_EQ(installed_files("demo"), as_map(build(1)));
  EXPECT_TRUE(chunk_files(d) == kept) << "the verify changed the update's chunks: " << chunk_files(d).size() << " of "
                                      << kept.size() << " left";
  EXPECT_EQ(game(*engine, "demo")->staged_version,
            c.stop == Stop::Staged ? std::optional<std::string>("2") : std::nullopt);
  EXPECT_FALSE(fs::exists(d.download_dir / "repair")) << "the verify left what it fetched";

  service.clear_log();
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Update));
  std::multiset<std::string> missing;
  for (const auto& h : all)
    if (!kept.contains(h)) missing.insert(h);
  EXPECT_EQ(chunks_fetched().size(), missing.size()) << "of " << all.size() << " chunks, " << kept.size() << " kept";
  EXPECT_TRUE(chunks_fetched() == missing) << "not each missing chunk once";
  EXPECT_EQ(game(*engine, "demo")->installed_version, "2");
  EXPECT_EQ(installed_files("demo"), as_map(build(2)));
  EXPECT_FALSE(fs::exists(d.download_dir));
  engine->shutdown();
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StoppedUpdateTest,
    ::testing::Values(StoppedCase{"CancelledThenAVerifyThatPasses", Stop::Cancelled, false},
                      StoppedCase{"CancelledThenAVerifyThatRepairs", Stop::Cancelled, true},
                      StoppedCase{"ServiceFailedThenAVerifyThatPasses", Stop::ServiceFailed, false},
                      StoppedCase{"ServiceFailedThenAVerifyThatRepairs", Stop::ServiceFailed, true},
                      StoppedCase{"KilledThenAVerifyThatPasses", Stop::Killed, false},
                      StoppedCase{"KilledThenAVerifyThatRepairs", Stop::Killed, true},
                      StoppedCase{"StagedThenAVerifyThatPasses", Stop::Staged, false},
                      StoppedCase{"StagedThenAVerifyThatRepairs", Stop::Staged, true}),
    [](const ::testing::TestParamInfo<StoppedCase>& info) { return std::string(info.param.name); });

// An update stopped half-way whose build is wanted no more (its branch went back to the installed
// build): the next update, finding nothing to fetch, frees what the stopped one left.
TEST_F(StoppedUpdateTest, TheNextUpdateFreesTheChunksOfABuildNoLongerWanted) {
  const auto d = dirs("demo");
  service.publish("demo", "1", build(1));
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  service.publish("demo", "2", build(2));
  service.add_fault(delay_fault("/cdn/chunks/", -1, std::chrono::milliseconds(20)));
  ASSERT_TRUE(begin_job(engine, "demo", JobKind::Update));
  ASSERT_TRUE(wait_until([&] { return chunk_files(d).size() >= 40; })) << "no chunk was stored";
  engine->update_state([](EngineState& s) { find_game(s, "demo")->job->cancel.cancel(); });
  ASSERT_TRUE(wait_idle(*engine, "demo"));
  service.clear_faults();
  ASSERT_FALSE(chunk_files(d).empty());

  service.publish("demo", "1", build(1));
  service.clear_log();
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Update));
  EXPECT_TRUE(service.requests_to("/cdn/chunks/").empty());
  EXPECT_EQ(game(*engine, "demo")->installed_version, "1");
  EXPECT_EQ(installed_files("demo"), as_map(build(1)));
  EXPECT_FALSE(fs::exists(d.download_dir)) << chunk_files(d).size() << " chunks of build 2 left";
  engine->shutdown();
}

}  // namespace
}  // namespace playvane::engine
