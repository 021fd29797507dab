/*
 * Tests the snapshot layer that turns EngineState into the JSON document the page receives. The
 * plain tests pin the exact serialized text, the status, lock and can_play rules of snapshot_game,
 * number formatting, name ordering and message ids. SnapshotReuseTest builds snapshots from a live
 * engine before and after each change and requires the result to equal snapshot_of run from
 * scratch, so per-game text carried over from the last build can never go stale. EmitterTest
 * routes events through HoldingApp, which pauses the emitter mid-send so a burst of state changes
 * can be shown to collapse into one later, paced event.
 */
#include "playvane/engine/snapshot.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/game_jobs.h"
#include "playvane/engine/refresh.h"
#include "playvane/engine/running_game.h"

namespace playvane::engine {
namespace {

using test::EngineTest;

// Pointer for game "g" on "main"; only the version and total_size vary, and total_size is what the
// snapshot reports as "latest_size" (pointer("1.1", 999) gives "latest_size":999 below).
client::ChannelPointer pointer(std::string version, std::uint64_t size) {
  client::ChannelPointer p;
  p.game = "g";
  p.channel = "main";
  p.version = std::move(version);
  p.total_size = size;
  return p;
}

// Branch record with the three fields the page sees per branch; ExactJsonOfASmallState shows them
// serialized as playable, can_join and access.
client::ChannelInfo branch(bool playable, bool can_join, std::string access) {
  client::ChannelInfo c;
  c.playable = playable;
  c.can_join = can_join;
  c.access = std::move(access);
  return c;
}

// The whole document is compared byte for byte, so any change to key order, null handling,
// escaping or number format fails here.
TEST(SnapshotTest, ExactJsonOfASmallState) {
  EngineState st;
  st.settings = Settings{"http://svc", {"/lib", "/more"}, 60, true};
  st.last_checked_ms = 1700000000123;
  st.checking = true;
  st.server_error = "Can't reach the update server.";
  st.account = Account{"e@x", "Eve \"E\""};
  st.message = UserMessage{3, "Hi"};
  // The positional values land, in order, on game, version, channel, phase, files, bytes,
  // unique_chunks, to_upload, uploaded, uploaded_bytes, seconds and error, as the expected text
  // shows.
  st.publish = PublishState{"g", "1.0", "main", "uploading", 2, 300, 4, 3, 1, 100, 0.0, std::nullopt};
  st.launcher_update.phase = "downloading";
  st.launcher_update.version = "0.2.0";
  st.launcher_update.done_bytes = 10;
  // The first entry passes five values and serializes with "answering":true, the second passes
  // false explicitly; "reading" is false for both.
  st.libraries = {LibraryStatus{"/lib", true, true, 5000, 1}, LibraryStatus{"/more", false, false, std::nullopt, 0, false}};

  GameEntry g;
  g.slug = "g";
  g.name = "Game";
  g.channel = "main";
  // Inserted as main then beta, but the expected text lists beta first, so branches come out in
  // name order.
  g.channels = {{"main", branch(true, false, "public")}, {"beta", branch(false, true, "private")}};
  // The library path drives the derived "install_dir":"/lib/games/g" and "library":"/lib".
  g.installed = LibraryRef{"/lib", "id"};
  g.installed_version = "1.0";
  g.launch = "run.sh";
  g.latest = pointer("1.1", 999);
  // The plan's 42 becomes "download_bytes":42, while the status "downloading" comes from the job's
  // phase, not from the plan.
  g.plan = DownloadPlan{"1.1", 42};
  g.installed_size = 777;
  Job job;
  job.kind = JobKind::Update;
  job.phase = "downloading";
  job.done_bytes = 5;
  job.total_bytes = 10;
  job.rate = 1.5;
  g.job = job;
  st.games.push_back(g);

  // A bare game: with no library its install_dir, library and download_bytes are null and both
  // sizes are 0, and with nothing installed its status is not_installed even though a version is
  // staged.
  GameEntry h;
  h.slug = "h";
  h.name = "Other";
  h.channel = "main";
  h.staged_version = "2";
  st.games.push_back(h);

  // The version is assigned after snapshot_of and appears as "version":"0.1.1" near the end of the
  // expected text.
  Snapshot s = snapshot_of(st);
  s.version = "0.1.1";
  EXPECT_EQ(serialize_snapshot(s),
            R"({"games":[{"slug":"g","name":"Game","channel":"main","channels":[)"
            R"({"name":"beta","playable":false,"can_join":true,"access":"private"},)"
            R"({"name":"main","playable":true,"can_join":false,"access":"public"}],)"
            R"("visibility":"public","locked":false,"status":"downloading","installed_version":"1.0",)"
            R"("latest_version":"1.1","staged_version":null,"install_dir":"/lib/games/g","library":"/lib",)"
            R"("installed_size":777,"latest_size":999,"download_bytes":42,"can_play":true,"running":false,)"
            R"("closing_since":null,"progress":{"kind":"update","phase":"downloading","done_bytes":5,)"
            R"("total_bytes":10,"rate":1.5},"error":null,"folder_missing":false,"notice":null,"remembered":false},)"
            R"({"slug":"h","name":"Other","channel":"main","channels":[],"visibility":"public","locked":false,)"
            R"("status":"not_installed","installed_version":null,"latest_version":null,"staged_version":"2",)"
            R"("install_dir":null,"library":null,"installed_size":0,"latest_size":0,"download_bytes":null,)"
            R"("can_play":false,"running":false,"closing_since":null,"progress":null,"error":null,"folder_missing":false,)"
            R"("notice":null,"remembered":false}],)"
            R"("last_checked_ms":1700000000123,"checking":true,"server_error":"Can't reach the update server.",)"
            R"("settings":{"api_url":"http://svc","libraries":["/lib","/more"],"check_interval_secs":60,)"
            R"("auto_download":true},"account":{"email":"e@x","name":"Eve \"E\""},"sign_in":null,)"
            R"("message":{"id":3,"text":"Hi"},"publish":{"game":"g","version":"1.0","channel":"main",)"
            R"("phase":"uploading","files":2,"bytes":300,"unique_chunks":4,"to_upload":3,"uploaded":1,)"
            R"("uploaded_bytes":100,"seconds":0.0,"error":null},"version":"0.1.1",)"
            R"("launcher_update":{"phase":"downloading","version":"0.2.0","notes":null,"done_bytes":10,)"
            R"("total_bytes":null,"error":null,"checked_ms":null},"libraries":[{"path":"/lib","default":true,)"
            R"("available":true,"free_bytes":5000,"games":1,"answering":true,"reading":false},{"path":"/more","default":false,)"
            R"("available":false,"free_bytes":null,"games":0,"answering":false,"reading":false}],"drive_waits":[]})");
}

// Each case starts from the same installed game and adds one condition; the expectations fix the
// order in which status rules win.
TEST(SnapshotTest, StatusRuleAndDerivedFields) {
  // Installed, with its selected "main" branch playable and public, and nothing else set, so each
  // case sets only what it tests.
  auto installed = [] {
    GameEntry g;
    g.slug = "s";
    g.name = "S";
    g.channel = "main";
    g.installed = LibraryRef{"/l", "i"};
    g.channels = {{"main", branch(true, false, "public")}};
    return g;
  };
  // Traced precedence: a job's phase beats an error, an error beats the version rules, no library
  // gives not_installed even with a staged version, and update_available needs both a known
  // installed version and a different latest version; a pointer with no installed version stays
  // up_to_date.
  struct Case {
    const char* name;
    std::function<void(GameEntry&)> setup;
    const char* status;
  } cases[] = {
      {"job wins over error", [](GameEntry& g) { g.job = Job{}; g.job->phase = "verifying"; g.error = "x"; }, "verifying"},
      {"error", [](GameEntry& g) { g.error = "x"; }, "error"},
      {"not installed with staged", [](GameEntry& g) { g.installed.reset(); g.staged_version = "2"; }, "not_installed"},
      {"staged", [](GameEntry& g) { g.staged_version = "2"; g.installed_version = "1"; g.latest = pointer("2", 1); }, "staged"},
      {"no pointer", [](GameEntry& g) { g.installed_version = "1"; }, "up_to_date"},
      {"pointer without manifest", [](GameEntry& g) { g.latest = pointer("2", 1); }, "up_to_date"},
      {"same version", [](GameEntry& g) { g.installed_version = "2"; g.latest = pointer("2", 1); }, "up_to_date"},
      {"newer", [](GameEntry& g) { g.installed_version = "1"; g.latest = pointer("2", 1); }, "update_available"},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output, since all cases share one EXPECT line.
    SCOPED_TRACE(c.name);
    GameEntry g = installed();
    c.setup(g);
    EXPECT_EQ(snapshot_game(g).status, c.status);
  }

  // Locked means the selected branch is missing or not playable, but only while the game is
  // installed: after reset below the branch is still unplayable yet the game is not locked.
  GameEntry g = installed();
  g.channel = "gone";
  EXPECT_TRUE(snapshot_game(g).locked);
  g.channel = "main";
  g.channels["main"].playable = false;
  EXPECT_TRUE(snapshot_game(g).locked);
  g.installed.reset();
  EXPECT_FALSE(snapshot_game(g).locked);

  // can_play needs an installed version and a launch file; it does not need the installed version
  // to match latest, since ExactJsonOfASmallState plays 1.0 with 1.1 available.
  GameEntry p = installed();
  p.latest = pointer("2", 5);
  EXPECT_FALSE(snapshot_game(p).can_play);  // no manifest
  p.installed_version = "2";
  EXPECT_FALSE(snapshot_game(p).can_play);  // no launch file
  p.launch = "go";
  EXPECT_TRUE(snapshot_game(p).can_play);
  // Visibility is passed through as written; an unset one serializes as "public" in the exact-text
  // test.
  p.visibility = "unlisted";
  EXPECT_EQ(snapshot_game(p).visibility, "unlisted");
}

// Whole doubles keep a ".0", 0.1 prints as just "0.1" (the comma proves no trailing digits), and
// infinity, which JSON cannot hold, becomes null.
TEST(SnapshotTest, NumbersWithFractions) {
  Snapshot s;
  s.version = "unknown";
  s.publish = PublishState{};
  s.publish->seconds = 12.0;
  std::string text = serialize_snapshot(s);
  EXPECT_NE(text.find(R"("seconds":12.0)"), std::string::npos);
  s.publish->seconds = 0.1;
  EXPECT_NE(serialize_snapshot(s).find(R"("seconds":0.1,)"), std::string::npos);
  s.publish->seconds = std::numeric_limits<double>::infinity();
  EXPECT_NE(serialize_snapshot(s).find(R"("seconds":null)"), std::string::npos);
}

// A fully populated game: installed, unlisted, two playable branches, an update pending with a
// plan, so every reuse case can both change and clear a field.
GameEntry full_game(std::string slug, std::string name) {
  GameEntry g;
  g.slug = std::move(slug);
  g.name = std::move(name);
  g.channel = "main";
  g.visibility = "unlisted";
  g.channels = {{"main", branch(true, false, "public")}, {"beta", branch(true, true, "private")}};
  g.installed = LibraryRef{"/lib", "id"};
  g.installed_version = "1.0";
  g.launch = "run.sh";
  g.latest = pointer("1.1", 999);
  g.plan = DownloadPlan{"1.1", 42};
  g.installed_size = 777;
  return g;
}

class SnapshotReuseTest : public EngineTest {};

// A build reuses the last build's text for unchanged games; after any change to anything the page
// sees, the document must still be the one written from scratch, byte for byte.
TEST_F(SnapshotReuseTest, EveryChangeGivesTheDocumentWrittenFromScratch) {
  auto e = make_engine();
  ASSERT_TRUE(e);
  // Four games, with "b" left uninstalled so the later "installed" case has something to set.
  e->update_state([](EngineState& s) {
    s.games.clear();
    for (const char* slug : {"a", "b", "c", "d"}) s.games.push_back(full_game(slug, std::string("Game ") + slug));
    s.games[1].installed.reset();
    s.games[1].installed_version.reset();
  });
  auto job = [] {
    Job j;
    j.kind = JobKind::Install;
    j.phase = "downloading";
    j.done_bytes = 1;
    j.total_bytes = 10;
    j.rate = 2.5;
    return j;
  };
  // Cases run in order on one engine and their changes stack, so indexes in later cases refer to
  // the list after earlier inserts, removals and swaps; the "never sees" cases change fields
  // absent from the document.
  struct Case {
    const char* name;
    std::function<void(EngineState&)> change;
  } cases[] = {
      {"nothing", [](EngineState&) {}},
      {"name", [](EngineState& s) { s.games[0].name = "Renamed"; }},
      {"slug", [](EngineState& s) { s.games[0].slug = "a2"; }},
      {"selected branch", [](EngineState& s) { s.games[0].channel = "beta"; }},
      {"branch unknown: locked", [](EngineState& s) { s.games[0].channel = "gone"; }},
      {"branch playable", [](EngineState& s) { s.games[2].channels["main"].playable = false; }},
      {"branch can_join", [](EngineState& s) { s.games[2].channels["beta"].can_join = false; }},
      {"branch access", [](EngineState& s) { s.games[2].channels["beta"].access = "public"; }},
      {"branch renamed", [](EngineState& s) { s.games[2].channels.erase("beta"); s.games[2].channels["alpha"] = branch(true, true, "private"); }},
      {"branch added", [](EngineState& s) { s.games[2].channels["nightly"] = branch(false, false, "private"); }},
      {"branch details the page never sees", [](EngineState& s) { s.games[2].channels["main"].version = "9"; }},
      {"visibility emptied", [](EngineState& s) { s.games[3].visibility.clear(); }},
      {"visibility public", [](EngineState& s) { s.games[3].visibility = "public"; }},
      {"visibility set", [](EngineState& s) { s.games[3].visibility = "private"; }},
      {"installed version", [](EngineState& s) { s.games[3].installed_version = "1.1"; }},
      {"manifest gone", [](EngineState& s) { s.games[3].installed_version.reset(); }},
      {"latest version", [](EngineState& s) { s.games[3].latest->version = "1.2"; }},
      {"latest size", [](EngineState& s) { s.games[3].latest->total_size = 1000; }},
      {"latest gone", [](EngineState& s) { s.games[3].latest.reset(); }},
      {"staged", [](EngineState& s) { s.games[3].staged_version = "1.2"; }},
      {"library moved", [](EngineState& s) { s.games[3].installed->path = "/other"; }},
      {"library same text, other id", [](EngineState& s) { s.games[3].installed->id = "id2"; }},
      {"installed", [](EngineState& s) { s.games[1].installed = LibraryRef{"/lib", "id"}; }},
      {"uninstalled", [](EngineState& s) { s.games[1].installed.reset(); }},
      {"installed size", [](EngineState& s) { s.games[0].installed_size = 1; }},
      {"plan", [](EngineState& s) { s.games[0].plan->download_bytes = 7; }},
      {"plan gone", [](EngineState& s) { s.games[0].plan.reset(); }},
      {"launch gone", [](EngineState& s) { s.games[0].launch.reset(); }},
      {"running", [](EngineState& s) { s.games[0].running = std::make_shared<RunningGame>(); }},
      {"closing", [](EngineState& s) { s.games[0].closing_since = 1700000000000; }},
      {"stopped", [](EngineState& s) { s.games[0].running.reset(); s.games[0].closing_since.reset(); }},
      {"job begins", [&](EngineState& s) { s.games[2].job = job(); }},
      {"job bytes", [](EngineState& s) { s.games[2].job->done_bytes = 5; }},
      {"job total", [](EngineState& s) { s.games[2].job->total_bytes = 11; }},
      {"job rate", [](EngineState& s) { s.games[2].job->rate = 3.0; }},
      {"job phase", [](EngineState& s) { s.games[2].job->phase = "building"; }},
      {"job kind", [](EngineState& s) { s.games[2].job->kind = JobKind::Repair; }},
      {"job sample the page never sees", [](EngineState& s) { s.games[2].job->sample_bytes = 99; }},
      {"job ends with an error", [](EngineState& s) { s.games[2].job.reset(); s.games[2].error = "Broken."; }},
      {"error text", [](EngineState& s) { s.games[2].error = "Broken again."; }},
      {"error cleared", [](EngineState& s) { s.games[2].error.reset(); }},
      {"folder missing", [](EngineState& s) { s.games[2].error = "Away."; s.games[2].folder_missing = true; }},
      {"notice", [](EngineState& s) { s.games[2].notice = "Ready."; }},
      {"game added first", [](EngineState& s) { s.games.insert(s.games.cbegin(), full_game("0", "First")); }},
      {"game removed", [](EngineState& s) { s.games.erase(s.games.cbegin() + 2); }},
      {"games swapped", [](EngineState& s) { std::swap(s.games[0], s.games[1]); }},
      {"same slug twice", [](EngineState& s) { s.games.push_back(full_game("d", "Another D")); }},
      {"top-level records", [](EngineState& s) { s.server_error = "Down."; s.checking = true; set_message(s, "Hi"); }},
      {"all games gone", [](EngineState& s) { s.games.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Building first gives the engine a previous build to reuse from; without it the second build
    // would be written from scratch and prove nothing.
    const Snapshot before = build_snapshot(*e);
    e->update_state(c.change);
    const Snapshot after = build_snapshot(*e);
    // snapshot_of on the state bypasses reuse; copying the version makes the comparison cover only
    // text derived from the state.
    Snapshot fresh = e->read_state([](const EngineState& s) { return snapshot_of(s); });
    fresh.version = after.version;
    EXPECT_EQ(serialize_snapshot(after), serialize_snapshot(fresh));
  }
}

// Games are built by name "a", "b", "c", so positions and slugs match until the insert below.
TEST_F(SnapshotReuseTest, OnlyTheChangedGameIsWrittenAgain) {
  auto e = make_engine();
  ASSERT_TRUE(e);
  e->update_state([](EngineState& s) {
    for (const char* slug : {"a", "b", "c"}) s.games.push_back(full_game(slug, slug));
  });
  const Snapshot first = build_snapshot(*e);
  // Only game b's installed size changes, so a and c must come back equal to the first build and b
  // must differ.
  e->update_state([](EngineState& s) { s.games[1].installed_size = 1; });
  const Snapshot second = build_snapshot(*e);
  ASSERT_EQ(second.games.size(), 3u);
  EXPECT_EQ(second.games[0], first.games[0]);
  EXPECT_NE(second.games[1], first.games[1]);
  EXPECT_EQ(second.games[2], first.games[2]);
  // A game added in front moves the others; they are still found and kept.
  e->update_state([](EngineState& s) { s.games.insert(s.games.cbegin(), full_game("0", "0")); });
  const Snapshot third = build_snapshot(*e);
  ASSERT_EQ(third.games.size(), 4u);
  EXPECT_EQ(third.games[1], second.games[0]);
  EXPECT_EQ(third.games[3], second.games[2]);
}

// The engine's own writers of a game, each as its callers use it: the change reaches the next
// build, and that build is still the document written from scratch.
TEST_F(SnapshotReuseTest, EachWriterOfAGameReachesTheNextSnapshot) {
  // Builds the catalogue entry for a game from its current fields, so only the field a case
  // overrides differs from what the engine already holds.
  auto listed = [](const GameEntry& g, std::string name) {
    client::GameInfo info;
    info.slug = g.slug;
    info.name = std::move(name);
    info.visibility = g.visibility;
    info.channels = g.channels;
    return info;
  };
  struct Case {
    const char* name;
    // The EXPECT_NE on this game's text shows the write reached the next build; a reuse that
    // missed it would leave the text equal.
    const char* slug;  // the game whose text must change
    std::function<void(const std::shared_ptr<Engine>&)> write;
  } cases[] = {
      {"job progress", "a",
       [](const std::shared_ptr<Engine>& e) { on_job_progress("a", *e, client::Downloading{7000, 9000, 1, 2}); }},
      {"job phase", "a",
       [](const std::shared_ptr<Engine>& e) { on_job_progress("a", *e, client::Verifying{1, 9000}); }},
      {"branch switch", "b", [](const std::shared_ptr<Engine>& e) { ASSERT_TRUE(switch_channel(*e, "b", "beta")); }},
      {"install recorded", "b",
       [](const std::shared_ptr<Engine>& e) { mark_installed(*e, "b", LibraryRef{"/elsewhere", "id2"}); }},
      {"catalogue renames", "c",
       [&](const std::shared_ptr<Engine>& e) {
         e->update_state([&](EngineState& s) {
           std::vector<client::GameInfo> catalogue;
           for (const auto& g : std::as_const(s.games)) catalogue.push_back(listed(g, g.slug == "c" ? "Renamed" : g.name));
           merge_catalogue(s, catalogue);
         });
       }},
      {"catalogue drops a branch", "c",
       [&](const std::shared_ptr<Engine>& e) {
         e->update_state([&](EngineState& s) {
           std::vector<client::GameInfo> catalogue;
           for (const auto& g : std::as_const(s.games)) {
             catalogue.push_back(listed(g, g.name));
             if (g.slug == "c") catalogue.back().channels.erase("beta");
           }
           merge_catalogue(s, catalogue);
         });
       }},
      {"catalogue forgets an installed game", "c",
       [&](const std::shared_ptr<Engine>& e) {
         // Game c is left out of the catalogue while installed; whatever merge_catalogue does with
         // it, its text must differ and the document must still equal a fresh build.
         e->update_state([&](EngineState& s) {
           std::vector<client::GameInfo> catalogue;
           for (const auto& g : std::as_const(s.games)) {
             if (g.slug != "c") catalogue.push_back(listed(g, g.name));
           }
           merge_catalogue(s, catalogue);
         });
       }},
      {"message and game together", "b",
       [](const std::shared_ptr<Engine>& e) {
         // Changes a top-level record and a game in one update, so a build that refreshed only one
         // of them would fail.
         e->update_state([](EngineState& s) {
           set_message(s, "Done.");
           find_game(s, "b")->error = "Broken.";
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine per case, so unlike the previous test the cases do not stack.
    auto e = make_engine();
    ASSERT_TRUE(e);
    e->update_state([](EngineState& s) {
      s.games.clear();
      for (const char* slug : {"a", "b", "c"}) s.games.push_back(full_game(slug, std::string("Game ") + slug));
      // Game a gets a running update job so job progress has something to move, and b is
      // uninstalled so mark_installed changes it.
      GameEntry& a = s.games[0];
      a.job = Job{};
      a.job->kind = JobKind::Update;
      a.job->phase = "downloading";
      GameEntry& b = s.games[1];
      b.installed.reset();
      b.installed_version.reset();
    });
    // Returns an empty string when the slug is absent, so a game dropped from the document still
    // counts as changed.
    auto text_of = [](const Snapshot& s, std::string_view slug) {
      for (const auto& g : s.games) {
        if (g->game.slug == slug) return g->json;
      }
      return std::string();
    };
    const Snapshot before = build_snapshot(*e);
    c.write(e);
    const Snapshot after = build_snapshot(*e);
    EXPECT_NE(text_of(after, c.slug), text_of(before, c.slug));
    Snapshot fresh = e->read_state([](const EngineState& s) { return snapshot_of(s); });
    fresh.version = after.version;
    EXPECT_EQ(serialize_snapshot(after), serialize_snapshot(fresh));
  }
}

// The shell's side, able to hold the emitter inside emit(): while it is held, the test changes
// the state as often as it likes, and what the emitter makes of that no longer depends on how
// fast the machine runs the changes.
class HoldingApp : public test::RecordingApp {
 public:
  using RecordingApp::RecordingApp;

  // The next snapshot holding `marker` is recorded, then its emit() waits for release().
  void hold_next(std::string marker) {
    // Arms a single hold; emit() matches the marker against each payload.
    std::lock_guard lock(hold_mutex_);
    marker_ = std::move(marker);
  }
  // Whether the emitter is held, waiting up to `limit` for it.
  bool wait_held(std::chrono::milliseconds limit) {
    // Returns false if the emitter was not held within `limit`; the predicate also covers a hold
    // that began before this wait started.
    std::unique_lock lock(hold_mutex_);
    return changed_.wait_for(lock, limit, [this] { return held_; });
  }
  // The flag is set under the lock and the notify comes after it; released_ is never reset, so
  // once released no later hold blocks.
  void release() {
    {
      std::lock_guard lock(hold_mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

  // The event is recorded before any hold, so the held snapshot is already among the app's events
  // while the emitter waits.
  void emit(std::string_view name, std::string_view payload) override {
    RecordingApp::emit(name, payload);
    std::unique_lock lock(hold_mutex_);
    // An empty marker means no hold is armed; a non-matching payload passes straight through.
    if (marker_.empty() || payload.find(marker_) == std::string_view::npos) return;
    // Cleared so only the first matching snapshot is held.
    marker_.clear();
    held_ = true;
    changed_.notify_all();
    // wait() gives up the mutex while blocked, which lets release() and wait_held() take it.
    changed_.wait(lock, [this] { return released_; });
  }

 private:
  // Guards the marker and both flags, which the emitter thread and the test thread share.
  std::mutex hold_mutex_;
  std::condition_variable changed_;
  std::string marker_;
  bool held_ = false;
  bool released_ = false;
};

class EmitterTest : public EngineTest {
 protected:
  // The holding app replaces the fixture's app before any test calls make_engine, so the engine
  // emits through it.
  EmitterTest() : holding(std::make_shared<HoldingApp>(data_dir())) { app = holding; }
  // A failed step must not leave the emitter held when the engine shuts down.
  ~EmitterTest() override { holding->release(); }

  std::shared_ptr<HoldingApp> holding;
};

TEST_F(EmitterTest, BurstsCoalesceAndEventsArePaced) {
  // start_tasks runs the engine's background tasks, including the emitter that sends snapshots by
  // itself.
  EngineOptions o = quiet_options();
  o.start_tasks = true;
  auto e = make_engine(o);
  ASSERT_TRUE(e);
  // The first snapshot comes by itself after start.
  ASSERT_TRUE(app->wait_for_events(1));

  // The burst's first change reaches the emitter, which is held while it sends that snapshot;
  // the other 999 arrive meanwhile, and one more snapshot carries them all.
  holding->hold_next(R"("server_error":"burst 0")");
  e->update_state([](EngineState& s) { s.server_error = "burst 0"; });
  // Returns once emit() is blocked inside the "burst 0" snapshot; the 999 changes below all land
  // while it waits.
  ASSERT_TRUE(holding->wait_held(std::chrono::seconds(60)));
  for (int i = 1; i < 1000; ++i) {
    e->update_state([i](EngineState& s) { s.server_error = "burst " + std::to_string(i); });
  }
  holding->release();
  ASSERT_TRUE(app->wait_for_snapshot([](const std::string& p) {
    return p.find(R"("server_error":"burst 999")") != std::string::npos;
  }, std::chrono::seconds(60)).has_value());
  // Room for a snapshot too many to show up: several pauses' worth.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const auto events = app->events();
  const std::string key = R"("server_error":")";
  std::vector<std::string> bursts;
  for (const auto& ev : events) {
    EXPECT_EQ(ev.name, "snapshot");
    const auto at = ev.payload.find(key);
    if (at == std::string::npos) continue;
    const auto from = at + key.size();
    // Takes the text up to the next quote, which works because the burst messages contain no
    // escaped quotes.
    const std::string error = ev.payload.substr(from, ev.payload.find('"', from) - from);
    if (error.starts_with("burst ")) bursts.push_back(error);
  }
  // Exactly two burst values were ever sent: the held one and the last; the 998 between were
  // merged away.
  EXPECT_EQ(bursts, (std::vector<std::string>{"burst 0", "burst 999"}));
  for (std::size_t i = 1; i < events.size(); ++i) {
    // Every pair of neighbouring events is at least 95 ms apart, so the emitter paces sends even
    // after a hold.
    EXPECT_GE(events[i].at - events[i - 1].at, std::chrono::milliseconds(95));
  }
}

TEST_F(EmitterTest, GetSnapshotAndEventAreTheSameDocument) {
  EngineOptions o = quiet_options();
  o.start_tasks = true;
  auto e = make_engine(o);
  ASSERT_TRUE(e);
  // Once the events have caught up with the state, the last one is what get_snapshot builds.
  EXPECT_TRUE(app->wait_for_snapshot([&](const std::string& p) { return p == serialize_snapshot(build_snapshot(*e)); },
                                     std::chrono::seconds(60))
                  .has_value());
}

TEST(GameOrderTest, SortsByLowerCaseUtf8Stably) {
  // Uses each name as its slug too, sorts, and returns the names in their new order.
  auto names = [](std::vector<std::string> in) {
    std::vector<GameEntry> games;
    for (auto& n : in) {
      GameEntry g;
      g.slug = n;
      g.name = n;
      games.push_back(g);
    }
    sort_games_by_name(games);
    std::vector<std::string> out;
    for (auto& g : games) out.push_back(g.name);
    return out;
  };
  // "A" and "a" lower to the same key, so each keeps its input order; comparing these two lines
  // shows the sort is stable.
  EXPECT_EQ(names({"b", "A", "a"}), (std::vector<std::string>{"A", "a", "b"}));
  EXPECT_EQ(names({"b", "a", "A"}), (std::vector<std::string>{"a", "A", "b"}));
  // A name that is a prefix of another sorts first.
  EXPECT_EQ(names({"Doom II", "Doom"}), (std::vector<std::string>{"Doom", "Doom II"}));
  // The name starting with non-ASCII bytes sorts after both ASCII names, ignoring that "Zork" is
  // capitalised.
  EXPECT_EQ(names({"\xc3\xa9t\xc3\xa9", "Zork", "alpha"}),
            (std::vector<std::string>{"alpha", "Zork", "\xc3\xa9t\xc3\xa9"}));
  // Capital sigma lowers to the final form at the end of a word.
  EXPECT_EQ(unicode_lower("\xce\x9f\xce\xa3"), "\xce\xbf\xcf\x82");
  // The lowered form here equals the name used in the sort case above.
  EXPECT_EQ(unicode_lower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");
}

// Ids start at 1 on a new state and rise by one per call, even when the text repeats, so a
// repeated text still gets a new id.
TEST(MessageTest, IdsRiseByOne) {
  EngineState st;
  set_message(st, "one");
  EXPECT_EQ(st.message->id, 1u);
  set_message(st, "one");
  EXPECT_EQ(st.message->id, 2u);
  EXPECT_EQ(st.message->text, "one");
}

}  // namespace
}  // namespace playvane::engine
