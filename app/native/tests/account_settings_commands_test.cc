// The success paths of the account, settings, refresh and launcher-update commands, through the
// dispatcher against a real engine and the fake game service: a device sign-in approved by the
// service or cancelled while pending, joining a private branch, saving settings, a refresh, and an
// update check without a feed or with an unreachable one.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "command_fixture.h"
#include "jobs_fixture.h"
#include "playvane/engine/launcher_update.h"
#include "playvane/testing/dead_port.h"
#include "playvane/testing/fake_service.h"
#include "playvane/testing/temp_dir.h"

namespace playvane::app::test {
namespace {

namespace fs = std::filesystem;
using engine::test::ScopedEnv;
using engine::test::wait_until;
using nlohmann::json;
using playvane::testing::read_bytes;

class AccountSettingsCommandsTest : public CommandTest {
 protected:
  AccountSettingsCommandsTest() : api("PLAYVANE_API", service.url().c_str()) {}

  // Device sign-ins poll every 50 ms instead of every second.
  std::shared_ptr<engine::Engine> start_fast() {
    auto options = quiet_options();
    options.sign_in_time_scale = 0.05;
    return start(std::move(options));
  }

  json snapshot() {
    const auto answer = call("get_snapshot");
    EXPECT_TRUE(answer) << answer.error();
    return answer ? json::parse(answer.value()) : json();
  }

  // The snapshot once `pred` holds for it, or null when the deadline passes first.
  json snapshot_when(const std::function<bool(const json&)>& pred) {
    json last;
    if (!wait_until([&] { return pred(last = snapshot()); })) return json();
    return last;
  }

  static const json* game(const json& snap, const std::string& slug) {
    for (const auto& g : snap["games"])
      if (g["slug"] == slug) return &g;
    return nullptr;
  }

  // The game's selected branch and what the snapshot says of branch `name`; null when missing.
  static json branch_view(const json& snap, const std::string& slug, const std::string& name) {
    const json* g = game(snap, slug);
    if (!g) return json();
    for (const auto& c : (*g)["channels"]) {
      if (c["name"] != name) continue;
      return {{"selected", (*g)["channel"]}, {"access", c["access"]}, {"can_join", c["can_join"]}, {"playable", c["playable"]}};
    }
    return json();
  }

  void sign_in_directly(engine::Engine& engine, const std::string& token, const std::string& email) {
    {
      std::lock_guard lock(engine.session_lock);
      engine.session = engine::Session{service.url(), token, email, "Dev"};
    }
    engine.update_state([&](engine::EngineState& s) { s.account = engine::Account{email, "Dev"}; });
  }

  std::size_t token_polls() { return service.requests_to("/api/auth/device/token").size(); }

  playvane::testing::FakeService service;
  ScopedEnv api;
};

TEST_F(AccountSettingsCommandsTest, SignInApprovedByTheServiceShowsTheAccount) {
  auto engine = start_fast();
  ASSERT_EQ(outcome(call("sign_in")), "ok:null");
  const json pending = snapshot_when([](const json& s) { return s["sign_in"].is_object(); });
  ASSERT_TRUE(pending.is_object());
  const std::string code = pending["sign_in"]["code"];
  const std::string url = pending["sign_in"]["url"];
  EXPECT_TRUE(url.starts_with(service.url() + "/device?user_code=")) << url;
  EXPECT_TRUE(pending["account"].is_null());
  ASSERT_TRUE(wait_until([&] { return app->opened().size() == 1; }));
  EXPECT_EQ(app->opened()[0], url);

  // Again while the code waits: the same page opens again and no second sign-in starts.
  ASSERT_EQ(outcome(call("sign_in")), "ok:null");
  EXPECT_EQ(app->opened(), (std::vector<std::string>{url, url}));
  EXPECT_EQ(service.requests_to("/api/auth/device/code").size(), 1u);

  ASSERT_TRUE(service.approve(code, service.default_token()));
  const json signed_in = snapshot_when([](const json& s) { return s["account"].is_object() && s["sign_in"].is_null(); });
  ASSERT_TRUE(signed_in.is_object());
  EXPECT_EQ(signed_in["account"]["email"], "player@example.com");
  ASSERT_TRUE(signed_in["message"].is_object());
  EXPECT_EQ(signed_in["message"]["text"], "Signed in as player@example.com.");
  EXPECT_TRUE(fs::exists(data_dir() / "session.json"));
}

TEST_F(AccountSettingsCommandsTest, CancelSignInWhilePendingEndsItWithoutAMessage) {
  auto engine = start_fast();
  ASSERT_EQ(outcome(call("sign_in")), "ok:null");
  const json pending = snapshot_when([](const json& s) { return s["sign_in"].is_object(); });
  ASSERT_TRUE(pending.is_object());
  ASSERT_TRUE(wait_until([&] { return token_polls() > 0; }));

  ASSERT_EQ(outcome(call("cancel_sign_in")), "ok:null");
  EXPECT_TRUE(snapshot()["sign_in"].is_null());
  // The task stops: no token poll for ten poll intervals in a row.
  EXPECT_TRUE(wait_until([&] {
    const auto before = token_polls();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return token_polls() == before;
  }));
  const json after = snapshot();
  EXPECT_TRUE(after["sign_in"].is_null());
  EXPECT_TRUE(after["account"].is_null());
  EXPECT_TRUE(after["message"].is_null()) << after["message"];

  // A new sign-in gets a new code.
  ASSERT_EQ(outcome(call("sign_in")), "ok:null");
  const json again = snapshot_when([](const json& s) { return s["sign_in"].is_object(); });
  ASSERT_TRUE(again.is_object());
  EXPECT_NE(again["sign_in"]["code"], pending["sign_in"]["code"]);
  EXPECT_EQ(outcome(call("cancel_sign_in")), "ok:null");
}

TEST_F(AccountSettingsCommandsTest, JoinChannelOpensAJoinableBranchAndSwitchesToIt) {
  service.publish("demo", "1", {{"a.txt", "a", false}});
  playvane::testing::PublishOptions beta;
  beta.channel = "beta";
  beta.private_channel = true;
  beta.joinable = true;
  service.publish("demo", "2", {{"a.txt", "b", false}}, beta);
  auto engine = start();
  const std::string token = service.add_account("dev@example.com", "Dev");
  sign_in_directly(*engine, token, "dev@example.com");

  ASSERT_EQ(outcome(call("refresh")), "ok:null");
  EXPECT_EQ(branch_view(snapshot(), "demo", "beta"),
            json({{"selected", "stable"}, {"access", "open"}, {"can_join", true}, {"playable", false}}));

  ASSERT_EQ(outcome(call("join_channel", R"({"slug":"demo","channel":"beta"})")), "ok:null");
  EXPECT_EQ(service.members("demo", "beta"), std::vector<std::string>{token});
  const auto joins = service.requests_to("/api/games/demo/channels/beta/join");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].header("authorization"), "Bearer " + token);
  // The forced refresh after the join made the branch the account's; the game switched to it.
  EXPECT_EQ(branch_view(snapshot(), "demo", "beta"),
            json({{"selected", "beta"}, {"access", "private"}, {"can_join", false}, {"playable", true}}));
}

TEST_F(AccountSettingsCommandsTest, SaveSettingsWritesTheNormalisedRecordAndTheSnapshotFollows) {
  start();
  const json libraries = snapshot()["settings"]["libraries"];
  ASSERT_EQ(libraries.size(), 1u);
  const std::string library = libraries[0];

  // Blanks and trailing slashes around the address, a page list that is ignored, an interval
  // above the range, a key the record does not know.
  const json args = {{"settings",
                      {{"api_url", "  " + service.url() + "///  "},
                       {"libraries", {"/elsewhere", " "}},
                       {"check_interval_secs", 500},
                       {"auto_download", false},
                       {"theme", "dark"}}}};
  ASSERT_EQ(outcome(call("save_settings", args.dump())), "ok:null");
  EXPECT_EQ(read_bytes(data_dir() / "settings.json"), "{\n"
                                                     "  \"api_url\": \"" + service.url() + "\",\n"
                                                     "  \"libraries\": [\n"
                                                     "    " + json(library).dump() + "\n"
                                                     "  ],\n"
                                                     "  \"check_interval_secs\": 120,\n"
                                                     "  \"auto_download\": false\n"
                                                     "}");
  EXPECT_EQ(snapshot()["settings"], json({{"api_url", service.url()},
                                          {"libraries", {library}},
                                          {"check_interval_secs", 120},
                                          {"auto_download", false}}));

  // Absent keys take the defaults (the address from PLAYVANE_API), not the values in use.
  ASSERT_EQ(outcome(call("save_settings", R"({"settings":{"check_interval_secs":5}})")), "ok:null");
  EXPECT_EQ(snapshot()["settings"], json({{"api_url", service.url()},
                                          {"libraries", {library}},
                                          {"check_interval_secs", 30},
                                          {"auto_download", true}}));
  EXPECT_EQ(json::parse(read_bytes(data_dir() / "settings.json")), snapshot()["settings"]);
  // No temporary of either save stays beside settings.json.
  std::set<std::string> settings_files;
  for (const auto& name : playvane::testing::names_in(data_dir())) {
    if (name.starts_with("settings.")) settings_files.insert(name);
  }
  EXPECT_EQ(settings_files, std::set<std::string>{"settings.json"});
}

TEST_F(AccountSettingsCommandsTest, SaveSettingsWithTheSameAddressKeepsTheSessionAndANewOneEndsIt) {
  auto engine = start();
  sign_in_directly(*engine, service.add_account("dev@example.com", "Dev"), "dev@example.com");

  ASSERT_EQ(outcome(call("save_settings", json({{"settings", {{"api_url", service.url() + "/"}}}}).dump())), "ok:null");
  json snap = snapshot();
  EXPECT_TRUE(snap["account"].is_object());
  EXPECT_TRUE(snap["message"].is_null());

  playvane::testing::DeadPort other;
  ASSERT_EQ(outcome(call("save_settings", json({{"settings", {{"api_url", other.url()}}}}).dump())), "ok:null");
  snap = snapshot();
  EXPECT_EQ(snap["settings"]["api_url"], other.url());
  EXPECT_TRUE(snap["account"].is_null());
  ASSERT_TRUE(snap["message"].is_object());
  EXPECT_EQ(snap["message"]["text"], "Signed out because the update server changed.");
  std::lock_guard lock(engine->session_lock);
  EXPECT_FALSE(engine->session.has_value());
}

TEST_F(AccountSettingsCommandsTest, RefreshAnswersOnlyAfterTheRefreshRan) {
  service.publish("demo", "1", {{"a.txt", "a", false}});
  // A slow catalogue: an answer given before the refresh ends would find no game yet.
  playvane::testing::Fault slow;
  slow.method = "GET";
  slow.path_prefix = "/api/games";
  slow.delay = std::chrono::milliseconds(400);
  service.add_fault(slow);
  start();
  const json before = snapshot();
  EXPECT_TRUE(before["last_checked_ms"].is_null());
  EXPECT_TRUE(before["games"].empty());

  ASSERT_EQ(outcome(call("refresh")), "ok:null");
  const json after = snapshot();
  EXPECT_TRUE(after["last_checked_ms"].is_number()) << after["last_checked_ms"];
  EXPECT_EQ(after["checking"], false);
  EXPECT_NE(game(after, "demo"), nullptr);
  EXPECT_TRUE(after["server_error"].is_null()) << after["server_error"];
}

TEST_F(AccountSettingsCommandsTest, CheckLauncherUpdateWithoutAFeedLeavesThePhaseDisabled) {
  ScopedEnv feed("PLAYVANE_LAUNCHER_UPDATE_URL", " ");
  auto engine = start();
  engine::launcher_update_loop(engine);  // with no feed it only marks updates as off
  ASSERT_EQ(snapshot()["launcher_update"]["phase"], "disabled");

  EXPECT_EQ(outcome(call("check_launcher_update")), "err:Updates aren't set up for this build.");
  const json update = snapshot()["launcher_update"];
  EXPECT_EQ(update["phase"], "disabled");
  EXPECT_TRUE(update["error"].is_null());
  EXPECT_TRUE(update["checked_ms"].is_null());
}

TEST_F(AccountSettingsCommandsTest, CheckLauncherUpdateWithAnUnreachableFeedFails) {
  playvane::testing::DeadPort dead;
  const std::string address = "https://127.0.0.1:" + std::to_string(dead.port()) + "/latest.json";
  ScopedEnv feed("PLAYVANE_LAUNCHER_UPDATE_URL", address.c_str());
  start();

  const auto answer = call("check_launcher_update");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Couldn't check for a launcher update: ")) << answer.error();
  const json update = snapshot()["launcher_update"];
  EXPECT_EQ(update["phase"], "failed");
  EXPECT_EQ(update["error"], answer.error());
  EXPECT_TRUE(update["checked_ms"].is_number());

  // A failed check does not block the next one: it runs again and fails the same way.
  const auto again = call("check_launcher_update");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), answer.error());
}

}  // namespace
}  // namespace playvane::app::test
