/*
 * Covers the launcher's self-update from start to finish. check_for_launcher_update reads a
 * release feed from a loopback https server, compares the offered version with the running one,
 * and reports progress through the engine state and its snapshots. For a newer version it
 * downloads and verifies the release into the engine's pending slot.
 * install_pending_launcher_update later writes that slot over the program named by APPIMAGE and
 * asks the app to restart. The fixture's request handlers run on the server's threads and share
 * the feed text, a hit counter and a hold flag with the test through mu_ and cv_.
 */
#include "playvane/engine/launcher_update.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "playvane/engine/snapshot.h"
#include "updater/minisign_tool.h"
#include "updater/tls_server.h"
#include "updater/update_bytes.h"

namespace playvane::engine {
namespace {

using test::EngineTest;
using test::RecordingApp;
using test::ScopedEnv;
using updater::testing::MinisignKey;
using updater::testing::TlsServer;

// The engine reads the feed address from this environment variable; each test sets it for its own
// scope with ScopedEnv.
constexpr const char* kFeedVariable = "PLAYVANE_LAUNCHER_UPDATE_URL";
// Download handlers send the content in pieces of this size. For the 307200-byte content that is
// nine full pieces and a last one of 12288 bytes.
constexpr std::size_t kPiece = 32 * 1024;

LauncherUpdateState update_state_of(const Engine& e) {
  return e.read_state([](const EngineState& s) { return s.launcher_update; });
}

// Takes the lock the engine guards the slot with and returns a shared copy of the pointer, so the
// test can compare it and read through it.
std::shared_ptr<PendingLauncherUpdate> pending_of(Engine& e) {
  std::lock_guard lock(e.pending_update_lock);
  return e.pending_launcher_update;
}

// Polls `done` until it holds or the deadline passes.
bool eventually(const std::function<bool()>& done, std::chrono::seconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // Polls every 5 ms. Returns false only once the deadline has passed with done() still false.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Each snapshot is a JSON text; only its launcher_update member is returned.
nlohmann::json launcher_update_of(const std::string& snapshot) {
  return nlohmann::json::parse(snapshot)["launcher_update"];
}

// Runs one check that must fail and checks that the state shows that failure; returns its text.
std::string failing_check(Engine& e) {
  auto checked = check_for_launcher_update(e);
  EXPECT_FALSE(checked.ok());
  if (checked.ok()) return {};
  const auto u = update_state_of(e);
  EXPECT_EQ(u.phase, "failed");
  EXPECT_EQ(u.error, checked.error());
  // A failed check still records when it ran.
  EXPECT_TRUE(u.checked_ms);
  return checked.error();
}

// A launcher release feed on https loopback, signed with a key made for the test; the engine
// trusts the server's certificate and that key through its options.
class LauncherUpdateTest : public EngineTest {
 protected:
  void SetUp() override {
    auto& http = server_.http();
    // Counts the hit, records the user agent and wakes any waiter. It then blocks while hold_feed_
    // is set, for at most 20 s; wait_for releases mu_ meanwhile so the test can clear the flag.
    // The feed text is read only after that wait.
    http.Get("/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++feed_hits_;
      feed_user_agent_ = req.get_header_value("User-Agent");
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(20), [this] { return !hold_feed_; });
      res.set_content(feed_, "application/json");
    });
    http.Get("/playvane", [this](const httplib::Request&, httplib::Response& res) {
      // A length is declared up front here, so the engine can report total_bytes.
      res.set_content_provider(content_.size(), "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return send_piece(offset, sink);
                               });
    });
    http.Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
      // With no declared length, the provider must end the stream itself with done() once every
      // byte has been sent.
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= content_.size()) {
          sink.done();
          return true;
        }
        return send_piece(offset, sink);
      });
    });
    http.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // Serves a shell script. One case signs it properly, so the download is refused by its content
    // rather than by its signature.
    http.Get("/script", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(script_, "application/octet-stream");
    });
    // The feed never sends a byte. The engine's low-speed limit, set in
    // StalledFeedOrDownloadEndsFailed, is what ends the request.
    http.Get("/stalled.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink&) {
        server_.stall(std::chrono::seconds(60));
        return false;
      });
    });
    // Sends whole pieces from offsets 0 to 131072, which stops short of half of 307200 (153600),
    // then stalls. The download starts and never finishes.
    http.Get("/stalled", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(content_.size(), "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= content_.size() / 2) {
                                   server_.stall(std::chrono::seconds(60));
                                   return false;
                                 }
                                 return sink.write(content_.data() + offset, kPiece);
                               });
    });
    server_.start();
  }

  // One piece of the download; at half-way, waits (if asked) until the page has seen it.
  bool send_piece(std::size_t offset, httplib::DataSink& sink) {
    // half_reached_ makes the hook run only for the first piece at or past half-way. The hook runs
    // on the server's thread, so the download is held there until it returns.
    if (offset >= content_.size() / 2 && at_half_ && !half_reached_.exchange(true)) at_half_();
    const auto n = std::min(kPiece, content_.size() - offset);
    return sink.write(content_.data() + offset, n);
  }

  // The feed offers `version` at `path`, with `notes`, signed over `signed_content`.
  void offer(const std::string& version, const std::string& path = "/playvane",
             const std::string& notes = "Release notes", const std::string* signed_content = nullptr) {
    // Signing other bytes than the ones served lets a case build a feed whose signature does not
    // match the download.
    const auto sig = key_.sign(signed_content ? *signed_content : content_,
                               "timestamp:1700000000\tfile:playvane\tversion:" + version);
    // The feed gives the version and notes, and for linux-x86_64 the download address and its
    // signature.
    nlohmann::json feed = {{"version", version},
                           {"notes", notes},
                           {"platforms", {{"linux-x86_64", {{"url", server_.url(path)}, {"signature", sig}}}}}};
    // feed_ is read by the feed handler on a server thread, so it is written under mu_.
    std::lock_guard lock(mu_);
    feed_ = feed.dump();
  }

  EngineOptions options() {
    EngineOptions o = quiet_options();
    // The engine trusts the test key and the test server's certificate. A 5 ms snapshot pause
    // keeps the page's view close behind each change.
    o.launcher_updater.pubkey = key_.pubkey();
    o.launcher_updater.ca_file = server_.ca_file().string();
    o.snapshot_pause = std::chrono::milliseconds(5);
    return o;
  }

  // An engine whose snapshots reach `app`, without the other background loops.
  std::shared_ptr<Engine> engine_with_emitter(EngineOptions o) {
    auto e = make_engine(std::move(o));
    // The emitter's task keeps its own copy of the shared pointer, so the engine outlives the
    // loop.
    if (e) e->runtime.spawn([e] { snapshot_emitter(e); });
    return e;
  }

  int feed_hits() {
    std::lock_guard lock(mu_);
    return feed_hits_;
  }

  MinisignKey key_;
  // 307200 bytes that the download's program check accepts, as
  // GoodUpdateIsDownloadedVerifiedAndKept shows.
  const std::string content_ = updater::testing::program_bytes(300 * 1024, 7);
  const std::string script_ = "#!/bin/sh\necho 'not the launcher'\n";
  // Set by a test to run once at half-way through a download; left empty, no download waits.
  std::function<void()> at_half_;
  std::atomic<bool> half_reached_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string feed_ = "{}";
  int feed_hits_ = 0;
  std::string feed_user_agent_;
  // While true, the feed handler holds every request open; guarded by mu_.
  bool hold_feed_ = false;
  // Last, so that it stops before the content and the feed its handlers read go away.
  TlsServer server_;
};

// An address that is only blanks turns updates off. Snapshots show "disabled", and a check fails
// without a recorded error or time. The feed is never contacted.
TEST_F(LauncherUpdateTest, BlankFeedAddressTurnsUpdatesOff) {
  ScopedEnv feed(kFeedVariable, "   ");
  EngineOptions o = options();
  o.start_tasks = true;
  o.start_launcher_update_loop = true;
  auto e = make_engine(o);
  ASSERT_TRUE(e);
  ASSERT_TRUE(app->wait_for_snapshot([](const std::string& p) {
    return launcher_update_of(p)["phase"] == "disabled";
  }));

  auto checked = check_for_launcher_update(*e);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), "Updates aren't set up for this build.");
  const auto u = update_state_of(*e);
  EXPECT_EQ(u.phase, "disabled");
  EXPECT_FALSE(u.error);
  EXPECT_FALSE(u.checked_ms);
  EXPECT_EQ(feed_hits(), 0);
}

// Both addresses are refused before any request is made. Only the start of the error is compared,
// because the parser's own reason follows it. The failure time is no earlier than the check.
TEST_F(LauncherUpdateTest, AddressesTheUpdaterRefuses) {
  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {server_.http_url("/latest.json"), "The configured updater endpoint must use a secure protocol like `https`."},
      {"not a url", "The update address not a url isn't valid: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ScopedEnv feed(kFeedVariable, c.address.c_str());
    auto e = make_engine(options());
    ASSERT_TRUE(e);
    const auto before = now_unix_ms();
    const auto error = failing_check(*e);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_GE(update_state_of(*e).checked_ms.value_or(0), before);
  }
  EXPECT_EQ(feed_hits(), 0);
}

// The running version here is 0.1.1, as the user agent shows. An equal version, an older one and a
// prerelease of 0.1.1 all count as up to date. Every check fetches the feed again, so the hit
// count rises by one each time across all the engines.
TEST_F(LauncherUpdateTest, SameOrOlderVersionIsUpToDateAndChecksAgain) {
  ScopedEnv feed(kFeedVariable, server_.url("/latest.json").c_str());
  int hits = 0;
  for (const char* version : {"0.1.1", "0.1.0", "0.1.1-rc.1"}) {
    SCOPED_TRACE(version);
    offer(version);
    auto e = make_engine(options());
    ASSERT_TRUE(e);
    for (int round = 0; round < 2; ++round) {
      auto checked = check_for_launcher_update(*e);
      EXPECT_TRUE(checked.ok()) << checked.error();
      EXPECT_EQ(feed_hits(), ++hits);
      const auto u = update_state_of(*e);
      EXPECT_EQ(u.phase, "up_to_date");
      EXPECT_FALSE(u.error);
      EXPECT_FALSE(u.version);
      EXPECT_TRUE(u.checked_ms);
    }
    EXPECT_FALSE(pending_of(*e));
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(feed_user_agent_, "playvane-launcher/0.1.1 (linux)");
}

// Every download failure leaves the offered version in the state, and no update in the slot and no
// message. Notes that are only blanks are shown as absent.
TEST_F(LauncherUpdateTest, DownloadFailuresKeepTheUpdatesVersionAndNotes) {
  ScopedEnv feed(kFeedVariable, server_.url("/latest.json").c_str());
  const std::string other = "not the launcher that was signed";
  struct Case {
    const char* name;
    std::string path;
    std::string notes;
    const std::string* signed_content;
    std::uint64_t max_bytes;
    std::string error;  // the whole text, or its beginning when it ends in ": "
    std::optional<std::string> shown_notes;
  } cases[] = {
      {"missing", "/missing", "Fixes", nullptr, updater::kDefaultMaxDownloadBytes,
       "Couldn't download Playvane 0.2.0: Download request failed with status: 404 Not Found", "Fixes"},
      {"bad signature", "/playvane", "Fixes", &other, updater::kDefaultMaxDownloadBytes,
       "Couldn't download Playvane 0.2.0: ", "Fixes"},
      // Signed, but not a program: it never waits in the slot for an install.
      {"signed script", "/script", "Fixes", &script_, updater::kDefaultMaxDownloadBytes,
       "Couldn't download Playvane 0.2.0: the download isn't a program (not an ELF executable)", "Fixes"},
      {"too large", "/playvane", " \n\t ", nullptr, 100 * 1024,
       "Couldn't download Playvane 0.2.0: the download is larger than 102400 bytes, the most a launcher update "
       "may be",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer("0.2.0", c.path, c.notes, c.signed_content);
    EngineOptions o = options();
    o.launcher_updater.max_download_bytes = c.max_bytes;
    auto e = make_engine(o);
    ASSERT_TRUE(e);
    const auto error = failing_check(*e);
    // An expected text ending in ": " is a prefix, and some reason must follow it.
    if (c.error.ends_with(": ")) {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      EXPECT_GT(error.size(), c.error.size());
    } else {
      EXPECT_EQ(error, c.error);
    }
    const auto u = update_state_of(*e);
    EXPECT_EQ(u.version, "0.2.0");
    EXPECT_EQ(u.notes, c.shown_notes);
    EXPECT_FALSE(pending_of(*e));
    EXPECT_FALSE(e->read_state([](const EngineState& s) { return s.message.has_value(); }));
  }
  // The bound a launcher update may not pass, unless a test sets another.
  EXPECT_EQ(EngineOptions{}.launcher_updater.max_download_bytes, 512ull * 1024 * 1024);
}

// The page watches a good update go through "downloading" with rising counters to "ready"; with
// a declared length and without one.
TEST_F(LauncherUpdateTest, GoodUpdateIsDownloadedVerifiedAndKept) {
  // The same update is fetched with a declared length and chunked, without one. Before any bytes
  // arrive, even the declared case shows total_bytes as null.
  for (const char* path : {"/playvane", "/chunked"}) {
    SCOPED_TRACE(path);
    const bool declared = std::string(path) == "/playvane";
    // A fresh app per round, so its recorded events belong to this round only.
    app = std::make_shared<RecordingApp>(data_dir());
    ScopedEnv feed(kFeedVariable, server_.url("/latest.json").c_str());
    offer("0.2.0", path);
    auto e = engine_with_emitter(options());
    ASSERT_TRUE(e);
    // One message before the update makes the ready message the second one, expected below with id
    // 2.
    e->update_state([](EngineState& s) { set_message(s, "earlier"); });
    const auto half = content_.size() / 2;
    // Half-way through, the download waits until a snapshot has shown its progress.
    half_reached_ = false;
    // Captures locals by reference and runs on the server's thread. It is cleared at the end of
    // each round for that reason.
    at_half_ = [&] {
      EXPECT_TRUE(app->wait_for_snapshot([&](const std::string& p) {
        const auto u = launcher_update_of(p);
        return u["phase"] == "downloading" && u["done_bytes"].get<std::uint64_t>() >= half;
      }));
    };
    const int hits_before = feed_hits();

    auto checked = check_for_launcher_update(*e);
    ASSERT_TRUE(checked.ok()) << checked.error();
    const auto last = app->wait_for_snapshot(
        [](const std::string& p) { return launcher_update_of(p)["phase"] == "ready"; });
    ASSERT_TRUE(last);

    // What the page saw, in order.
    std::uint64_t done = 0;
    bool saw_middle = false;
    std::string phase;
    for (const auto& ev : app->events()) {
      const auto u = launcher_update_of(ev.payload);
      const std::string now = u["phase"];
      if (now == "downloading") {
        // "downloading" may only follow no phase, "checking" or itself. done_bytes never falls,
        // and some snapshot must show a value strictly between 0 and the full size.
        EXPECT_TRUE(phase == "" || phase == "checking" || phase == "downloading") << phase;
        const auto d = u["done_bytes"].get<std::uint64_t>();
        EXPECT_GE(d, done);
        done = d;
        if (d > 0 && d < content_.size()) saw_middle = true;
        if (declared && d > 0) {
          EXPECT_EQ(u["total_bytes"], content_.size());
        } else {
          EXPECT_TRUE(u["total_bytes"].is_null());
        }
        EXPECT_EQ(u["version"], "0.2.0");
      }
      phase = now;
    }
    EXPECT_TRUE(saw_middle);

    const auto u = launcher_update_of(*last);
    EXPECT_EQ(u["version"], "0.2.0");
    EXPECT_EQ(u["notes"], "Release notes");
    EXPECT_EQ(u["done_bytes"], content_.size());
    if (declared) {
      EXPECT_EQ(u["total_bytes"], content_.size());
    } else {
      EXPECT_TRUE(u["total_bytes"].is_null());
    }
    EXPECT_TRUE(u["error"].is_null());
    EXPECT_TRUE(u["checked_ms"].is_number());
    const auto message = nlohmann::json::parse(*last)["message"];
    EXPECT_EQ(message["id"], 2);
    EXPECT_EQ(message["text"], "Playvane 0.2.0 is ready. Restart to update.");

    const auto pending = pending_of(*e);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->update.version_text, "0.2.0");
    EXPECT_EQ(std::string(pending->bytes.begin(), pending->bytes.end()), content_);

    // While an update waits for the restart, a check does nothing.
    const auto before = update_state_of(*e);
    // A ready update makes the check return success at once. It neither fetches the feed (the hit
    // count stays at one more than before) nor touches checked_ms or the slot.
    EXPECT_TRUE(check_for_launcher_update(*e).ok());
    const auto after = update_state_of(*e);
    EXPECT_EQ(after.phase, "ready");
    EXPECT_EQ(after.checked_ms, before.checked_ms);
    EXPECT_EQ(feed_hits(), hits_before + 1);
    EXPECT_EQ(pending_of(*e), pending);
    at_half_ = nullptr;
  }
}

// A limit of 1 byte per second over 1 second ends a request that sends nothing. A stalled feed
// fails the check itself, and a stalled download fails as a download of 0.2.0.
TEST_F(LauncherUpdateTest, StalledFeedOrDownloadEndsFailed) {
  ScopedEnv feed(kFeedVariable, server_.url("/latest.json").c_str());
  struct Case {
    const char* feed_path;
    std::string error;
  } cases[] = {
      {"/stalled.json", "Couldn't check for a launcher update: "},
      {"/latest.json", "Couldn't download Playvane 0.2.0: "},
  };
  offer("0.2.0", "/stalled");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feed_path);
    // Overrides the outer address for this case only.
    ScopedEnv address(kFeedVariable, server_.url(c.feed_path).c_str());
    EngineOptions o = options();
    o.launcher_updater.low_speed_limit = 1;
    o.launcher_updater.low_speed_time = std::chrono::seconds(1);
    auto e = make_engine(o);
    ASSERT_TRUE(e);
    const auto error = failing_check(*e);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

// The first check is held inside the feed request, in the "checking" phase. A second check during
// that time succeeds at once without a second request. Releasing the hold lets the first check
// finish as up to date.
TEST_F(LauncherUpdateTest, SecondCheckWhileCheckingReturnsAtOnce) {
  ScopedEnv feed(kFeedVariable, server_.url("/latest.json").c_str());
  offer("0.1.1");
  auto e = make_engine(options());
  ASSERT_TRUE(e);
  {
    std::lock_guard lock(mu_);
    hold_feed_ = true;
  }
  std::thread first([&] { EXPECT_TRUE(check_for_launcher_update(*e).ok()); });
  {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [this] { return feed_hits_ == 1; }));
  }
  EXPECT_EQ(update_state_of(*e).phase, "checking");
  EXPECT_TRUE(check_for_launcher_update(*e).ok());
  EXPECT_EQ(feed_hits(), 1);
  {
    std::lock_guard lock(mu_);
    hold_feed_ = false;
  }
  // Notified after mu_ is released, so the woken handler can take the lock at once.
  cv_.notify_all();
  first.join();
  EXPECT_EQ(update_state_of(*e).phase, "up_to_date");
}

// With a 1 s interval, the first check at start and at least one more reach the feed within the 20
// s that eventually allows.
TEST_F(LauncherUpdateTest, LoopChecksAtStartAndAgainAfterItsInterval) {
  ScopedEnv feed(kFeedVariable, server_.url("/latest.json").c_str());
  offer("0.1.1");
  EngineOptions o = options();
  o.start_tasks = true;
  o.start_launcher_update_loop = true;
  o.launcher_update_interval = std::chrono::seconds(1);
  auto e = make_engine(o);
  ASSERT_TRUE(e);
  ASSERT_TRUE(app->wait_for_snapshot([](const std::string& p) {
    return launcher_update_of(p)["phase"] == "up_to_date";
  }));
  EXPECT_TRUE(eventually([&] { return feed_hits() >= 2; }));
  // The launcher's own interval.
  EXPECT_EQ(EngineOptions{}.launcher_update_interval, std::chrono::seconds(21600));
}

// The restart command's install: what it refuses, what a failure keeps, and the restart.
class InstallPendingUpdateTest : public EngineTest {
 protected:
  // Puts an update straight into the slot, under the engine's lock, without any download.
  static void fill_slot(Engine& e, std::string bytes) {
    auto pending = std::make_shared<PendingLauncherUpdate>();
    pending->update.version_text = "0.2.0";
    pending->bytes.assign(bytes.begin(), bytes.end());
    std::lock_guard lock(e.pending_update_lock);
    e.pending_launcher_update = std::move(pending);
  }
};

// Stands in for the shell's restart, which replaces the process: the test sees it as a throw.
struct RestartRequested {};
// restart throws, so control comes back to the test instead of the process ending.
class RestartingApp : public RecordingApp {
 public:
  using RecordingApp::RecordingApp;
  [[noreturn]] void restart() override { throw RestartRequested{}; }
};

// Refusals follow this order: a running job comes first, then a publish in progress. A publish
// that is done or failed leaves only the empty slot to refuse on.
TEST_F(InstallPendingUpdateTest, RefusesWhileBusyOrWithoutAnUpdate) {
  auto e = make_engine();
  ASSERT_TRUE(e);
  auto expect_refusal = [&](const std::string& text) {
    auto r = install_pending_launcher_update(*e);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), text);
  };
  e->update_state([](EngineState& s) {
    GameEntry g;
    g.slug = "g";
    g.job = Job{};
    s.games.push_back(g);
    s.publish = PublishState{};
    s.publish->phase = "uploading";
  });
  expect_refusal("Wait for downloads to finish, or cancel them, before restarting.");
  e->update_state([](EngineState& s) { s.games.clear(); });
  expect_refusal("Wait for the build to finish publishing before restarting.");
  for (const char* ended : {"done", "failed"}) {
    e->update_state([&](EngineState& s) { s.publish->phase = ended; });
    expect_refusal("No update has been downloaded yet.");
  }
}

TEST_F(InstallPendingUpdateTest, FailedInstallKeepsTheUpdate) {
  // APPIMAGE names a file inside a missing folder, so writing the program fails. The update stays
  // in the slot.
  ScopedEnv appimage("APPIMAGE", (tmp / "missing" / "Playvane.AppImage").c_str());
  auto e = make_engine();
  ASSERT_TRUE(e);
  fill_slot(*e, "new build");
  auto r = install_pending_launcher_update(*e);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Couldn't install the update: ", 0), 0u) << r.error();
  EXPECT_TRUE(pending_of(*e));
}

TEST_F(InstallPendingUpdateTest, InstallReplacesTheProgramEmptiesTheSlotAndRestarts) {
  const auto program = tmp.write("Playvane.AppImage", "old build");
  ScopedEnv appimage("APPIMAGE", program.c_str());
  app = std::make_shared<RestartingApp>(data_dir());
  auto e = make_engine();
  ASSERT_TRUE(e);
  fill_slot(*e, "new build");
  // The throw shows that restart was reached only after the file was written and the slot emptied,
  // both checked below.
  EXPECT_THROW((void)install_pending_launcher_update(*e), RestartRequested);
  EXPECT_EQ(playvane::testing::read_bytes(program), "new build");
  EXPECT_FALSE(pending_of(*e));
}

}  // namespace
}  // namespace playvane::engine
