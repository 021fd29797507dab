// fake-service: serves a folder of games on 127.0.0.1 so the launcher can run against it.
//
//   fake-service --data DIR [--port N] [--auto-approve]
//
// Every sub-folder of DIR is published at start as a public game: its name is the slug, its files
// (recursively, symbolic links skipped) the build, version "1" on the branch "stable".
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "playvane/core/manifest.h"
#include "playvane/testing/fake_service.h"

namespace fs = std::filesystem;
using namespace playvane;

static volatile std::sig_atomic_t g_stop = 0;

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
      auto files = testing::read_folder(e.path());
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
