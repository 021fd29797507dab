// fake-service: serves a folder of games on 127.0.0.1 so the launcher can run against it.
//
//   fake-service --data DIR [--port N] [--auto-approve]
//
// Every sub-folder of DIR is published at start as a public game: its name is the slug, its files
// (recursively, symbolic links skipped) the build, version "1" on the branch "stable".
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <algorithm>

#include "playvane/core/manifest.h"
#include "playvane/testing/fake_service.h"

namespace fs = std::filesystem;
using namespace playvane;

static volatile std::sig_atomic_t g_stop = 0;

// The regular files under `root`, sorted by path. A folder or file that cannot be read is
// reported and the game is not published (none: a half build would look like a real one).
static std::optional<std::vector<testing::FileSpec>> read_tree(const fs::path& root) {
  std::vector<fs::path> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_symlink(type_ec) && it->is_regular_file(type_ec)) paths.push_back(it->path());
  }
  if (ec) {
    std::cerr << "fake-service: " << root.string() << ": " << ec.message() << "\n";
    return std::nullopt;
  }
  std::sort(paths.begin(), paths.end());
  std::vector<testing::FileSpec> files;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const auto perms = fs::status(p, ec).permissions();
    if (!in.good() && !in.eof()) ec = std::make_error_code(std::errc::io_error);
    if (ec || !in.is_open()) {
      std::cerr << "fake-service: cannot read " << p.string() << "\n";
      return std::nullopt;
    }
    files.push_back({p.lexically_relative(root).generic_string(), bytes.str(),
                     (perms & fs::perms::owner_exec) != fs::perms::none});
  }
  return files;
}

int main(int argc, char** argv) {
  std::string data;
  int port = 0;
  bool auto_approve = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--data" && i + 1 < argc) data = argv[++i];
    else if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    else if (a == "--auto-approve") auto_approve = true;
    else {
      std::cerr << "usage: fake-service --data DIR [--port N] [--auto-approve]\n";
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
      testing::PublishOptions options;
      options.sizes = core::kPublishChunkSizes;
      auto files = read_tree(e.path());
      if (!files) continue;
      service.publish(slug, "1", *files, options);
      std::cerr << "fake-service: published " << slug << " (" << files->size() << " files)\n";
    }
    if (ec) std::cerr << "fake-service: " << data << ": " << ec.message() << "\n";
  }
  testing::DeviceFlowOptions flow;
  flow.interval = 1;
  flow.auto_approve = auto_approve;
  service.set_device_flow(flow);
  std::cout << service.url() << std::endl;
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return 0;
}
