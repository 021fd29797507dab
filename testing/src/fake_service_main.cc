// fake-service: serves a folder of games on 127.0.0.1 so the launcher can run against it.
//
//   fake-service --data DIR [--port N] [--auto-approve] [--demo-studio] [--demo-team]
//                [--tokens-out FILE]
//
// Every sub-folder of DIR is published at start as a game whose slug is the folder's name. Without
// a game.json in it, its files (recursively, symbolic links skipped) are the build: version "1" on
// the public branch "stable". With one, the game.json says what to publish, in order:
//
//   {"name": "Hello World", "launch": "bin/run.sh",
//    "builds": [{"folder": "v1", "version": "1.0", "channel": "stable"},
//               {"folder": "v2", "version": "1.1", "channel": "beta", "private": true,
//                "joinable": true},
//               {"folder": "v2", "version": "1.1", "channel": "stable", "after_seconds": 60}]}
//
// A private branch is visible to the account that sign-ins are approved as. A build with
// "after_seconds" is published that long after start, so a running launcher sees an update.
//
// With --demo-studio the account that sign-ins are approved as owns the studio "demo-studio" with
// one game, "my-game", not yet published, and a developer teammate; it may also create studios.
// --demo-team (which implies --demo-studio) adds an admin and a tester to that studio, so each
// studio role has an account. --tokens-out FILE writes the bearer token of the sign-in account
// ("player") and of each demo studio member by role, as JSON (mode 0600, complete before the
// address is printed):
//
//   {"player": {"email": "player@example.com", "name": "Player", "token": "…"}, "owner": …,
//    "admin": …, "developer": …, "tester": …}
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "playvane/core/manifest.h"
#include "playvane/testing/fake_service.h"

namespace fs = std::filesystem;
using namespace playvane;

static volatile std::sig_atomic_t g_stop = 0;

// The threads that publish the builds due some seconds after start; joined before exit.
static std::vector<std::thread> g_later;

static void publish_build(testing::FakeService& service, const std::string& slug,
                          const std::string& version, const std::vector<testing::FileSpec>& files,
                          const testing::PublishOptions& options) {
  service.publish(slug, version, files, options);
  if (options.private_channel) service.allow(service.default_token(), slug, options.channel);
  std::cerr << "fake-service: published " << slug << " " << version << " on " << options.channel
            << (options.private_channel ? " (private)" : "") << "\n";
}

// Publishes the builds a game.json lists; false (with a message) when it cannot be read.
static bool publish_described(testing::FakeService& service, const std::string& slug,
                              const fs::path& folder) {
  std::ifstream in(folder / "game.json");
  const auto doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("builds") || !doc["builds"].is_array()) {
    std::cerr << "fake-service: " << (folder / "game.json").string() << ": not a game description\n";
    return false;
  }
  for (const auto& build : doc["builds"]) {
    testing::PublishOptions options;
    options.sizes = core::kPublishChunkSizes;
    options.name = doc.value("name", std::string());
    if (doc.contains("launch")) options.launch = doc.value("launch", std::string());
    options.channel = build.value("channel", std::string("stable"));
    options.private_channel = build.value("private", false);
    options.joinable = build.value("joinable", false);
    const std::string version = build.value("version", std::string("1"));
    auto files = testing::read_folder(folder / build.value("folder", std::string(".")));
    if (!files) {
      std::cerr << "fake-service: " << slug << ": cannot read build " << version << "\n";
      return false;
    }
    const int after = build.value("after_seconds", 0);
    if (after <= 0) {
      publish_build(service, slug, version, *files, options);
      continue;
    }
    g_later.emplace_back([&service, slug, version, files = *files, options, after] {
      for (int i = 0; i < after * 5 && !g_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (!g_stop) publish_build(service, slug, version, files, options);
    });
  }
  return true;
}

// A demo account as --tokens-out lists it.
static nlohmann::json demo_account(const std::string& email, const std::string& name, const std::string& token) {
  return {{"email", email}, {"name", name}, {"token", token}};
}

static void add_demo_member(testing::FakeService& service, nlohmann::json& accounts, const std::string& role,
                            const std::string& email, const std::string& name) {
  const std::string token = service.add_account(email, name);
  service.add_studio_member("demo-studio", token, role);
  accounts[role] = demo_account(email, name, token);
}

// Writes `text` to a new file only its owner may read: it holds bearer tokens.
static bool write_private_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

int main(int argc, char** argv) {
  std::string data;
  int port = 0;
  bool auto_approve = false;
  bool demo_studio = false;
  bool demo_team = false;
  std::string tokens_out;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--data" && i + 1 < argc) data = argv[++i];
    else if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    else if (a == "--auto-approve") auto_approve = true;
    else if (a == "--demo-studio") demo_studio = true;
    else if (a == "--demo-team") demo_studio = demo_team = true;
    else if (a == "--tokens-out" && i + 1 < argc) tokens_out = argv[++i];
    else {
      std::cerr << "usage: fake-service --data DIR [--port N] [--auto-approve] [--demo-studio] [--demo-team]"
                   " [--tokens-out FILE]\n";
      return 2;
    }
  }
  testing::FakeService service(port);
  if (service.port() == 0) {
    std::cerr << "fake-service: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  if (!data.empty()) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data, ec)) {
      if (!e.is_directory()) continue;
      const std::string slug = e.path().filename().string();
      if (!core::is_valid_slug(slug)) {
        std::cerr << "fake-service: skipping " << slug << " (not a valid game slug)\n";
        continue;
      }
      if (fs::exists(e.path() / "game.json")) {
        if (!publish_described(service, slug, e.path())) return 1;
        continue;
      }
      testing::PublishOptions options;
      options.sizes = core::kPublishChunkSizes;
      auto files = testing::read_folder(e.path());
      if (!files) continue;
      service.publish(slug, "1", *files, options);
      std::cerr << "fake-service: published " << slug << " (" << files->size() << " files)\n";
    }
    if (ec) std::cerr << "fake-service: " << data << ": " << ec.message() << "\n";
  }
  // "player" is the account sign-ins are approved as, which owns the demo studio.
  nlohmann::json accounts{{"player", demo_account("player@example.com", "Player", service.default_token())}};
  if (demo_studio) {
    const std::string owner = service.default_token();
    service.set_platform_admin(owner);
    service.add_studio("demo-studio", "Demo Studio", owner);
    accounts["owner"] = accounts["player"];
    add_demo_member(service, accounts, "developer", "dev@example.com", "Dev");
    service.add_studio_game("demo-studio", "my-game", "My Game");
    std::cerr << "fake-service: studio demo-studio (owner player@example.com) with the game my-game\n";
  }
  if (demo_team) {
    add_demo_member(service, accounts, "admin", "admin@example.com", "Admin");
    add_demo_member(service, accounts, "tester", "tester@example.com", "Tester");
    std::cerr << "fake-service: demo-studio also has an admin and a tester\n";
  }
  if (!tokens_out.empty() && !write_private_file(tokens_out, accounts.dump(2) + "\n")) {
    std::cerr << "fake-service: cannot write " << tokens_out << "\n";
    return 1;
  }
  testing::DeviceFlowOptions flow;
  flow.interval = 1;
  flow.auto_approve = auto_approve;
  service.set_device_flow(flow);
  std::cout << service.url() << std::endl;
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto& t : g_later) t.join();
  return 0;
}
