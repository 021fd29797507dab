/*
 * Drives the refresh step against the fake game service and checks what it leaves in the engine's
 * state table and in the service's request log. Each test publishes builds first, then builds an
 * engine, mostly with automatic downloads off, and calls `run_refresh` with `true` for a forced
 * refresh or `false` for a periodic one, or runs the refresh loop itself. The service's log and
 * faults are shared across a test's phases, so `clear_log` marks where a phase's requests begin.
 * `install` and `begin_job` need a refresh beforehand, because they look up a game entry that only
 * a refresh creates.
 */
#include "playvane/engine/refresh.h"

#include <gtest/gtest.h>

#include "playvane/client/game_dirs.h"
#include "playvane/client/game_lock.h"
#include "playvane/client/state_files.h"
#include "playvane/engine/game_jobs.h"
#include "playvane/engine/library_file.h"
#include "playvane/testing/temp_dir.h"
#include "refresh_fixture.h"

namespace playvane::engine {
namespace {

using playvane::testing::FileSpec;
using playvane::testing::PublishOptions;
using playvane::testing::random_bytes;
using test::ServiceEngineTest;
using namespace std::chrono_literals;

// Helpers that publish two-file builds and read the table only through `read_state`, so each check
// sees the state as one locked read returned it.
class RefreshTest : public ServiceEngineTest {
 protected:
  // `name` may stay empty here; `publish` then fills it with the slug.
  static PublishOptions on(std::string channel, std::string name = {}, bool private_channel = false) {
    PublishOptions o;
    o.channel = std::move(channel);
    o.name = std::move(name);
    o.private_channel = private_channel;
    return o;
  }

  // The bytes come from `seed`: the binary from `seed` and the level file from `seed + 100`. Two
  // calls with the same seed therefore publish identical files, which the update and auto-download
  // tests rely on.
  void publish(const std::string& slug, const std::string& version, PublishOptions options = on("stable"),
               std::uint64_t seed = 1) {
    if (options.name.empty()) options.name = slug;
    service.publish(slug, version,
                    {FileSpec{"bin/game", random_bytes(4000, seed), true}, FileSpec{"data/level", random_bytes(3000, seed + 100)}},
                    options);
  }

  // A full copy, so several expectations can check one consistent snapshot while the engine's
  // tasks keep writing.
  static EngineState state(const Engine& e) {
    return e.read_state([](const EngineState& s) { return s; });
  }

  // Empty both when the slug is not in the table and when the game has no latest pointer yet.
  static std::optional<std::string> latest_version(const Engine& e, const std::string& slug) {
    return e.read_state([&](const EngineState& s) -> std::optional<std::string> {
      const GameEntry* g = find_game(s, slug);
      if (!g || !g->latest) return std::nullopt;
      return g->latest->version;
    });
  }

  // Keeps the table's order, so the expected lists below also check that games are sorted by slug.
  static std::vector<std::string> slugs(const EngineState& s) {
    std::vector<std::string> out;
    for (const auto& g : s.games) out.push_back(g.slug);
    return out;
  }

  // Reads the session under the same lock that `use_session` writes it under.
  static bool signed_in(Engine& e) {
    std::lock_guard lock(e.session_lock);
    return e.session.has_value();
  }

  // Installs the game into the default library through a real install job.
  void install(const std::shared_ptr<Engine>& e, const std::string& slug) {
    // `find_game` is dereferenced without a check, so the game must already be in the table from
    // an earlier refresh.
    auto library = default_library(*e);
    ASSERT_TRUE(library.ok()) << library.error();
    e->update_state([&](EngineState& s) { find_game(s, slug)->install_target = library.value(); });
    // `install_target` must be set before the job begins; otherwise the job has no library to
    // install into.
    ASSERT_TRUE(begin_job(e, slug, JobKind::Install).ok());
    // Done means the job has been cleared and an installed version recorded. A job that fails also
    // clears, so the error is checked separately afterwards.
    ASSERT_TRUE(wait_state(*e, [&](const EngineState& s) {
      const GameEntry* g = find_game(s, slug);
      return g && !g->job && g->installed_version;
    }));
    ASSERT_FALSE(e->read_state([&](const EngineState& s) { return find_game(s, slug)->error; }));
  }

  // With automatic downloads off, a refresh never starts jobs on its own, so tests can start them
  // one at a time. A null engine is returned as it is, for the caller's assert.
  std::shared_ptr<Engine> engine_without_auto_download() {
    auto e = make_engine(service_options());
    if (e) e->update_state([](EngineState& s) { s.settings.auto_download = false; });
    return e;
  }
};

// Zeta is published before alpha, yet the table lists alpha first. Alpha takes its stable branch
// (version 1) even though beta has version 5.
TEST_F(RefreshTest, FirstStartRefreshesAtOnceFromThePublicCatalogue) {
  publish("zeta", "3", on("stable", "Zeta"));
  publish("alpha", "1", on("stable", "alpha"));
  publish("alpha", "5", on("beta", "alpha"));
  auto options = service_options();
  // Only this test and the wait test turn on the tasks and the loop; the others drive
  // `run_refresh` directly.
  options.start_tasks = true;
  options.start_refresh_loop = true;
  auto e = make_engine(options);
  ASSERT_TRUE(e);

  // `last_checked_ms` is first set when a refresh ends, so it marks the end of the first one.
  ASSERT_TRUE(wait_state(*e, [](const EngineState& s) { return s.last_checked_ms.has_value(); }));
  const auto s = state(*e);
  EXPECT_FALSE(s.checking);
  EXPECT_FALSE(s.server_error) << *s.server_error;
  EXPECT_EQ(slugs(s), (std::vector<std::string>{"alpha", "zeta"}));
  const GameEntry& alpha = s.games[0];
  EXPECT_EQ(alpha.channel, "stable");
  EXPECT_EQ(alpha.channels.size(), 2u);
  ASSERT_TRUE(alpha.latest);
  EXPECT_EQ(alpha.latest->version, "1");
  ASSERT_TRUE(alpha.plan);
  EXPECT_EQ(alpha.plan->version, "1");
  EXPECT_GT(alpha.plan->download_bytes, 0u);
  ASSERT_TRUE(s.games[1].latest);
  EXPECT_EQ(s.games[1].latest->version, "3");

  // The first refresh is forced: pointers straight from the service, not the content host.
  EXPECT_EQ(service.requests_to("/api/games/alpha/channels/stable").size(), 1u);
  // Nobody is signed in, so the catalogue is fetched without credentials.
  EXPECT_EQ(service.requests_to("/api/games").front().header("authorization"), std::nullopt);
  // Later periodic refreshes (a few hundred ms apart here) keep the catalogue for 600 s and ask
  // the content host for pointers; a manifest already planned is not fetched again.
  ASSERT_TRUE(wait_state(*e, [&](const EngineState&) { return !service.requests_to("/cdn/channels/").empty(); }));
  // `requests_to` matches by prefix, so "/api/games" also counts per-game paths. Subtracting the
  // "/api/games/" count leaves only the list fetches, and exactly one means the later refreshes
  // reused the catalogue.
  EXPECT_EQ(service.requests_to("/api/games").size() - service.requests_to("/api/games/").size(), 1u);
  EXPECT_EQ(service.requests_to("/cdn/manifests/alpha/").size(), 1u);
}

// Signed in, the grant replaces the public catalogue and opens a private branch that only the
// grant covers.
TEST_F(RefreshTest, SignedInUsesTheGrantAndRenewsItOnlyWhenShort) {
  publish("alpha", "1");
  publish("secret", "7", on("beta", "", true));
  const std::string token = service.add_account("dev@example.com", "Dev");
  service.allow(token, "secret", "beta");
  auto e = engine_without_auto_download();
  ASSERT_TRUE(e);
  use_session(*e, service.url(), token);

  run_refresh(e, true);
  auto s = state(*e);
  EXPECT_FALSE(s.server_error) << *s.server_error;
  EXPECT_EQ(slugs(s), (std::vector<std::string>{"alpha", "secret"}));
  // The private game has only a beta branch, so beta is chosen even though stable is the usual
  // preference.
  EXPECT_EQ(s.games[1].channel, "beta") << "the only playable branch";
  EXPECT_EQ(latest_version(*e, "secret"), "7");
  for (const auto& r : service.requests_to("/api/games"))
    EXPECT_NE(r.path, "/api/games") << "signed in, the catalogue comes with the grant";
  const auto grants = service.requests_to("/api/access/grant");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].header("authorization"), "Bearer " + token);
  EXPECT_EQ(grants[0].header("origin"), service.url());
  EXPECT_EQ(service.requests_to("/api/private/channels/secret/beta").size(), 1u);

  // An hour left: a periodic refresh keeps the grant and the catalogue, and reads the covered
  // branch's pointer from the private path.
  service.clear_log();
  // A periodic refresh adds no "fresh" query and sends the grant in its own header rather than a
  // bearer token.
  run_refresh(e, false);
  EXPECT_TRUE(service.requests_to("/api/access/grant").empty());
  const auto pointer = service.requests_to("/api/private/channels/secret/beta");
  ASSERT_EQ(pointer.size(), 1u);
  EXPECT_EQ(pointer[0].query.count("fresh"), 0u);
  EXPECT_TRUE(pointer[0].header("x-playvane-grant"));

  // A grant with less than 180 s left is renewed by every refresh, forced or not.
  service.set_grant_lifetime(179s);
  run_refresh(e, true);
  service.clear_log();
  run_refresh(e, false);
  EXPECT_EQ(service.requests_to("/api/access/grant").size(), 1u);
  service.set_grant_lifetime(3600s);
  run_refresh(e, false);
  service.clear_log();
  run_refresh(e, false);
  EXPECT_TRUE(service.requests_to("/api/access/grant").empty());
}

// Both refusal codes are tried, each on a fresh engine, because the first refusal ends the
// session.
TEST_F(RefreshTest, RefusedGrantSignsOutAndShowsThePublicListAtOnce) {
  publish("alpha", "1");
  publish("secret", "7", on("stable", "", true));
  const std::string token = service.add_account("dev@example.com", "Dev");
  service.allow(token, "secret", "stable");
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    auto e = engine_without_auto_download();
    ASSERT_TRUE(e);
    use_session(*e, service.url(), token);
    // One refusal only. `clear_log` runs after adding it, so `list[0]` below is the catalogue
    // request made after the sign-out.
    service.add_fault(answer("/api/access/grant", status, R"({"error":"session ended"})", 1));
    service.clear_log();
    run_refresh(e, false);

    const auto s = state(*e);
    EXPECT_FALSE(signed_in(*e));
    EXPECT_FALSE(s.account);
    ASSERT_TRUE(s.message);
    EXPECT_EQ(s.message->text, kSignedOutByServiceText);
    EXPECT_FALSE(s.server_error) << *s.server_error;
    // After the sign-out only the public game remains; the private one leaves the table in the
    // same refresh.
    EXPECT_EQ(slugs(s), (std::vector<std::string>{"alpha"}));
    const auto list = service.requests_to("/api/games");
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].header("authorization"), std::nullopt);
  }
}

// A failed catalogue fetch leaves the old table in place; nothing is merged from the failure.
TEST_F(RefreshTest, CatalogueFailureLeavesTheTableAndIsAskedAgain) {
  publish("alpha", "1");
  auto e = engine_without_auto_download();
  ASSERT_TRUE(e);
  run_refresh(e, true);
  const auto before = state(*e);
  ASSERT_EQ(before.games.size(), 1u);

  publish("beta", "1");
  service.add_fault(answer("/api/games", 503, R"({"error":"busy"})", 1));
  run_refresh(e, true);
  auto s = state(*e);
  // The error text combines the body's "error" field with the status code and its reason phrase.
  EXPECT_EQ(s.server_error, "server error: busy (503 Service Unavailable)");
  EXPECT_EQ(slugs(s), (std::vector<std::string>{"alpha"}));

  // The next catalogue fetch brings the new game in.
  run_refresh(e, true);
  s = state(*e);
  EXPECT_FALSE(s.server_error);
  EXPECT_EQ(slugs(s), (std::vector<std::string>{"alpha", "beta"}));
}

// Three games, so a failure on one can be seen not to stop the others.
TEST_F(RefreshTest, PointerNotFoundKeepsTheOldPointerOtherFailuresReportTheFirst) {
  publish("alpha", "1");
  publish("beta", "1");
  publish("gamma", "1");
  auto e = engine_without_auto_download();
  ASSERT_TRUE(e);
  run_refresh(e, true);
  publish("alpha", "2");
  publish("beta", "2");
  publish("gamma", "2");

  // A 404 on the pointer is not reported as an error; alpha keeps version 1 while beta moves on to
  // 2.
  service.add_fault(answer("/cdn/channels/alpha/", 404, R"({"error":"gone"})", 1));
  run_refresh(e, false);
  EXPECT_FALSE(state(*e).server_error);
  EXPECT_EQ(latest_version(*e, "alpha"), "1") << "a 404 keeps the pointer the game had";
  EXPECT_EQ(latest_version(*e, "beta"), "2");

  publish("alpha", "3");
  publish("beta", "3");
  publish("gamma", "3");
  // Two faults in one refresh: alpha's pointer fails first, then beta's manifest. Only the first
  // failure's text is shown.
  service.add_fault(answer("/cdn/channels/alpha/", 500, R"({"error":"boom"})", 1));
  service.add_fault(answer("/cdn/manifests/beta/", 502, R"({"error":"bad gateway"})", 1));
  run_refresh(e, false);
  const auto s = state(*e);
  EXPECT_EQ(s.server_error, "server error: boom (500 Internal Server Error)") << "the first failure's text";
  EXPECT_EQ(latest_version(*e, "alpha"), "1");
  EXPECT_EQ(latest_version(*e, "beta"), "3") << "a manifest failure still stores the pointer";
  EXPECT_EQ(find_game(s, "beta")->plan->version, "2") << "but no plan for it";
  EXPECT_EQ(latest_version(*e, "gamma"), "3") << "the step goes on after a failure";
  EXPECT_EQ(find_game(s, "gamma")->plan->version, "3");

  // The next clean refresh clears the error.
  run_refresh(e, false);
  EXPECT_FALSE(state(*e).server_error);
}

TEST_F(RefreshTest, NewVersionPlanEqualsWhatTheUpdateFetches) {
  publish("alpha", "1");
  auto e = engine_without_auto_download();
  ASSERT_TRUE(e);
  run_refresh(e, true);
  install(e, "alpha");

  // Version 2 keeps the game binary and changes the level file.
  service.publish("alpha", "2",
                  {FileSpec{"bin/game", random_bytes(4000, 1), true}, FileSpec{"data/level", random_bytes(5000, 7)}},
                  on("stable", "alpha"));
  service.clear_log();
  run_refresh(e, false);
  const auto plan = e->read_state([](const EngineState& s) { return find_game(s, "alpha")->plan; });
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->version, "2");
  EXPECT_EQ(service.requests_to("/cdn/manifests/alpha/2.json").size(), 1u);
  EXPECT_FALSE(e->read_state([](const EngineState& s) { return find_game(s, "alpha")->job.has_value(); }))
      << "automatic downloads are off";

  service.clear_log();
  ASSERT_TRUE(begin_job(e, "alpha", JobKind::Update).ok());
  ASSERT_TRUE(wait_state(*e, [](const EngineState& s) {
    const GameEntry* g = find_game(s, "alpha");
    return !g->job && g->installed_version == "2";
  }));
  std::uint64_t fetched = 0;
  // Each chunk path is "/cdn/chunks/" plus the hash plus ".zst". Stripping both leaves the hash,
  // and the sizes the service holds for those hashes are summed. An unknown hash counts as zero
  // bytes.
  for (const auto& r : service.requests_to("/cdn/chunks/")) {
    std::string hash = r.path.substr(std::string("/cdn/chunks/").size());
    hash.resize(hash.size() - 4);  // ".zst"
    fetched += service.chunk(hash).value_or("").size();
  }
  EXPECT_GT(fetched, 0u);
  // The planned download size must equal the chunk bytes the update actually fetched.
  EXPECT_EQ(plan->download_bytes, fetched);

  // Installed now: the same pointer costs no manifest request.
  service.clear_log();
  run_refresh(e, false);
  EXPECT_TRUE(service.requests_to("/cdn/manifests/").empty());
}

TEST_F(RefreshTest, AutoDownloadBeginsUpdatesForGamesBehind) {
  publish("alpha", "1");
  auto e = engine_without_auto_download();
  ASSERT_TRUE(e);
  run_refresh(e, true);
  install(e, "alpha");
  // Seed 5 changes both files, so version 2 needs a real update.
  publish("alpha", "2", on("stable"), 5);

  // Version 2 already staged: nothing to do.
  e->update_state([](EngineState& s) {
    s.settings.auto_download = true;
    find_game(s, "alpha")->staged_version = "2";
  });
  run_refresh(e, false);
  EXPECT_FALSE(e->read_state([](const EngineState& s) { return find_game(s, "alpha")->job.has_value(); }));

  // A game with an error is left alone.
  e->update_state([](EngineState& s) {
    GameEntry* g = find_game(s, "alpha");
    g->staged_version.reset();
    // An entry with an error is skipped by the automatic download until the error is cleared.
    g->error = "disk full";
  });
  run_refresh(e, false);
  EXPECT_FALSE(e->read_state([](const EngineState& s) { return find_game(s, "alpha")->job.has_value(); }));

  e->update_state([](EngineState& s) { find_game(s, "alpha")->error.reset(); });
  run_refresh(e, false);
  ASSERT_TRUE(wait_state(*e, [](const EngineState& s) {
    const GameEntry* g = find_game(s, "alpha");
    return !g->job && g->installed_version == "2";
  }));
}

// The first engine's install fails because every chunk request gets a 404. It is shut down inside
// the scope, so the second engine finds the game folder claimed but without a version.
TEST_F(RefreshTest, AutoDownloadResumesAFirstInstallCutShort) {
  publish("alpha", "1");
  {
    auto first = engine_without_auto_download();
    ASSERT_TRUE(first);
    run_refresh(first, true);
    auto library = default_library(*first);
    ASSERT_TRUE(library.ok()) << library.error();
    first->update_state([&](EngineState& s) { find_game(s, "alpha")->install_target = library.value(); });
    // A count of -1 keeps the fault for the whole install, so no chunk gets through.
    service.add_fault(answer("/cdn/chunks/", 404, R"({"error":"gone"})", -1));
    ASSERT_TRUE(begin_job(first, "alpha", JobKind::Install).ok());
    ASSERT_TRUE(wait_state(*first, [](const EngineState& s) { return find_game(s, "alpha")->error.has_value(); }));
    ASSERT_TRUE(first->shutdown());
  }
  // Without this, the resumed install would hit the same 404s.
  service.clear_faults();

  // The next start finds the claimed folder without a version; with automatic downloads off it
  // stays as it is, with them on the refresh finishes the install.
  auto e = engine_without_auto_download();
  ASSERT_TRUE(e);
  run_refresh(e, true);
  EXPECT_TRUE(e->read_state([](const EngineState& s) {
    const GameEntry* g = find_game(s, "alpha");
    return g->installed && !g->installed_version && !g->job;
  }));
  e->update_state([](EngineState& s) { s.settings.auto_download = true; });
  // While another launcher holds the game (its install is under way there), no resume starts.
  {
    auto library = default_library(*e);
    ASSERT_TRUE(library.ok()) << library.error();
    // Holding the game's lock stands in for another launcher's install. It is released when `held`
    // leaves the scope, so the refresh after the scope can resume the install.
    auto held = client::lock_game(client::game_dirs(library.value().path, "alpha").value().state_dir);
    ASSERT_TRUE(held.ok());
    run_refresh(e, false);
    EXPECT_FALSE(e->read_state([](const EngineState& s) {
      const GameEntry* g = find_game(s, "alpha");
      return g->job.has_value() || g->error.has_value();
    }));
  }
  run_refresh(e, false);
  ASSERT_TRUE(wait_state(*e, [](const EngineState& s) {
    const GameEntry* g = find_game(s, "alpha");
    return !g->job && g->installed_version == "1";
  }));
  EXPECT_FALSE(e->read_state([](const EngineState& s) { return find_game(s, "alpha")->error; }));
}

// The loop's first refresh begins with a library scan: a game put into a library after the
// engine was built is known as installed when that refresh ends.
TEST_F(RefreshTest, TheLoopsFirstRefreshScansTheLibraries) {
  publish("alpha", "1");
  auto options = service_options();
  // At scale 1.0 the wait between refreshes is long, so the check below sees only the first
  // refresh.
  options.refresh_interval_scale = 1.0;  // no second refresh while the test looks
  auto e = make_engine(options);
  ASSERT_TRUE(e);
  e->update_state([](EngineState& s) { s.settings.auto_download = false; });
  auto library = default_library(*e);
  ASSERT_TRUE(library.ok()) << library.error();
  const auto dirs = client::game_dirs(library.value().path, "alpha").value();
  // The install state is written after the engine was built, so only the loop's scan can find it.
  ASSERT_TRUE(client::write_install_state(dirs.state_dir, "alpha", "stable", std::string("alpha")).ok());

  // The loop is spawned here on the engine's runtime instead of through the engine options.
  e->runtime.spawn([e] { refresh_loop(e); });
  ASSERT_TRUE(wait_state(*e, [](const EngineState& s) { return s.last_checked_ms.has_value(); }));
  EXPECT_TRUE(e->read_state([](const EngineState& s) {
    const GameEntry* g = find_game(s, "alpha");
    return g && g->installed.has_value();
  }));
}

// A unit test of `merge_catalogue` on a hand-built table, with no service.
TEST_F(RefreshTest, MergeChoosesBranchesAndDropsGamesGoneFromTheCatalogue) {
  EngineState s;
  GameEntry installed;
  installed.slug = "kept";
  installed.name = "Kept";
  installed.channel = "old";
  installed.installed = LibraryRef{"/lib", "id"};
  GameEntry stale;
  stale.slug = "stale";
  stale.channel = "stable";
  GameEntry busy;
  busy.slug = "busy";
  // `busy` has a job and a stable entry but is missing from the catalogue. `stale` has neither a
  // job nor an install, so only `stale` is dropped.
  busy.job = Job{};
  busy.channels["stable"] = {};
  s.games = {installed, stale, busy};

  auto branch = [](bool playable) {
    client::ChannelInfo c;
    c.playable = playable;
    return c;
  };
  std::vector<client::GameInfo> catalogue = {
      {"new", "New", "public", {{"beta", branch(true)}, {"alpha", branch(true)}}},
      {"locked", "Locked", "public", {{"stable", branch(false)}, {"other", branch(false)}}},
      {"kept", "Kept", "public", {{"stable", branch(true)}}},
  };
  merge_catalogue(s, catalogue);

  // `stale` is gone and the rest are sorted by slug.
  EXPECT_EQ(slugs(s), (std::vector<std::string>{"busy", "kept", "locked", "new"}));
  // Without a playable stable branch, "alpha" wins over "beta" by name order, not by catalogue
  // order.
  EXPECT_EQ(find_game(s, "new")->channel, "alpha") << "first playable branch by name without stable";
  EXPECT_EQ(find_game(s, "locked")->channel, "stable") << "nothing playable: the selection stays";
  EXPECT_EQ(find_game(s, "kept")->channel, "old") << "an installed game keeps its branch";
  EXPECT_TRUE(find_game(s, "busy")->channels.empty()) << "gone from the catalogue, kept for its job";
}

TEST_F(RefreshTest, NameSyncWritesTheCatalogueNameIntoInstallJson) {
  publish("alpha", "1", on("stable", "Alpha Quest"));
  auto e = engine_without_auto_download();
  ASSERT_TRUE(e);
  run_refresh(e, true);
  install(e, "alpha");
  const auto library = e->read_state([](const EngineState& s) { return find_game(s, "alpha")->installed->path; });
  const auto dirs = client::game_dirs(library, "alpha").value();
  // An install.json without a name, as an older launcher wrote it.
  playvane::testing::write_bytes(dirs.state_dir / "install.json", R"({"game":"alpha","channel":"stable"})");

  run_refresh(e, true);
  auto stored = client::read_install_state(dirs.state_dir);
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored.value());
  EXPECT_EQ(stored.value()->name, "Alpha Quest");

  // A file that follows another branch is left alone.
  playvane::testing::write_bytes(dirs.state_dir / "install.json", R"({"game":"alpha","channel":"beta"})");
  run_refresh(e, true);
  stored = client::read_install_state(dirs.state_dir);
  EXPECT_FALSE(stored.value()->name);
}

// The loop's wait (here 0.75 x 60 s x 0.01 = 0.45 s with r = 0) is four times as long while the
// window is not focused, and a signal of refresh_requested ends it at once.
TEST_F(RefreshTest, LoopWaitsLongerUnfocusedAndWakesOnRequest) {
  publish("alpha", "1");
  auto options = service_options();
  options.start_tasks = true;
  options.start_refresh_loop = true;
  // A random unit of 0 makes the wait exact: 0.75 × 60 s × 0.01 = 450 ms.
  options.random_unit = [] { return 0.0; };
  auto e = make_engine(options);
  ASSERT_TRUE(e);
  // Unfocused, the wait is four times 450 ms, which is 1800 ms.
  e->focused = false;

  // Refresh end times, as the loop records them.
  auto next_refresh = [&](std::uint64_t after, std::chrono::milliseconds deadline) -> std::optional<std::uint64_t> {
    std::optional<std::uint64_t> seen;
    wait_state(*e, [&](const EngineState& s) {
      if (s.last_checked_ms && *s.last_checked_ms > after) seen = s.last_checked_ms;
      return seen.has_value();
    }, deadline);
    return seen;
  };
  const auto first = next_refresh(0, 20s);
  ASSERT_TRUE(first);
  const auto second = next_refresh(*first, 20s);
  ASSERT_TRUE(second);
  // The first gap is measured while the window is unfocused, so it must span the full four-times
  // wait.
  EXPECT_GE(*second - *first, 1800u) << "unfocused: 4 x 0.45 s";

  e->focused = true;
  e->refresh_requested.notify();  // what the window handler does on focus
  const auto woken = next_refresh(*second, 20s);
  ASSERT_TRUE(woken);
  // Woken by the signal, the refresh must come well before the 1800 ms wait would have ended.
  EXPECT_LT(*woken - *second, 1500u) << "the signal ends the long wait";
  const auto focused_next = next_refresh(*woken, 20s);
  ASSERT_TRUE(focused_next);
  // Focused again, the next gap lies between the short wait of 450 ms and the long one of 1800 ms.
  EXPECT_GE(*focused_next - *woken, 450u);
  EXPECT_LT(*focused_next - *woken, 1800u) << "focused again: the short wait";
}

}  // namespace
}  // namespace playvane::engine
