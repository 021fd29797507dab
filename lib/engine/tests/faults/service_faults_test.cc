// Faults of the game service as the user meets them: no service at start, a service that goes
// away mid-install, a chunk that arrives damaged. Each checks the text the page shows and what
// the disk keeps.
#include <nlohmann/json.hpp>

#include "faults_fixture.h"
#include "playvane/client/state_files.h"
#include "playvane/testing/dead_port.h"

namespace playvane::engine {
namespace {

using test::FaultsTest;
using test::wait_until;
using playvane::testing::FileSpec;
using playvane::testing::random_bytes;

std::vector<FileSpec> small_build() {
  return {{"bin/game.sh", "#!/bin/sh\nexit 0\n", true}, {"data/a.bin", random_bytes(9000, 1)}};
}

const nlohmann::json* game_in(const nlohmann::json& snapshot, const std::string& slug) {
  for (const auto& g : snapshot["games"])
    if (g["slug"] == slug) return &g;
  return nullptr;
}

// The launcher starts while the service is down: the snapshot carries the unreachable text (the
// page adds "Showing what's installed."), and the installed game stays listed and playable.
TEST_F(FaultsTest, UnreachableAtStartShowsTheOfflineTextAndKeepsTheInstalledGame) {
  const auto build = small_build();
  service.publish("demo", "1", build, launch_options("bin/game.sh"));
  {
    auto first = start_engine();
    add_catalogue_game(*first, "demo");
    ASSERT_FALSE(run_job(first, "demo", JobKind::Install));
    first->shutdown();
  }

  playvane::testing::DeadPort dead;
  EngineOptions options = quiet_options();
  options.start_tasks = true;
  options.start_refresh_loop = true;
  auto engine = engine_on(dead.url(), library(), options);
  ASSERT_TRUE(engine);
  const auto seen = app->wait_for_snapshot([](const std::string& payload) {
    return nlohmann::json::parse(payload).value("server_error", nlohmann::json()).is_string();
  });
  ASSERT_TRUE(seen) << "no snapshot with a server error";
  const auto snapshot = nlohmann::json::parse(*seen);
  EXPECT_EQ(snapshot["server_error"], kUnreachable);
  const auto* g = game_in(snapshot, "demo");
  ASSERT_NE(g, nullptr) << "the installed game left the list";
  EXPECT_EQ((*g)["installed_version"], "1");
  EXPECT_EQ((*g)["status"], "up_to_date");
  EXPECT_EQ((*g)["can_play"], true);
  EXPECT_TRUE((*g)["error"].is_null());
  EXPECT_EQ(installed_files("demo"), as_map(build));
}

// The service goes away while chunks download: the job fails with the unreachable text and keeps
// the stored chunks; once it is back, installing again fetches only the chunks that were missing,
// each once, and the game's files are the build's.
TEST_F(FaultsTest, ServiceGoneMidInstallFailsAndTheNextInstallFetchesOnlyWhatIsMissing) {
  const auto build = many_chunks_build();
  std::optional<playvane::testing::FakeService> away(std::in_place);
  const int port = away->port();
  const auto published = away->publish("demo", "1", build);
  const auto all = chunk_hashes(published.manifest);
  away->add_fault(delay_fault("/cdn/chunks/", -1, std::chrono::milliseconds(20)));
  auto engine = engine_on(away->url(), library());
  add_catalogue_game(*engine, "demo");

  ASSERT_TRUE(begin_job(engine, "demo", JobKind::Install));
  ASSERT_TRUE(wait_until([&] { return chunk_files(dirs("demo")).size() >= 20; })) << "no chunk was stored";
  away.reset();
  ASSERT_TRUE(wait_idle(*engine, "demo"));
  auto g = game(*engine, "demo");
  ASSERT_TRUE(g->error) << "the job ended as a success without its service";
  EXPECT_EQ(*g->error, kUnreachable);
  EXPECT_FALSE(g->installed_version);
  EXPECT_FALSE(std::filesystem::exists(dirs("demo").state_dir / "manifest.json"));
  EXPECT_EQ(half_written(dirs("demo"), published.manifest), std::vector<std::string>{});
  const auto kept = chunk_files(dirs("demo"));
  ASSERT_GE(kept.size(), 20u);
  ASSERT_LT(kept.size(), all.size()) << "every chunk was stored before the service went";

  away.emplace(port);
  ASSERT_EQ(away->port(), port);
  away->publish("demo", "1", build);
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  std::multiset<std::string> fetched;
  for (const auto& r : away->requests_to("/cdn/chunks/")) {
    fetched.insert(r.path.substr(std::string("/cdn/chunks/").size(), 64));
  }
  std::multiset<std::string> missing;
  for (const auto& h : all)
    if (!kept.contains(h)) missing.insert(h);
  EXPECT_EQ(fetched, missing);
  EXPECT_EQ(game(*engine, "demo")->installed_version, "1");
  EXPECT_EQ(installed_files("demo"), as_map(build));
  engine->shutdown();
}

// Every chunk arrives with one byte flipped: the job fails with the integrity text and no chunk
// is stored, nor any file of the game.
TEST_F(FaultsTest, ACorruptChunkIsRefusedAndNothingIsStored) {
  const auto build = small_build();
  const auto published = service.publish("demo", "1", build);
  playvane::testing::Fault corrupt;
  corrupt.path_prefix = "/cdn/chunks/";
  corrupt.times = -1;
  corrupt.corrupt = true;
  service.add_fault(corrupt);
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");

  auto error = run_job(engine, "demo", JobKind::Install);
  ASSERT_TRUE(error) << "a damaged chunk was taken";
  EXPECT_TRUE(error->starts_with("chunk ") || error->starts_with("hash mismatch: expected ")) << *error;
  EXPECT_FALSE(service.requests_to("/cdn/chunks/").empty());
  EXPECT_EQ(chunk_files(dirs("demo")), std::set<std::string>{});
  EXPECT_EQ(installed_files("demo"), (std::map<std::string, std::string>{}));
  EXPECT_FALSE(game(*engine, "demo")->installed_version);
  EXPECT_FALSE(std::filesystem::exists(dirs("demo").state_dir / "manifest.json"));

  // The damage was in transit: once the chunks arrive whole, the same install goes through.
  service.clear_faults();
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  EXPECT_EQ(installed_files("demo"), as_map(build));
}

}  // namespace
}  // namespace playvane::engine
