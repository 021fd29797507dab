// The launcher's own library (`library` in its data folder) from a fresh start, through the real
// dispatcher over the fake service: it is there before anything is installed, and an install
// naming it goes there. A library the player chose is only ever read: whose folder is missing stays
// unavailable and is never made; so is the launcher's own where the player put a link.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "command_fixture.h"
#include "jobs_fixture.h"
#include "playvane/engine/remembered_games.h"
#include "playvane/testing/fake_service.h"

namespace playvane::app::test {
namespace {

namespace fs = std::filesystem;
using engine::test::ScopedEnv;
using playvane::testing::read_bytes;
using playvane::testing::write_bytes;

class OwnLibraryTest : public CommandTest {
 protected:
  OwnLibraryTest() : api("PLAYVANE_API", service.url().c_str()) {}

  fs::path own() const { return data_dir() / "library"; }

  // The snapshot's library row of `path`, as the page gets it; null when it is not listed.
  nlohmann::json library_row(const fs::path& path) {
    const Answer snapshot = call("get_snapshot");
    if (!snapshot) return nullptr;
    const nlohmann::json parsed = nlohmann::json::parse(snapshot.value());
    for (const auto& row : parsed.at("libraries")) {
      if (row.at("path") == path.string()) return row;
    }
    return nullptr;
  }

  std::string message(engine::Engine& engine) {
    return engine.read_state([](const engine::EngineState& s) { return s.message ? s.message->text : std::string(); });
  }

  // Where `slug` is installed once its job has ended, as "<library> at <version>"; waited for as
  // long as the jobs move (job_progress.h).
  std::string installed_where(engine::Engine& engine, const std::string& slug) {
    std::string where = "(never installed)";
    engine::test::wait_while_jobs_move(engine, [&] {
      where = engine.read_state([&](const engine::EngineState& s) {
        const auto* g = engine::find_game(s, slug);
        if (g == nullptr || g->job || !g->installed || !g->installed_version) return std::string("(never installed)");
        return g->installed->path.string() + " at " + *g->installed_version;
      });
      return where != "(never installed)";
    }, std::chrono::seconds(60));
    return where;
  }

  playvane::testing::FakeService service;
  ScopedEnv api;
};

// Old: available false, free_bytes null ("Not found. Is its drive connected?" on the page).
TEST_F(OwnLibraryTest, IsThereFromTheFirstStart) {
  start();
  const nlohmann::json row = library_row(own());
  ASSERT_FALSE(row.is_null()) << "not listed";
  EXPECT_EQ(row.at("available"), true) << row;
  EXPECT_EQ(row.at("default"), true) << row;
  EXPECT_EQ(row.at("games"), 0) << row;
  EXPECT_TRUE(row.at("free_bytes").is_number_unsigned()) << row;
  EXPECT_EQ(nlohmann::json::parse(read_bytes(own() / "library.json")).at("id").get<std::string>().size(), 16u);
}

// The player adds a second library before installing anything, then installs into the launcher's
// own: fresh from the start, and once more with its folder deleted since (the install then makes
// it again, as an install into the default library does).
// Old: "The library at …/library isn't there. Is its drive connected?".
class OwnLibraryInstallTest : public OwnLibraryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OwnLibraryInstallTest, AnInstallNamingItGoesThereWhole) {
  const bool deleted_since_start = GetParam();
  playvane::testing::PublishOptions options;
  options.launch = "run.sh";
  service.publish("demo", "1", {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data/a.bin", "alpha", false}}, options);
  auto engine = start();
  ASSERT_EQ(outcome(call("refresh")), "ok:null");
  const fs::path second = tmp.path() / "second";
  ASSERT_EQ(outcome(call("add_library", nlohmann::json{{"path", second.string()}}.dump())), "ok:null");
  if (deleted_since_start) fs::remove_all(own());

  ASSERT_EQ(outcome(call("install", nlohmann::json{{"slug", "demo"}, {"library", own().string()}}.dump())), "ok:null");
  EXPECT_EQ(installed_where(*engine, "demo"), own().string() + " at 1");
  EXPECT_EQ(read_bytes(own() / "games/demo/run.sh"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(read_bytes(own() / "games/demo/data/a.bin"), "alpha");
  EXPECT_FALSE(fs::exists(second / "games" / "demo"));
  EXPECT_EQ(library_row(own()).value("games", 0), 1);
}

INSTANTIATE_TEST_SUITE_P(Folder, OwnLibraryInstallTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? std::string("DeletedSinceTheStart") : std::string("FromTheStart");
});

// A library the player chose keeps its rule: whose folder is missing (a drive that is away) shows
// as not found, first in the list or not, and neither the start nor an install makes it.
class MissingChosenLibraryTest : public OwnLibraryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MissingChosenLibraryTest, IsNeverMade) {
  const bool away_first = GetParam();
  const fs::path away = tmp.path() / "usb" / "Games";
  const nlohmann::json listed = away_first ? nlohmann::json{away.string(), own().string()}
                                           : nlohmann::json{own().string(), away.string()};
  write_bytes(data_dir() / "settings.json", nlohmann::json{{"libraries", listed}}.dump());
  start();
  const nlohmann::json row = library_row(away);
  EXPECT_EQ(row.value("available", true), false) << row;
  EXPECT_EQ(library_row(own()).value("available", false), true);
  EXPECT_EQ(outcome(call("install", nlohmann::json{{"slug", "demo"}, {"library", away.string()}}.dump())),
            "err:The library at " + away.string() + " isn't there. Is its drive connected?");
  EXPECT_FALSE(fs::exists(tmp.path() / "usb"));
}

INSTANTIATE_TEST_SUITE_P(Order, MissingChosenLibraryTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? std::string("ListedFirst") : std::string("ListedSecond");
});

// The launcher's own library that cannot be made, or whose library.json cannot be used, shows as
// unavailable, with the reason in the message; nothing there is replaced, and an install naming it
// answers the same reason.
struct Unusable {
  const char* name;
  const char* in_its_place;  // a plain file at the library's path, when not null
  const char* library_json;  // else library.json there
  const char* cause;
};

class UnusableOwnLibraryTest : public OwnLibraryTest, public ::testing::WithParamInterface<Unusable> {};

TEST_P(UnusableOwnLibraryTest, IsUnavailableAndSaysWhy) {
  const Unusable& c = GetParam();
  const fs::path kept = c.in_its_place ? own() : own() / "library.json";
  write_bytes(kept, c.in_its_place ? c.in_its_place : c.library_json);
  auto engine = start();
  EXPECT_EQ(library_row(own()).value("available", true), false);
  const std::string told = message(*engine);
  const std::string reason = "Couldn't use the library at " + own().string() + ": " + c.cause;
  EXPECT_EQ(told.rfind(reason, 0), 0u) << told;
  EXPECT_EQ(read_bytes(kept), c.in_its_place ? c.in_its_place : c.library_json);
  const std::string install = outcome(call("install", nlohmann::json{{"slug", "demo"}, {"library", own().string()}}.dump()));
  EXPECT_EQ(install.rfind("err:" + reason, 0), 0u) << install;
}

INSTANTIATE_TEST_SUITE_P(Cases, UnusableOwnLibraryTest,
                         ::testing::Values(Unusable{"PlainFileInItsPlace", "not a folder", nullptr, "io: "},
                                           Unusable{"BrokenLibraryJson", nullptr, "{broken", "json: "},
                                           Unusable{"NewerLibraryJson", nullptr, R"({"format":2,"id":"x"})",
                                                    "integrity check failed: "}),
                         [](const ::testing::TestParamInfo<Unusable>& info) { return std::string(info.param.name); });

// A link at the launcher's own `library` is the player's arrangement: to the empty mount folder of
// a drive that is away (an fstab entry with nofail), or to one whose mount folder went with it.
// Neither the start nor an install writes anything through it, and it shows as not found ("Not
// found. Is its drive connected?" on the page), with no message.
class LinkedOwnLibraryTest : public OwnLibraryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LinkedOwnLibraryTest, NothingIsWrittenThroughIt) {
  const bool target_there = GetParam();
  const fs::path mount_folder = tmp.path() / "media" / "games";
  if (target_there) fs::create_directories(mount_folder);
  fs::create_directories(data_dir());
  fs::create_directory_symlink(mount_folder, own());
  auto engine = start();
  const nlohmann::json row = library_row(own());
  EXPECT_EQ(row.value("available", true), false) << row;
  EXPECT_EQ(message(*engine), "");
  EXPECT_EQ(outcome(call("install", nlohmann::json{{"slug", "demo"}, {"library", own().string()}}.dump())),
            "err:The library at " + own().string() + " isn't there. Is its drive connected?");
  if (target_there) {
    EXPECT_TRUE(fs::is_empty(mount_folder)) << "written through the link";
  } else {
    EXPECT_FALSE(fs::exists(mount_folder)) << "made through the link";
  }
  EXPECT_TRUE(fs::is_symlink(own()));
}

INSTANTIATE_TEST_SUITE_P(Target, LinkedOwnLibraryTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? std::string("AnEmptyFolder") : std::string("Missing");
});

// A launcher's library that held games when last read, and whose library.json is gone at the next
// start (a drive mounted there that is away), is not made afresh: its games stay remembered there.
TEST_F(OwnLibraryTest, OneRememberedWithGamesIsNotMadeAfresh) {
  fs::create_directories(own());
  engine::RememberedGames(data_dir() / "remembered-games.json")
      .remember(own().string(), {"0123456789abcdef", {{"demo", "Demo", "1", "stable", 10, (own() / "games/demo").string()}}});
  start();
  EXPECT_FALSE(fs::exists(own() / "library.json"));
}

}  // namespace
}  // namespace playvane::app::test
