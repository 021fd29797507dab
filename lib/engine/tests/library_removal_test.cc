#include "playvane/engine/library_removal.h"

#include <filesystem>
#include <ostream>

#include "jobs_fixture.h"
#include "playvane/client/atomic_write.h"
#include "playvane/engine/library_file.h"

namespace playvane::engine {
namespace {

namespace fs = std::filesystem;
using playvane::testing::FileSpec;
using playvane::testing::random_bytes;

constexpr const char* kJobInTheWay = "Wait for the install into that library to finish, or cancel it.";
constexpr const char* kGamesInTheWay = "Uninstall the games in that library first.";

struct RemovalCase {
  const char* name;
  JobKind kind;
  bool cancel;           // the job is cancelled where it is held, else it runs to its end
  const char* after_job;  // the refusal once the job ended; none: the library leaves the list

  friend void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }
};

class LibraryRemovalTest : public test::JobsTest, public ::testing::WithParamInterface<RemovalCase> {
 protected:
  fs::path second() const { return tmp.path() / "second"; }
  fs::path third() const { return tmp.path() / "third"; }

  // The second library's folder and marker, as add_library makes them.
  static LibraryRef make_library(const fs::path& root, std::string id) {
    fs::create_directories(root);
    EXPECT_TRUE(client::write_atomic(root / "library.json", library_file_json(LibraryFile{1, id})));
    return LibraryRef{root, std::move(id)};
  }

  static std::vector<std::string> listed(const Engine& engine) {
    return engine.read_state([](const EngineState& s) { return s.settings.libraries; });
  }
  std::vector<std::string> stored() const {
    auto parsed = parse_settings(playvane::testing::read_bytes(data_dir() / "settings.json"));
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message);
    return parsed ? parsed->libraries : std::vector<std::string>{};
  }
};

// A library stays on the list while a job writes a game into it: a job that went on into a library
// no longer listed would leave a game on the page in a library the list lacks, and after a restart
// a game shown as not installed whose files sit in the forgotten folder. The job is held right
// after it took its library from the table, before it wrote anything there, where a removal once
// went through because the game was not installed yet.
TEST_P(LibraryRemovalTest, ALibraryStaysListedWhileAJobWritesIntoIt) {
  const RemovalCase& c = GetParam();
  service.publish("demo", "1", {{"a.bin", random_bytes(20000, 1)}, {"b.bin", random_bytes(9000, 2)}});
  test::HoldAt held(EngineOptions::HoldPoint::JobStart);
  EngineOptions options = quiet_options();
  options.hold_at = held.hook();
  auto engine = start_engine(options, {second().string(), third().string()});
  const LibraryRef target = make_library(second(), "5ec0d11b5ec0d11b");
  make_library(third(), "7417d11b7417d11b");
  add_catalogue_game(*engine, "demo");
  engine->update_state([&](EngineState& s) { find_game(s, "demo")->install_target = target; });
  if (c.kind != JobKind::Install) {
    ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  }
  const std::vector<std::string> all = {library().string(), second().string(), third().string()};
  ASSERT_EQ(listed(*engine), all);

  held.arm();
  ASSERT_TRUE(begin_job(engine, "demo", c.kind));
  ASSERT_TRUE(held.wait_reached());

  // Also under another spelling of the same folder.
  for (const std::string& spelling : {second().string(), second().string() + "/"}) {
    auto refused = remove_library(*engine, spelling);
    ASSERT_FALSE(refused) << spelling;
    EXPECT_EQ(refused.error(), kJobInTheWay);
  }
  EXPECT_EQ(listed(*engine), all);
  EXPECT_EQ(stored(), all);

  // The other libraries are not held up by the job.
  ASSERT_TRUE(remove_library(*engine, library().string()));
  const std::vector<std::string> rest = {second().string(), third().string()};
  EXPECT_EQ(listed(*engine), rest);
  EXPECT_EQ(stored(), rest);

  if (c.cancel) {
    engine->update_state([](EngineState& s) { find_game(s, "demo")->job->cancel.cancel(); });
  }
  held.release();
  ASSERT_TRUE(wait_idle(*engine, "demo"));
  const auto g = game(*engine, "demo");
  EXPECT_FALSE(g->error) << *g->error;

  auto removed = remove_library(*engine, second().string());
  if (c.after_job) {
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), c.after_job);
    EXPECT_EQ(stored(), rest);
  } else {
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(g->installed);
    EXPECT_EQ(listed(*engine), std::vector<std::string>{third().string()});
    EXPECT_EQ(stored(), std::vector<std::string>{third().string()});
  }
}

INSTANTIATE_TEST_SUITE_P(
    JobKinds, LibraryRemovalTest,
    ::testing::Values(RemovalCase{"AnInstallThenCancelled", JobKind::Install, true, nullptr},
                      RemovalCase{"AnUpdate", JobKind::Update, false, kGamesInTheWay},
                      RemovalCase{"ARepair", JobKind::Repair, false, kGamesInTheWay}),
    [](const auto& info) { return std::string(info.param.name); });

// An install that has not chosen its library yet takes the default one as it starts: the default
// library stays listed for it.
TEST_F(LibraryRemovalTest, AnInstallWithoutAChosenLibraryKeepsTheDefault) {
  service.publish("demo", "1", {{"a.bin", random_bytes(5000, 3)}});
  test::HoldAt held(EngineOptions::HoldPoint::JobStart);
  EngineOptions options = quiet_options();
  options.hold_at = held.hook();
  auto engine = start_engine(options, {second().string()});
  make_library(second(), "5ec0d11b5ec0d11b");
  add_catalogue_game(*engine, "demo");
  held.arm();
  ASSERT_TRUE(begin_job(engine, "demo", JobKind::Install));
  ASSERT_TRUE(held.wait_reached());

  auto refused = remove_library(*engine, library().string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kJobInTheWay);
  held.release();
  ASSERT_TRUE(wait_idle(*engine, "demo"));
  EXPECT_EQ(game(*engine, "demo")->installed->path, library());
}

}  // namespace
}  // namespace playvane::engine
