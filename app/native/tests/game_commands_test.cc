// Commands against a real engine over the fake game service: installing and playing a real game
// (its own process group, running.json, SIGTERM then SIGKILL reaching a child it spawned), the
// refusals of the job, library, uninstall and account commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "command_fixture.h"
#include "jobs_fixture.h"
#include "playvane/testing/bind_mount.h"
#include "playvane/testing/dead_port.h"
#include "playvane/testing/fake_service.h"

namespace playvane::app::test {
namespace {

namespace fs = std::filesystem;
using engine::test::ScopedEnv;

using engine::test::wait_until;
using playvane::testing::read_bytes;

// One reply in place of the real one, for the next matching request.
playvane::testing::Fault reply_fault(std::string method, std::string path, int status, std::string body) {
  playvane::testing::Fault fault;
  fault.method = std::move(method);
  fault.path_prefix = std::move(path);
  fault.status = status;
  fault.body = std::move(body);
  return fault;
}

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The game: records its working folder and group, starts a child that ignores SIGTERM, waits. The
// child names itself once SIGTERM is ignored, so that a close after that cannot end it.
constexpr const char* kGameScript =
    "#!/bin/sh\n"
    "pwd > started.txt\n"
    "ps -o pgid= -p $$ | tr -d ' ' > group.txt\n"
    "sh -c 'trap \"\" TERM; echo $$ > child.txt; while true; do sleep 1; done' &\n"
    "wait\n";

class GameCommandsTest : public CommandTest {
 protected:
  GameCommandsTest() : api("PLAYVANE_API", service.url().c_str()) {}

  // Refreshes, installs the game "demo" into the default library and waits for the job's end.
  bool install_demo() {
    if (outcome(call("refresh")) != "ok:null") return false;
    if (outcome(call("install", R"({"slug":"demo"})")) != "ok:null") return false;
    return wait_until([&] {
      return state.get()->read_state([](const engine::EngineState& s) {
        const auto* g = engine::find_game(s, "demo");
        return g && g->installed_version && !g->job;
      });
    });
  }

  playvane::testing::FakeService service;
  ScopedEnv api;
};

TEST_F(GameCommandsTest, PlayStartsTheGameInItsOwnGroupAndTheCloseCommandsEndIt) {
  playvane::testing::PublishOptions options;
  options.launch = "bin/run.sh";
  service.publish("demo", "1", {{"bin/run.sh", kGameScript, true}, {"data.txt", "data", false}}, options);
  auto engine = start();
  ASSERT_TRUE(install_demo());
  const fs::path install_dir = data_dir() / "library" / "games" / "demo";
  const fs::path running_json = data_dir() / "library" / "state" / "demo" / "running.json";

  EXPECT_EQ(outcome(call("close_game", R"({"slug":"demo"})")), "err:The game isn't running.");
  ASSERT_EQ(outcome(call("play", R"({"slug":"demo"})")), "ok:null");
  EXPECT_EQ(outcome(call("play", R"({"slug":"demo"})")), "err:Already running.");
  ASSERT_TRUE(wait_until([&] { return !read_bytes(install_dir / "child.txt").empty(); }));
  // The working folder is the install folder, not bin; the game leads a group of its own.
  EXPECT_EQ(read_bytes(install_dir / "started.txt"), fs::canonical(install_dir).string() + "\n");
  EXPECT_NE(std::stoi(read_bytes(install_dir / "group.txt")), ::getpgrp());
  EXPECT_TRUE(fs::exists(running_json));
  const pid_t child = std::stoi(read_bytes(install_dir / "child.txt"));
  EXPECT_TRUE(process_alive(child));

  // SIGTERM ends the game but not the child that ignores it: still running, closing.
  ASSERT_EQ(outcome(call("close_game", R"({"slug":"demo"})")), "ok:null");
  EXPECT_TRUE(engine->read_state([](const engine::EngineState& s) { return engine::find_game(s, "demo")->closing_since.has_value(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(process_alive(child));
  EXPECT_TRUE(engine->read_state([](const engine::EngineState& s) { return engine::find_game(s, "demo")->running != nullptr; }));

  // SIGKILL reaches the whole group.
  ASSERT_EQ(outcome(call("force_close_game", R"({"slug":"demo"})")), "ok:null");
  ASSERT_TRUE(wait_until([&] {
    return engine->read_state([](const engine::EngineState& s) { return engine::find_game(s, "demo")->running == nullptr; });
  }));
  EXPECT_TRUE(wait_until([&] { return !process_alive(child); }));
  // The record goes after the state says so: it is removed outside the state lock.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(running_json); }));
  EXPECT_EQ(outcome(call("force_close_game", R"({"slug":"demo"})")), "err:The game isn't running.");

  // Uninstall with the extra files the game wrote: listed, then kept or deleted.
  const auto extras = call("uninstall_extras", R"({"slug":"demo"})");
  EXPECT_EQ(outcome(extras), R"(ok:["child.txt","group.txt","started.txt"])");
  ASSERT_EQ(outcome(call("uninstall", R"({"slug":"demo","deleteExtras":false})")), "ok:null");
  EXPECT_TRUE(fs::exists(install_dir / "started.txt"));
  EXPECT_FALSE(fs::exists(install_dir / "bin"));
  EXPECT_EQ(outcome(call("play", R"({"slug":"demo"})")), "err:Not installed");
  EXPECT_EQ(outcome(call("uninstall", R"({"slug":"demo","deleteExtras":true})")), "err:Not installed");
  // After the uninstall, an update or repair has no library to work in.
  EXPECT_EQ(outcome(call("update", R"({"slug":"demo"})")), "err:Not installed");
  EXPECT_EQ(outcome(call("repair", R"({"slug":"demo"})")), "err:Not installed");
  EXPECT_FALSE(fs::exists(data_dir() / "library" / "state" / "demo"));
}

// While an uninstall deletes the game it holds the game as a job does: installs, updates, repairs,
// play, a branch switch and a second uninstall are refused, and nothing is left of the game after.
TEST_F(GameCommandsTest, AnUninstallHoldsTheGameUntilItsDeletionEnds) {
  playvane::testing::PublishOptions options;
  options.launch = "run.sh";
  service.publish("demo", "1", {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data.bin", "data", false}}, options);
  // The deletion is held once the uninstall has claimed the game.
  engine::test::HoldAt deletion(engine::EngineOptions::HoldPoint::UninstallDeletion);
  engine::EngineOptions launcher = quiet_options();
  launcher.hold_at = deletion.hook();
  auto engine = start(launcher);
  ASSERT_TRUE(install_demo());
  const fs::path library = data_dir() / "library";
  deletion.arm();

  auto answered = std::make_shared<std::promise<Answer>>();
  auto uninstalled = answered->get_future();
  ASSERT_TRUE(dispatcher().invoke_handler("uninstall", CommandArgs::from_json(R"({"slug":"demo","deleteExtras":true})"),
                                          [answered](Answer a) { answered->set_value(std::move(a)); }));
  ASSERT_TRUE(deletion.wait_reached());
  ASSERT_TRUE(wait_until([&] {
    return engine->read_state([](const engine::EngineState& s) { return engine::find_game(s, "demo")->claim == engine::GameClaim::Uninstall; });
  }));

  const struct {
    const char* name;
    const char* args;
    const char* expected;
  } cases[] = {
      {"install", R"({"slug":"demo"})", "err:Already working on this game."},
      {"update", R"({"slug":"demo"})", "err:Already working on this game."},
      {"repair", R"({"slug":"demo"})", "err:Already working on this game."},
      {"play", R"({"slug":"demo"})", "err:Already working on this game."},
      {"uninstall", R"({"slug":"demo","deleteExtras":false})", "err:Already working on this game."},
      {"set_channel", R"({"slug":"demo","channel":"stable"})", "err:Wait for the current download to finish."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(outcome(call(c.name, c.args)), c.expected);
  }

  deletion.release();
  ASSERT_EQ(uninstalled.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(outcome(uninstalled.get()), "ok:null");
  const auto g = engine->read_state([](const engine::EngineState& s) { return *engine::find_game(s, "demo"); });
  EXPECT_FALSE(g.job);
  EXPECT_FALSE(g.running);
  EXPECT_EQ(g.claim, engine::GameClaim::None);
  EXPECT_FALSE(g.installed);
  EXPECT_FALSE(g.installed_version);
  for (const char* folder : {"games", "state", "downloading"}) {
    EXPECT_FALSE(fs::exists(library / folder / "demo")) << folder;
  }
}

// The game's folder a link to a folder of the player's: the listing offers nothing and says why,
// the uninstall removes the link alone and says so, and the game is uninstalled.
TEST_F(GameCommandsTest, ALinkedGameFolderListsNothingAndLosesOnlyTheLink) {
  service.publish("demo", "1", {{"bin/run.sh", "#!/bin/sh\n", true}, {"Data.pak", "data", false}});
  auto engine = start();
  ASSERT_TRUE(install_demo());
  const fs::path library = data_dir() / "library";
  const fs::path link = library / "games" / "demo";
  const fs::path target = data_dir() / "elsewhere" / "demo";
  playvane::testing::write_bytes(link / "saves" / "slot1.sav", "save");
  fs::create_directories(target.parent_path());
  fs::rename(link, target);
  fs::create_directory_symlink(target, link);

  EXPECT_EQ(outcome(call("uninstall_extras", R"({"slug":"demo"})")),
            R"(ok:{"files":[],"reason":"The game's folder is a link to )" + target.string() +
                R"(, so only the link is removed and the files there are kept.","link_target":")" + target.string() +
                R"("})");
  EXPECT_EQ(outcome(call("uninstall", R"({"slug":"demo","deleteExtras":true})")),
            "err:Uninstalled. The game's folder was a link, so only the link was removed; its target " +
                target.string() + " was kept.");
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(read_bytes(target / "Data.pak"), "data");
  EXPECT_EQ(read_bytes(target / "bin" / "run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(read_bytes(target / "saves" / "slot1.sav"), "save");
  EXPECT_EQ(outcome(call("uninstall_extras", R"({"slug":"demo"})")), "err:Not installed");
}

// A folder of the player's mounted in the game's folder: neither listing offers what is on it,
// with the record whole or torn, and the uninstall keeps it and names it. Mounting needs the
// namespace of testing/in_own_mount_namespace.sh (ctest runs this there); elsewhere it skips.
TEST_F(GameCommandsTest, AMountInTheGameFolderIsNeitherListedNorDeleted) {
  service.publish("demo", "1", {{"bin/run.sh", "#!/bin/sh\n", true}, {"Data.pak", "data", false}});
  auto engine = start();
  ASSERT_TRUE(install_demo());
  const fs::path library = data_dir() / "library";
  const fs::path manifest = library / "state" / "demo" / "manifest.json";
  const fs::path saves = library / "games" / "demo" / "saves";
  const fs::path players = data_dir() / "players-saves";
  playvane::testing::write_bytes(players / "slot1.sav", "save");
  playvane::testing::write_bytes(players / "deep" / "slot2.sav", "more");
  playvane::testing::write_bytes(library / "games" / "demo" / "notes.txt", "notes");
  fs::create_directories(saves);
  playvane::testing::BindMount mount(players, saves);
  if (!mount.mounted()) GTEST_SKIP() << mount.error();

  EXPECT_EQ(outcome(call("uninstall_extras", R"({"slug":"demo"})")), R"(ok:["notes.txt"])");
  playvane::testing::write_bytes(manifest, "{");
  EXPECT_EQ(outcome(call("uninstall_extras", R"({"slug":"demo"})")),
            R"(ok:{"files":["Data.pak","bin/run.sh","notes.txt"],)"
            R"("reason":"The record of this game's files is damaged, so every file in its folder is listed."})");
  EXPECT_EQ(outcome(call("uninstall", R"({"slug":"demo","deleteExtras":true})")),
            "err:Uninstalled. " + saves.string() + " was kept: another drive or folder is mounted there.");
  EXPECT_EQ(read_bytes(players / "slot1.sav"), "save");
  EXPECT_EQ(read_bytes(players / "deep" / "slot2.sav"), "more");
  EXPECT_TRUE(fs::is_directory(saves));
  EXPECT_FALSE(fs::exists(library / "games" / "demo" / "notes.txt"));
  EXPECT_EQ(outcome(call("uninstall_extras", R"({"slug":"demo"})")), "err:Not installed");
}

// A torn manifest.json leaves nothing to tell the game's files from the player's: the listing
// holds every file of the folder and says why, so the page can offer the one uninstall that works.
TEST_F(GameCommandsTest, ADamagedRecordListsTheWholeFolderAndUninstallsWithItsFiles) {
  service.publish("demo", "1", {{"bin/run.sh", "#!/bin/sh\n", true}, {"Data.pak", "data", false}, {"a.txt", "a", false}});
  auto engine = start();
  ASSERT_TRUE(install_demo());
  const fs::path library = data_dir() / "library";
  const fs::path manifest = library / "state" / "demo" / "manifest.json";
  playvane::testing::write_bytes(library / "games" / "demo" / "saves" / "slot1.sav", "save");
  EXPECT_EQ(outcome(call("uninstall_extras", R"({"slug":"demo"})")), R"(ok:["saves/slot1.sav"])");

  const std::string whole = read_bytes(manifest);
  const std::string damaged_listing =
      R"(ok:{"files":["Data.pak","a.txt","bin/run.sh","saves/slot1.sav"],)"
      R"("reason":"The record of this game's files is damaged, so every file in its folder is listed."})";
  const struct {
    const char* name;
    std::string text;
  } torn[] = {
      {"cut short", whole.substr(0, whole.size() / 2)},
      {"empty", ""},
      {"JSON of another shape", "[]"},
  };
  for (const auto& t : torn) {
    SCOPED_TRACE(t.name);
    playvane::testing::write_bytes(manifest, t.text);
    EXPECT_EQ(outcome(call("uninstall_extras", R"({"slug":"demo"})")), damaged_listing);
  }

  // A record that cannot be read may be whole: its error is the answer, and nothing is listed.
  if (::geteuid() != 0) {
    fs::permissions(manifest, fs::perms::none);
    const auto unreadable = outcome(call("uninstall_extras", R"({"slug":"demo"})"));
    EXPECT_TRUE(unreadable.starts_with("err:io: ")) << unreadable;
    EXPECT_NE(unreadable.find("manifest.json"), std::string::npos) << unreadable;
    fs::permissions(manifest, fs::perms::owner_read | fs::perms::owner_write);
  }

  // Keeping the files cannot be done with a torn record; deleting them with the game can.
  playvane::testing::write_bytes(manifest, whole.substr(0, whole.size() / 2));
  EXPECT_TRUE(outcome(call("uninstall", R"({"slug":"demo","deleteExtras":false})")).starts_with("err:The record of this game's files is damaged"));
  EXPECT_TRUE(fs::exists(library / "games" / "demo" / "saves" / "slot1.sav"));
  EXPECT_EQ(outcome(call("uninstall", R"({"slug":"demo","deleteExtras":true})")), "ok:null");
  EXPECT_EQ(outcome(call("uninstall_extras", R"({"slug":"demo"})")), "err:Not installed");
  for (const char* folder : {"games", "state", "downloading"}) {
    EXPECT_FALSE(fs::exists(library / folder / "demo")) << folder;
  }
}

TEST_F(GameCommandsTest, PlayRefusesALaunchPathThatLeavesTheInstallFolder) {
  playvane::testing::PublishOptions options;
  options.launch = "run.sh";
  service.publish("demo", "1", {{"run.sh", "#!/bin/sh\nexit 0\n", true}}, options);
  auto engine = start();
  ASSERT_TRUE(install_demo());
  // A launch path from a changed manifest.json that climbs out of the game folder.
  engine->update_state([](engine::EngineState& s) { engine::find_game(s, "demo")->launch = "../../outside.sh"; });
  const auto answer = outcome(call("play", R"({"slug":"demo"})"));
  EXPECT_TRUE(answer.starts_with("err:Couldn't start ")) << answer;
  EXPECT_TRUE(engine->read_state([](const engine::EngineState& s) { return engine::find_game(s, "demo")->running == nullptr; }));
}

TEST_F(GameCommandsTest, JobAndLibraryRefusals) {
  service.publish("demo", "1", {{"a.txt", "a", false}});
  start();
  ASSERT_EQ(outcome(call("refresh")), "ok:null");
  const fs::path second = tmp.path() / "second";
  const struct {
    const char* name;
    std::string args;
    std::string expected;
  } cases[] = {
      {"update", R"({"slug":"nope"})", "err:Unknown game"},
      {"repair", R"({"slug":"nope"})", "err:Unknown game"},
      {"set_channel", R"({"slug":"nope","channel":"stable"})", "err:Unknown game"},
      {"set_channel", R"({"slug":"demo","channel":"beta"})", "err:No beta branch for this game"},
      {"cancel", R"({"slug":"nope"})", "ok:null"},
      {"open_folder", R"({"slug":"demo"})", "err:Not installed"},
      {"uninstall", R"({"slug":"demo","deleteExtras":false})", "err:Not installed"},
      {"update", R"({"slug":"demo"})", "err:Not installed"},
      {"repair", R"({"slug":"demo"})", "err:Not installed"},
      {"uninstall_extras", R"({"slug":"nope"})", "err:Not installed"},
      {"install", R"({"slug":"demo","library":"/not/listed"})", "err:/not/listed isn't one of your libraries."},
      {"set_default_library", R"({"path":"/not/listed"})", "err:That isn't one of your libraries."},
      {"remove_library", R"({"path":"/not/listed"})", "err:You need at least one library."},
      {"add_library", R"({"path":"  )" + second.string() + R"(  "})", "ok:null"},
      {"install", R"({"slug":"demo","library":")" + second.string() + R"(/"})",
       "err:" + second.string() + "/ isn't one of your libraries."},
      {"set_default_library", R"({"path":")" + second.string() + R"("})", "ok:null"},
      {"open_url", R"({"url":"file:///etc/passwd"})", "err:Only web addresses (http or https) can be opened."},
      {"open_url", R"({"url":"/usr/share/applications/x.desktop"})",
       "err:Only web addresses (http or https) can be opened."},
      {"open_url", "{\"url\":\"javascript:alert(1)\"}", "err:Only web addresses (http or https) can be opened."},
      {"open_url", R"({"url":"https://example.com/device?user_code=AB-CD"})", "ok:null"},
      {"join_channel", R"({"slug":"demo","channel":"stable"})", "err:Sign in first."},
      {"sign_out", "{}", "ok:null"},
      {"studio_request", R"({"method":"GET","path":"/api"})", "err:Not an API path."},
      {"studio_request", R"({"method":"GET","path":"/api/v1..2"})", "err:Not an API path."},
      {"studio_request", R"({"method":"","path":"/api/me"})", "err:invalid HTTP method"},
      {"studio_request", R"({"method":"GE T","path":"/api/me"})", "err:invalid HTTP method"},
      {"publish_build", R"({"game":"demo","dir":"/x","version":"2","channel":"stable"})", "err:Sign in first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    EXPECT_EQ(outcome(call(c.name, c.args)), c.expected);
  }
  EXPECT_EQ(app->opened(), std::vector<std::string>{"https://example.com/device?user_code=AB-CD"});
  EXPECT_TRUE(fs::exists(second / "library.json"));
  // The refused update and repair wrote nothing into the library that was the default then.
  EXPECT_FALSE(fs::exists(data_dir() / "library" / "games" / "demo"));
  EXPECT_FALSE(fs::exists(data_dir() / "library" / "state" / "demo"));
  const auto libraries = state.get()->read_state([](const engine::EngineState& s) { return s.settings.libraries; });
  ASSERT_EQ(libraries.size(), 2u);
  EXPECT_EQ(libraries[0], second.string());
}

TEST_F(GameCommandsTest, StudioRequestResolvesA409ByExposingAndRetrying) {
  // A signed-in session; the studio paths answer from a fault table on the fake service.
  auto engine = start();
  const std::string token = service.add_account("dev@example.com", "Dev");
  {
    std::lock_guard lock(engine->session_lock);
    engine->session = engine::Session{service.url(), token, "dev@example.com", "Dev"};
  }
  service.add_fault(reply_fault("PUT", "/api/studio/games/g", 409, R"({"error":"not public yet","expose":[{"game":"g","version":"1.0"}]})"));
  service.add_fault(reply_fault("POST", "/api/games/g/versions/1.0/expose", 200, R"({"remaining":3})"));
  service.add_fault(reply_fault("POST", "/api/games/g/versions/1.0/expose", 200, R"({"remaining":0})"));
  service.add_fault(reply_fault("PUT", "/api/studio/games/g", 200, R"({"ok":true})"));
  EXPECT_EQ(outcome(call("studio_request",
                         R"({"method":"PUT","path":"/api/studio/games/g","body":{"visibility":"public"},"expose":true})")),
            R"(ok:{"ok":true})");
  EXPECT_EQ(service.requests_to("/api/games/g/versions/1.0/expose").size(), 2u);
  const auto message = engine->read_state([](const engine::EngineState& s) { return s.message; });
  ASSERT_TRUE(message);
  EXPECT_EQ(message->text, "Copying g 1.0 to the public CDN\u2026");

  // Without expose the 409 is an ordinary error.
  service.add_fault(reply_fault("PUT", "/api/studio/games/g", 409, R"({"error":"not public yet"})"));
  EXPECT_EQ(outcome(call("studio_request", R"({"method":"PUT","path":"/api/studio/games/g","expose":true})")),
            "err:not public yet (409 Conflict)");
}

}  // namespace
}  // namespace playvane::app::test
