// A drive that is slow is not a drive that is away. A library whose drive answers every call, however
// late (a share over a network at a millisecond or ten a call: our slow FUSE drive), is never shown
// as not answering and no command on it is refused. A library whose drive answers only after a
// while (a disk spinning up: an exFAT drive whose FUSE driver is stopped at the start) shows the
// games the launcher remembers of it from the start, and once it answers its games get at once what
// the start would have given them: the plan of their update, their branch, and the automatic update.
// A drive that never answers shows the remembered games too, and as not answering once a call has
// been out longer than the bound. The drives need the namespace of
// testing/in_own_mount_namespace.sh (ctest runs these there); elsewhere the tests skip.
//
// Every engine call made while a drive is stopped runs off the test's thread with a bound, and the
// drive answers again whichever way the test ends, so a call stuck there fails the test rather than
// hanging it.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "bounded_calls.h"
#include "jobs_fixture.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/library_file.h"
#include "playvane/engine/library_drive_work.h"
#include "playvane/engine/library_scan.h"
#include "playvane/testing/image_drive.h"
#include "playvane/testing/slow_drive.h"

namespace playvane::engine {
namespace {

using test::JobsTest;
using playvane::testing::FileSpec;
using playvane::testing::ImageDrive;
using playvane::testing::random_bytes;
using playvane::testing::read_bytes;
using playvane::testing::SlowDrive;
using playvane::testing::write_bytes;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Long enough for any step on a loaded machine; a step that waits on a stopped drive never ends.
constexpr std::chrono::seconds kPatience{60};

using test::BoundedCalls;
using test::EnginesAtEnd;

// The page's commands that name a library, as app/native/src/job_commands.cc sends them to the
// engine: what they read or write on the library's drive goes through wait_on_library_drive, which
// waits however slow the drive is (only the player's Cancel ends it, and these never cancel).

// install with a library chosen: its marker read on its drive, then the job begun into it.
Status<std::string> install_into(const std::shared_ptr<Engine>& engine, const std::string& slug,
                                 const std::string& library) {
  auto marker = std::make_shared<std::optional<Result<LibraryRef, std::string>>>();
  const bool answered = wait_on_library_drive(*engine, library, [marker, library] {
    auto parsed = parse_library_file(fs::path(library) / "library.json");
    if (!parsed) {
      marker->emplace(fail(parsed.error().text()));
    } else if (!*parsed) {
      marker->emplace(fail("The library at " + library + " isn't there. Is its drive connected?"));
    } else {
      marker->emplace(LibraryRef{fs::path(library), (*parsed)->id});
    }
  }, nullptr) == DriveWaits::Waited::Ended;
  if (!answered || !marker->has_value()) return fail("The library at " + library + " isn't answering.");
  if (!**marker) return fail((*marker)->error());
  engine->update_state([&](EngineState& s) {
    if (GameEntry* g = find_game(s, slug); g != nullptr && !g->installed) g->install_target = (*marker)->value();
  });
  return begin_job(engine, slug, JobKind::Install);
}

// set_channel of an installed game: install.json rewritten on its library's drive.
Status<std::string> set_channel(const std::shared_ptr<Engine>& engine, const std::string& slug,
                                const std::string& channel) {
  const auto library = engine->read_state([&](const EngineState& s) -> std::optional<std::string> {
    const GameEntry* g = find_game(s, slug);
    if (g == nullptr || !g->installed) return std::nullopt;
    return g->installed->path.string();
  });
  if (!library) return switch_channel(*engine, slug, channel);
  auto switched = std::make_shared<std::optional<Status<std::string>>>();
  const bool answered = wait_on_library_drive(*engine, *library, [engine, slug, channel, switched] {
    switched->emplace(switch_channel(*engine, slug, channel));
  }, nullptr) == DriveWaits::Waited::Ended;
  if (!answered || !switched->has_value()) return fail("The library at " + *library + " isn't answering.");
  return std::move(**switched);
}

// The snapshot's parts that the tests look at.
nlohmann::json parsed(const std::string& snapshot) {
  auto json = nlohmann::json::parse(snapshot, nullptr, false);
  return json.is_discarded() ? nlohmann::json::object() : json;
}
// The game `slug` as a snapshot shows it; null when it is not listed.
nlohmann::json shown(const std::string& snapshot, const std::string& slug) {
  for (const auto& g : parsed(snapshot).value("games", nlohmann::json::array())) {
    if (g.value("slug", "") == slug) return g;
  }
  return nullptr;
}
// The library at `path` as a snapshot shows it; null when it is not listed.
nlohmann::json library_shown(const std::string& snapshot, const std::string& path) {
  for (const auto& l : parsed(snapshot).value("libraries", nlohmann::json::array())) {
    if (l.value("path", "") == path) return l;
  }
  return nullptr;
}
// Whether the game shows as installed at `version` in the library at `library`.
bool shown_installed(const nlohmann::json& g, const std::string& version, const std::string& library) {
  return g.is_object() && g.value("installed_version", nlohmann::json()) == version &&
         g.value("library", nlohmann::json()) == library && g.value("status", "") != "not_installed";
}

class DriveFixture : public JobsTest {
 protected:
  // The launcher's own start: the first scan, then the snapshots and the refresh loop, its own bound
  // for a drive's answer.
  EngineOptions launcher_options() const {
    EngineOptions o = quiet_options();
    o.start_tasks = true;
    o.start_refresh_loop = true;
    o.watch_interval = watch_interval;
    o.drive_answer_bound = EngineOptions{}.drive_answer_bound;
    return o;
  }

  // settings.json as the player's: the default library, then `second`.
  void write_settings(const fs::path& second, bool auto_download, std::uint64_t check_interval_secs = 60) {
    write_bytes(data_dir() / "settings.json",
                "{\"api_url\":\"" + service.url() + "\",\"libraries\":[\"" + library().string() + "\",\"" +
                    second.string() + "\"],\"check_interval_secs\":" + std::to_string(check_interval_secs) +
                    ",\"auto_download\":" + (auto_download ? "true" : "false") + "}");
  }

  // The launcher started as the player starts it, its start bounded; none, with the failure
  // recorded, when it did not start in time or failed.
  std::shared_ptr<Engine> start_launcher(EngineOptions options) {
    const auto made = calls([app = app, options = std::move(options), &at_end = engines_at_end] {
      auto made = new_engine(app, options);
      if (made) at_end.keep(made.value());
      return made;
    });
    if (!made) {
      ADD_FAILURE() << "the launcher did not start in " << kPatience.count() << " s; last snapshot: " << last_snapshot();
      return nullptr;
    }
    if (!*made) {
      ADD_FAILURE() << made->error();
      return nullptr;
    }
    return made->value();
  }

  std::string last_snapshot() const {
    const auto events = app->events();
    return events.empty() ? "(no snapshot)" : events.back().payload;
  }
  // The snapshots the launcher has emitted, in order.
  std::vector<std::string> snapshots() const {
    std::vector<std::string> out;
    for (const auto& e : app->events()) out.push_back(e.payload);
    return out;
  }
  // The first snapshot emitted after `before` of them; none when it did not come in time.
  std::optional<std::string> first_snapshot_after(std::size_t before) {
    if (!app->wait_for_events(before + 1, kPatience)) return std::nullopt;
    return app->events()[before].payload;
  }

  EnginesAtEnd engines_at_end;
  BoundedCalls calls;  // after the engines: joined before they shut down
};

// Our slow drive itself: every call passes through to the backing folder, each answered no sooner
// than its delay, and the backing folder's size is told.
TEST(SlowDrive, PassesEveryCallThroughEachAnsweredLate) {
  const playvane::testing::TempDir tmp;
  constexpr milliseconds kDelay{10};
  const SlowDrive drive(tmp.mkdir("slow"), kDelay, SlowDrive::KernelCache::Off);
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  const fs::path at = tmp.path() / "slow";

  fs::create_directories(at / "state" / "game");
  write_bytes(at / "state" / "game" / "install.json", "{\"game\":\"game\"}");
  fs::rename(at / "state" / "game" / "install.json", at / "state" / "game" / "moved.json");
  fs::create_symlink("moved.json", at / "state" / "game" / "link");
  EXPECT_EQ(read_bytes(drive.backing_folder() / "state" / "game" / "moved.json"), "{\"game\":\"game\"}");
  EXPECT_EQ(read_bytes(at / "state" / "game" / "link"), "{\"game\":\"game\"}");
  EXPECT_FALSE(fs::exists(drive.backing_folder() / "state" / "game" / "install.json"));
  fs::resize_file(at / "state" / "game" / "moved.json", 4);
  EXPECT_EQ(read_bytes(drive.backing_folder() / "state" / "game" / "moved.json"), "{\"ga");
  fs::remove_all(at / "state");
  EXPECT_FALSE(fs::exists(drive.backing_folder() / "state"));

  struct statvfs size {};
  ASSERT_EQ(::statvfs(at.c_str(), &size), 0);
  EXPECT_GT(size.f_blocks, 0u);

  const auto began = steady_clock::now();
  struct stat st {};
  ASSERT_EQ(::stat((at / "missing").c_str(), &st), -1);
  EXPECT_GE(steady_clock::now() - began, kDelay) << "a call was answered before its delay";
}

// A scan of the share's 100 games takes some 1.6 s at 1 ms a call and 15 s at 10 ms (names and
// attributes kept for a second; without, 7 s and a minute): what waits on the share waits this long.
constexpr std::chrono::minutes kSharePatience{5};

// A share of 100 installed games, each call answered after the delay, mounted as shares are: the
// kernel keeps names and attributes for a second.
class SlowShareTest : public DriveFixture, public ::testing::WithParamInterface<milliseconds> {
 protected:
  static constexpr int kGames = 100;
  static std::string slug_of(int i) { return "game-" + std::string(i < 10 ? "00" : "0") + std::to_string(i); }
  static std::vector<FileSpec> build(const std::string& version) {
    return {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data.bin", "build " + version}};
  }
};

// Over a minute and more of refreshes (the refresh loop's waits made short) the library of the share
// is never shown as not answering, and the commands that name it, sent one after another for a
// minute (an install into it, then the game's uninstall, and set_channel on one of its games), are
// never refused.
TEST_P(SlowShareTest, ALibraryOnAShareThatAnswersEveryCallLateIsNeverShownAsNotAnswering) {
  const fs::path root = tmp.mkdir("share");
  std::optional<SlowDrive> drive;
  drive.emplace(root, GetParam(), SlowDrive::KernelCache::Kept);
  if (!drive->mounted()) GTEST_SKIP() << drive->error();
  const fs::path share = root / "Playvane";
  // The games are installed through the backing folder, at once: the same files the share shows.
  const fs::path backing = drive->backing_folder() / "Playvane";
  {
    auto installing = start_engine(quiet_options(), {backing.string()});
    const auto claimed = claim_library_at(backing);
    ASSERT_TRUE(claimed) << claimed.error();
    for (int i = 0; i < kGames; ++i) {
      const std::string slug = slug_of(i);
      service.publish(slug, "1", build("1"), launch_options("run.sh"));
      add_catalogue_game(*installing, slug);
      installing->update_state([&](EngineState& s) { find_game(s, slug)->install_target = claimed.value(); });
      const auto begun = begin_job(installing, slug, JobKind::Install);
      ASSERT_TRUE(begun) << slug << ": " << begun.error();
      // The first alone: an install begun while another is the library's first finds a game's
      // record there and no games folder yet, which is refused today ("…/games isn't there").
      // That is not what these tests are about.
      if (i == 0) {
        ASSERT_TRUE(wait_idle(*installing, slug, kSharePatience));
      }
    }
    for (int i = 0; i < kGames; ++i) {
      ASSERT_TRUE(wait_idle(*installing, slug_of(i), kSharePatience));
      const auto g = game(*installing, slug_of(i));
      ASSERT_FALSE(g->error) << slug_of(i) << ": " << *g->error;
      ASSERT_EQ(g->installed_version, "1");
    }
    installing->shutdown();
  }
  // A branch to switch the first game to, and a game to install into the share.
  playvane::testing::PublishOptions beta = launch_options("run.sh");
  beta.channel = "beta";
  service.publish(slug_of(0), "1-beta", build("1-beta"), beta);
  service.publish("extra", "1", build("extra"), launch_options("run.sh"));
  write_settings(share, /*auto_download=*/false, 30);

  EngineOptions options = launcher_options();
  options.refresh_interval_scale = 0.01;
  const auto engine = start_launcher(options);
  ASSERT_TRUE(engine);

  // Every state, sampled, and every snapshot.
  std::atomic<bool> sampling{true};
  std::atomic<int> samples{0}, not_answering{0};
  std::thread sampler([&] {
    while (sampling) {
      const auto answering = engine->read_state([&](const EngineState& s) -> std::optional<bool> {
        for (const auto& l : s.libraries) {
          if (l.path == share.string()) return l.answering;
        }
        return std::nullopt;
      });
      ++samples;
      if (answering == false) ++not_answering;
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  struct JoinAtEnd {
    std::atomic<bool>& sampling;
    std::thread& sampler;
    ~JoinAtEnd() {
      sampling = false;
      sampler.join();
    }
  } join_at_end{sampling, sampler};

  // The catalogue lists the branch to switch to. The commands are sent whether or not it came.
  EXPECT_TRUE(test::wait_until(
      [&] {
        const auto g = game(*engine, slug_of(0));
        return g && g->installed && g->channels.contains("beta") && game(*engine, "extra");
      },
      kSharePatience))
      << "the launcher does not list the share's games with the catalogue; " << slug_of(0) << ": "
      << shown(last_snapshot(), slug_of(0)).dump() << ", the share: " << library_shown(last_snapshot(), share.string()).dump();

  std::vector<std::string> refusals;
  int sent = 0;
  const auto note = [&](const char* command, const std::optional<Status<std::string>>& answer) {
    ++sent;
    if (!answer) {
      refusals.push_back(std::string(command) + ": no answer in " + std::to_string(std::chrono::seconds(kSharePatience).count()) + " s");
    } else if (!*answer) {
      refusals.push_back(std::string(command) + ": " + answer->error());
    }
  };
  const std::string share_text = share.string();
  int round = 0;
  const auto sending = steady_clock::now();
  for (auto next_round = sending; steady_clock::now() - sending < std::chrono::minutes(1);) {
    // At a player's pace, a few commands a second: a refused command answers at once.
    std::this_thread::sleep_until(next_round);
    next_round = steady_clock::now() + milliseconds(250);
    const std::string channel = round++ % 2 == 0 ? "beta" : "stable";
    note("set_channel", calls([engine, channel] { return set_channel(engine, slug_of(0), channel); }, kSharePatience));

    const auto installed =
        calls([engine, share_text] { return install_into(engine, "extra", share_text); }, kSharePatience);
    note("install", installed);
    if (installed && *installed) {
      ASSERT_TRUE(wait_idle(*engine, "extra", kSharePatience)) << "the install into the share did not end";
      const auto extra = game(*engine, "extra");
      ASSERT_FALSE(extra->error) << "the install into the share failed: " << *extra->error;
      ASSERT_TRUE(extra->installed && extra->installed->path == share);
      const auto uninstalled = calls([engine] { return uninstall_game(engine, "extra", false); }, kSharePatience);
      note("uninstall", uninstalled);
      if (uninstalled && !*uninstalled) break;  // the next install would be refused as installed
    }
  }
  sampling = false;

  std::vector<std::string> not_answering_refusals;
  for (const auto& r : refusals) {
    if (r.find("isn't answering") != std::string::npos) not_answering_refusals.push_back(r);
  }
  EXPECT_TRUE(not_answering_refusals.empty())
      << not_answering_refusals.size() << " of " << sent << " commands on the share were refused as not answering; the first: "
      << not_answering_refusals.front();
  EXPECT_TRUE(refusals.empty()) << refusals.size() << " of " << sent << " commands on the share failed; the first: "
                                << refusals.front();
  EXPECT_EQ(not_answering.load(), 0) << "the share showed as not answering in " << not_answering << " of " << samples
                                     << " samples";
  int snapshots_not_answering = 0, snapshots_seen = 0;
  for (const auto& s : snapshots()) {
    const auto shown_share = library_shown(s, share_text);
    if (!shown_share.is_object()) continue;
    ++snapshots_seen;
    if (!shown_share.value("answering", true)) ++snapshots_not_answering;
  }
  EXPECT_EQ(snapshots_not_answering, 0) << "the share showed as not answering in " << snapshots_not_answering << " of "
                                        << snapshots_seen << " snapshots";
  const auto listed = engine->read_state([&](const EngineState& s) {
    int n = 0;
    for (int i = 0; i < kGames; ++i) {
      const GameEntry* g = find_game(s, slug_of(i));
      if (g && g->installed && g->installed->path == share) ++n;
    }
    return n;
  });
  EXPECT_EQ(listed, kGames) << "not every game of the share is listed as installed there";
}

INSTANTIATE_TEST_SUITE_P(Delays, SlowShareTest, ::testing::Values(milliseconds(1), milliseconds(10)),
                         [](const ::testing::TestParamInfo<milliseconds>& info) {
                           return std::to_string(info.param.count()) + "msACall";
                         });

// A second library on an exFAT drive, holding the game "far" on its branch beta at build b1 (about
// 122 KB). The next beta build, b2, changes 2 KB of it; the stable branch moves to another build
// altogether.
class SpinUpDriveTest : public DriveFixture {
 protected:
  static std::vector<FileSpec> far_build(const std::string& version) {
    std::string data = random_bytes(120000, 1);
    if (version == "b2") data.replace(60000, 2048, random_bytes(2048, 2));
    if (version.starts_with("s")) data = random_bytes(120000, 3);
    return {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data.bin", data}, {"level.bin", random_bytes(2000, 4)}};
  }
  static playvane::testing::PublishOptions on(const std::string& channel) {
    auto o = launch_options("run.sh");
    o.channel = channel;
    return o;
  }
  fs::path share() const { return tmp.path() / "drive" / "Playvane"; }

  // The drive, "far" installed there from beta, and the launcher run once with the drive
  // answering (so that it has seen the games there), then quit. Then the service has the next
  // builds: b2 on beta, s2 on stable. Without `stable`, the game has no stable branch, and beta is
  // the branch the launcher picks for it when it shows it as installed nowhere.
  void install_and_run_once(bool auto_download, bool stable = true) {
    const fs::path root = tmp.mkdir("drive");
    // Room for an install, which keeps some free beside what it needs.
    drive.emplace(root, ImageDrive::Format::Exfat, 256u << 20, ImageDrive::KernelCache::Off);
    if (!drive->mounted()) GTEST_SKIP() << drive->error();
    if (stable) service.publish("far", "s1", far_build("s1"), on("stable"));
    installed = service.publish("far", "b1", far_build("b1"), on("beta")).manifest;
    {
      auto installing = start_engine(quiet_options(), {share().string()});
      const auto claimed = claim_library_at(share());
      ASSERT_TRUE(claimed) << claimed.error();
      add_catalogue_game(*installing, "far", "beta", {"stable"});
      installing->update_state([&](EngineState& s) { find_game(s, "far")->install_target = claimed.value(); });
      const auto error = run_job(installing, "far", JobKind::Install);
      ASSERT_FALSE(error) << *error;
      ASSERT_EQ(game(*installing, "far")->installed_version, "b1");
      installing->shutdown();
    }
    write_settings(share(), auto_download, 120);
    {
      const auto first = start_launcher(launcher_options());
      ASSERT_TRUE(first);
      ASSERT_TRUE(app->wait_for_snapshot([&](const std::string& s) { return shown_installed(shown(s, "far"), "b1", share().string()); },
                                         kPatience))
          << "the launcher did not list the game with its drive answering; last snapshot: " << last_snapshot();
      ASSERT_TRUE(first->shutdown());
    }
    next = service.publish("far", "b2", far_build("b2"), on("beta")).manifest;
    if (stable) service.publish("far", "s2", far_build("s2"), on("stable"));
  }

  // Every snapshot from `from` on that does not list "far" as installed at b1 or later in the share.
  std::vector<std::string> shown_not_installed(std::size_t from) const {
    std::vector<std::string> out;
    const auto all = snapshots();
    for (std::size_t i = from; i < all.size(); ++i) {
      const auto g = shown(all[i], "far");
      const bool installed = shown_installed(g, "b1", share().string()) || shown_installed(g, "b2", share().string());
      if (!installed) out.push_back(g.is_null() ? "(not listed)" : g.dump());
    }
    return out;
  }

  std::optional<ImageDrive> drive;
  core::Manifest installed;  // b1
  core::Manifest next;       // b2
};

// The disk spins up: its driver is stopped from before the start for 3 s. The first table lists the
// game as installed there; once the drive answers, with the next refresh minutes away, the game
// shows the real size of its update (2 KB, not the whole game) and its branch.
TEST_F(SpinUpDriveTest, ALibraryThatAnswersLateGetsItsPlansAndBranchAtOnce) {
  install_and_run_once(/*auto_download=*/false);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::uint64_t delta = download_size(installed, next).download_bytes;
  ASSERT_LT(delta, 8000u) << "the update is no delta of the game";

  EngineOptions options = launcher_options();
  options.refresh_interval_scale = 10;  // the next refresh 15 min away
  const std::size_t before = app->events().size();
  std::shared_ptr<Engine> engine;
  {
    auto stopped = drive->stop_driver();
    ASSERT_TRUE(stopped.stopped());
    const auto spinning_until = steady_clock::now() + std::chrono::seconds(3);
    engine = start_launcher(options);
    ASSERT_TRUE(engine);
    const auto first = first_snapshot_after(before);
    ASSERT_TRUE(first) << "no table came";
    EXPECT_TRUE(shown_installed(shown(*first, "far"), "b1", share().string()))
        << "the first table does not list the game as installed in its library: " << shown(*first, "far").dump();
    const auto in_state = game(*engine, "far");
    EXPECT_TRUE(in_state && in_state->installed && in_state->installed->path == share() &&
                in_state->installed_version == "b1")
        << "the launcher does not hold the game as installed in its library at start";
    std::this_thread::sleep_until(spinning_until);  // the disk's spin-up: the scenario, not a wait
  }

  const auto planned = [&] {
    const auto g = game(*engine, "far");
    return g && g->installed && g->channel == "beta" && g->latest && g->latest->version == "b2" && g->plan &&
           g->plan->version == "b2";
  };
  const bool came = test::wait_until(planned, kPatience);
  const auto g = game(*engine, "far");
  ASSERT_TRUE(g);
  EXPECT_TRUE(came) << "once the drive answered the game was not planned from beta's b2 without a refresh: branch "
                    << g->channel << ", latest " << (g->latest ? g->latest->version : "(none)") << ", plan "
                    << (g->plan ? g->plan->version + " of " + std::to_string(g->plan->download_bytes) + " bytes" : "(none)");
  if (came) {
    EXPECT_EQ(g->plan->download_bytes, delta) << "the update's size is not its delta from the installed build";
    EXPECT_EQ(g->installed_version, "b1");
    ASSERT_TRUE(app->wait_for_snapshot(
        [&](const std::string& s) {
          const auto far = shown(s, "far");
          return far.is_object() && far.value("download_bytes", nlohmann::json()) == delta &&
                 far.value("channel", "") == "beta" && far.value("status", "") == "update_available";
        },
        kPatience))
        << "the page is not shown the update's delta on beta; last snapshot: " << last_snapshot();
  }
  const auto never = shown_not_installed(before);
  EXPECT_TRUE(never.empty()) << never.size() << " snapshots offered the game as not installed; the first: "
                             << never.front();
}

// The same spin-up at the first start of a launcher that remembers nothing of the library (no
// remembered-games.json: a launcher just upgraded, or the file lost). The game is listed from the
// catalogue as installed nowhere until the drive answers, on the branch it is installed from;
// once the drive answers, with the next refresh minutes away, its update is planned as its delta
// from the build on disk, not the whole game.
TEST_F(SpinUpDriveTest, ALibraryNotRememberedThatAnswersLateGetsItsPlansAtOnce) {
  install_and_run_once(/*auto_download=*/false, /*stable=*/false);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::uint64_t delta = download_size(installed, next).download_bytes;
  ASSERT_LT(delta, 8000u) << "the update is no delta of the game";
  ASSERT_TRUE(fs::remove(data_dir() / "remembered-games.json")) << "the launcher remembered nothing";

  EngineOptions options = launcher_options();
  options.refresh_interval_scale = 10;  // the next refresh 15 min away
  options.scan_wait = EngineOptions{}.scan_wait;
  options.remembered_grace = EngineOptions{}.remembered_grace;
  std::shared_ptr<Engine> engine;
  {
    auto stopped = drive->stop_driver();
    ASSERT_TRUE(stopped.stopped());
    const auto spinning_until = steady_clock::now() + std::chrono::seconds(3);
    engine = start_launcher(options);
    ASSERT_TRUE(engine);
    std::this_thread::sleep_until(spinning_until);  // the disk's spin-up: the scenario, not a wait
  }

  const auto planned = [&] {
    const auto g = game(*engine, "far");
    return g && g->installed && g->installed->path == share() && g->latest && g->latest->version == "b2" &&
           g->plan && g->plan->version == "b2" && g->plan->download_bytes == delta;
  };
  const bool came = test::wait_until(planned, kPatience);
  const auto g = game(*engine, "far");
  ASSERT_TRUE(g);
  EXPECT_TRUE(came) << "once the drive answered the update was not planned as its delta of " << delta
                    << " bytes without a refresh: installed "
                    << (g->installed ? g->installed->path.string() + " at " + g->installed_version.value_or("(none)")
                                     : std::string("nowhere"))
                    << ", plan "
                    << (g->plan ? g->plan->version + " of " + std::to_string(g->plan->download_bytes) + " bytes" : "(none)");
  EXPECT_EQ(g->installed_version, "b1");
}

// The same spin-up with automatic downloads on: once the drive answers, the update goes in without
// waiting for the next refresh.
TEST_F(SpinUpDriveTest, ALibraryThatAnswersLateGetsItsAutomaticUpdatesAtOnce) {
  install_and_run_once(/*auto_download=*/true);
  if (IsSkipped() || HasFatalFailure()) return;

  EngineOptions options = launcher_options();
  options.refresh_interval_scale = 10;  // the next refresh 15 min away
  const std::size_t before = app->events().size();
  std::shared_ptr<Engine> engine;
  {
    auto stopped = drive->stop_driver();
    ASSERT_TRUE(stopped.stopped());
    const auto spinning_until = steady_clock::now() + std::chrono::seconds(3);
    engine = start_launcher(options);
    ASSERT_TRUE(engine);
    const auto first = first_snapshot_after(before);
    ASSERT_TRUE(first) << "no table came";
    EXPECT_TRUE(shown_installed(shown(*first, "far"), "b1", share().string()))
        << "the first table does not list the game as installed in its library: " << shown(*first, "far").dump();
    std::this_thread::sleep_until(spinning_until);  // the disk's spin-up: the scenario, not a wait
  }

  const bool updated = test::wait_until(
      [&] {
        const auto g = game(*engine, "far");
        return g && g->installed_version == "b2" && !g->job && !g->error;
      },
      kPatience);
  EXPECT_TRUE(updated) << "the automatic update did not go in once the drive answered; last snapshot: "
                       << last_snapshot();
  if (updated) {
    EXPECT_TRUE(files_under(share() / "games" / "far") == as_map(far_build("b2")))
        << "the game's folder does not hold beta's b2";
    EXPECT_EQ(game(*engine, "far")->channel, "beta");
  }
  const auto never = shown_not_installed(before);
  EXPECT_TRUE(never.empty()) << never.size() << " snapshots offered the game as not installed; the first: "
                             << never.front();
}

// The drive never answers (its driver stopped for the whole test). The first table lists the game
// the launcher remembers as installed there; the library shows as not answering once a call has been
// out longer than the bound, and never before; the default library's games install meanwhile.
TEST_F(SpinUpDriveTest, ALibraryWhoseDriveNeverAnswersShowsItsRememberedGames) {
  install_and_run_once(/*auto_download=*/false);
  if (IsSkipped() || HasFatalFailure()) return;
  service.publish("near", "1", {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"n.bin", random_bytes(3000, 5)}},
                  launch_options("run.sh"));

  EngineOptions options = launcher_options();
  options.drive_answer_bound = std::chrono::seconds(2);
  const std::size_t before = app->events().size();
  auto stopped = drive->stop_driver();
  ASSERT_TRUE(stopped.stopped());
  const auto stopped_at = steady_clock::now();
  const auto engine = start_launcher(options);
  ASSERT_TRUE(engine);
  const auto first = first_snapshot_after(before);
  ASSERT_TRUE(first) << "no table came";
  EXPECT_TRUE(shown_installed(shown(*first, "far"), "b1", share().string()))
      << "the first table does not list the remembered game as installed in its library: " << shown(*first, "far").dump();

  // Not answering: shown once a call has been out longer than the bound.
  const auto not_answering = [&](const std::string& s) {
    const auto l = library_shown(s, share().string());
    return l.is_object() && !l.value("answering", true);
  };
  ASSERT_TRUE(app->wait_for_snapshot(not_answering, kPatience))
      << "the library never showed as not answering; last snapshot: " << last_snapshot();
  for (const auto& e : app->events()) {
    if (not_answering(e.payload)) {
      const auto after = std::chrono::duration_cast<milliseconds>(e.at - stopped_at);
      EXPECT_GE(after, options.drive_answer_bound) << "the library showed as not answering " << after.count()
                                                   << " ms after its drive stopped, before any call had been out "
                                                   << options.drive_answer_bound.count() << " ms";
      break;
    }
  }
  EXPECT_TRUE(shown_installed(shown(last_snapshot(), "far"), "b1", share().string()))
      << "the remembered game is no longer listed as installed: " << shown(last_snapshot(), "far").dump();

  // The default library's games go on.
  ASSERT_TRUE(test::wait_until([&] { return game(*engine, "near").has_value(); }, kPatience))
      << "the catalogue did not come; last snapshot: " << last_snapshot();
  const auto begun = calls([engine] { return begin_job(engine, "near", JobKind::Install); });
  ASSERT_TRUE(begun) << "the install of another game did not begin in " << kPatience.count() << " s";
  ASSERT_TRUE(*begun) << begun->error();
  ASSERT_TRUE(test::wait_until(
      [&] {
        const auto near = game(*engine, "near");
        return near && near->installed_version == "1" && !near->job;
      },
      kPatience))
      << "the other game did not install; last snapshot: " << last_snapshot();
  EXPECT_FALSE(game(*engine, "near")->error);
  EXPECT_TRUE(game(*engine, "near")->installed->path == library());
  const auto never = shown_not_installed(before);
  EXPECT_TRUE(never.empty()) << never.size() << " snapshots offered the game as not installed; the first: "
                             << never.front();
}

}  // namespace
}  // namespace playvane::engine
