// Commands sent through the real dispatcher while a library's drive may not answer: a first
// library in the data folder, and a second on an exFAT drive of its own (its FUSE driver can be
// stopped, as a share out of reach or a disk that died), over the fake service.
//
// The drive needs the namespace of testing/in_own_mount_namespace.sh (ctest runs these there);
// elsewhere the tests skip.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_fixture.h"
#include "jobs_fixture.h"
#include "playvane/client/game_dirs.h"
#include "playvane/testing/fake_service.h"
#include "playvane/testing/image_drive.h"

namespace playvane::app::test {

// Long enough for any step on a loaded machine; a step that waits on the stopped drive never ends.
inline constexpr std::chrono::seconds kPatience{60};
// A command that needs nothing of the stopped drive answers within this, however loaded the
// machine; it never waits for the drive.
inline constexpr std::chrono::seconds kAnswerBound{10};

// One command sent as the page sends it, from the test's thread standing for the main one.
struct Sent {
  std::shared_ptr<std::promise<Answer>> answered = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = answered->get_future();
};

// Whether the library at `library` shows as answering; none when it is not shown.
inline std::optional<bool> answering(engine::Engine& engine, const std::filesystem::path& library) {
  return engine.read_state([&](const engine::EngineState& s) -> std::optional<bool> {
    for (const auto& l : s.libraries) {
      if (l.path == library.string()) return l.answering;
    }
    return std::nullopt;
  });
}

class DriveCommandsTest : public CommandTest {
 protected:
  DriveCommandsTest() : api("PLAYVANE_API", service.url().c_str()) {}

  // The launcher's own bounds: a scan after a library change waits for the stopped drive no
  // longer than the launcher does. `adjust` changes what a test needs.
  std::shared_ptr<engine::Engine> start_launcher(const std::function<void(engine::EngineOptions&)>& adjust = {}) {
    engine::EngineOptions options = quiet_options();
    options.scan_wait = engine::EngineOptions{}.scan_wait;
    options.remembered_grace = engine::EngineOptions{}.remembered_grace;
    if (adjust) adjust(options);
    return start(options);
  }

  void publish(const std::vector<std::string>& slugs) {
    playvane::testing::PublishOptions options;
    options.launch = "run.sh";
    for (const auto& slug : slugs) {
      service.publish(slug, "1", {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data.bin", slug, false}}, options);
    }
  }

  // The first library in data_dir, and a second one on an exFAT drive of its own holding "far",
  // installed this session; "near" and "other" are in the catalogue. False (the test skips) where
  // no drive can be mounted.
  bool set_up_libraries(engine::Engine& engine) {
    publish({"far", "near", "other"});
    EXPECT_EQ(outcome(call("refresh")), "ok:null");
    first = data_dir() / "library";
    second = tmp.path() / "second";
    std::filesystem::create_directories(second);
    drive.emplace(second, playvane::testing::ImageDrive::Format::Exfat, 128u << 20,
                  playvane::testing::ImageDrive::KernelCache::Off, tmp.path() / "second.img");
    if (!drive->mounted()) return false;
    EXPECT_EQ(outcome(call("add_library", nlohmann::json{{"path", second.string()}}.dump())), "ok:null");
    EXPECT_EQ(outcome(call("install", nlohmann::json{{"slug", "far"}, {"library", second.string()}}.dump())), "ok:null");
    EXPECT_TRUE(installed(engine, "far"));
    return true;
  }

  // The player's move of `slug`'s folder in the first library onto an exFAT drive of its own (in
  // `drive`, mounted at far-drive), a link left in its place. False (the test skips) where no drive
  // can be mounted.
  bool move_onto_far_drive(const std::string& slug) {
    const std::filesystem::path far_drive = tmp.mkdir("far-drive");
    drive.emplace(far_drive, playvane::testing::ImageDrive::Format::Exfat, 64u << 20,
                  playvane::testing::ImageDrive::KernelCache::Off);
    if (!drive->mounted()) return false;
    const auto dirs = client::game_dirs(first, slug).value();
    std::filesystem::copy(dirs.install_dir, far_drive / slug, std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(dirs.install_dir);
    std::filesystem::create_symlink(far_drive / slug, dirs.install_dir);
    return true;
  }

  // Waits for as long as the jobs move: a machine busy with other work, its disk above all, slows
  // every step of an install on a drive of its own (job_progress.h).
  bool installed(engine::Engine& engine, const std::string& slug) {
    return engine::test::wait_while_jobs_move(engine, [&] {
      return engine.read_state([&](const engine::EngineState& s) {
        const auto* g = engine::find_game(s, slug);
        return g && g->installed_version && !g->job;
      });
    }, kPatience);
  }

  std::unique_ptr<Sent> send(std::string_view name, const nlohmann::json& args) {
    auto sent = std::make_unique<Sent>();
    EXPECT_TRUE(dispatcher().invoke_handler(name, CommandArgs::from_json(args.dump()),
                                            [answered = sent->answered](Answer a) { answered->set_value(std::move(a)); }));
    return sent;
  }

  std::string answer_of(Sent& sent, std::chrono::seconds bound = kPatience) {
    if (sent.answer.wait_for(bound) != std::future_status::ready) return "(no answer)";
    return outcome(sent.answer.get());
  }

  // The shown wait of `command` on `library` (the second library unless given), once there is one.
  std::optional<std::uint64_t> shown_wait(engine::Engine& engine, const std::string& command,
                                          std::optional<std::filesystem::path> library = std::nullopt) {
    const std::string on = library.value_or(second).string();
    std::optional<std::uint64_t> id;
    engine::test::wait_until([&] {
      id = engine.read_state([&](const engine::EngineState& s) -> std::optional<std::uint64_t> {
        for (const auto& w : s.drive_waits) {
          if (w.command == command && w.library == on) return w.id;
        }
        return std::nullopt;
      });
      return id.has_value();
    }, kAnswerBound);
    return id;
  }

  std::string shown_waits(engine::Engine& engine) {
    return engine.read_state([](const engine::EngineState& s) {
      std::string shown;
      for (const auto& w : s.drive_waits) shown += w.command + " on " + w.library + "; ";
      return shown.empty() ? std::string("none") : shown;
    });
  }

  std::vector<std::string> listed(engine::Engine& engine) {
    return engine.read_state([](const engine::EngineState& s) { return s.settings.libraries; });
  }

  playvane::testing::FakeService service;
  engine::test::ScopedEnv api;
  std::filesystem::path first;
  std::filesystem::path second;
  std::optional<playvane::testing::ImageDrive> drive;
};

}  // namespace playvane::app::test
