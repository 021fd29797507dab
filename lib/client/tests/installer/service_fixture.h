// The fake game service rung of the installer tests' fixture ladder: a running service, a client
// for it, and the install flow as the engine's game job drives it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "installer_fixture.h"
#include "playvane/client/apply_staged.h"
#include "playvane/client/download_stage.h"
#include "playvane/client/game_lock.h"
#include "playvane/client/remote_client.h"
#include "playvane/client/state_files.h"
#include "playvane/core/plan.h"
#include "playvane/testing/fake_service.h"

namespace playvane::client::fixture {

inline std::shared_ptr<RemoteClient> client_for(const playvane::testing::FakeService& service) {
  ClientOptions options;
  options.retry_delay_scale = 0.01;  // retries in milliseconds, not seconds
  options.throttle_from_env = false;
  auto client = RemoteClient::create(service.url(), options);
  EXPECT_TRUE(client);
  return std::move(client).value();
}

// Every report, in arrival order.
class ProgressLog {
 public:
  ProgressFn fn() {
    return [this](const Progress& p) {
      std::lock_guard lock(mu_);
      reports_.push_back(p);
    };
  }
  template <class T>
  std::vector<T> of() const {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    for (const auto& p : reports_) {
      if (const T* t = std::get_if<T>(&p)) out.push_back(*t);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Progress> reports_;
};

// An install or update as the game job runs it: lock, drop a stale staged build, plan from the
// installed manifest, stage, apply.
inline Status<ClientError> install_version(const RemoteClient& client, const GameDirs& dirs, const core::Manifest& target,
                                           const ProgressFn& progress = nullptr, const CancelFlag& cancel = {}) {
  auto lock = lock_game(dirs.state_dir);
  if (!lock) return fail(std::move(lock).error());
  auto staged = read_staged(dirs.download_dir);
  if (!staged) return fail(std::move(staged).error());
  if (staged->has_value() && !core::manifest_equals((*staged)->manifest, target)) {
    if (auto removed = remove_path(dirs.download_dir); !removed) return removed;
  }
  if (!staged->has_value() || !core::manifest_equals((*staged)->manifest, target)) {
    auto installed = read_installed_manifest(dirs.state_dir);
    if (!installed) return fail(std::move(installed).error());
    if (installed->has_value() && core::manifest_equals(**installed, target)) return {};
    core::UpdatePlan plan = core::plan_update(*installed, target.files);
    if (auto st = download_and_stage(client, dirs, target, std::move(plan), std::nullopt, progress, cancel); !st) return st;
  }
  auto applied = apply_staged(dirs);
  if (!applied) return fail(std::move(applied).error());
  return {};
}

// The distinct chunk hashes requested from the content host, each with its count; requests whose
// User-Agent holds `other_agent` (another process's, when not empty) are left out.
inline std::map<std::string, int> chunk_requests(const playvane::testing::FakeService& service,
                                                 std::string_view other_agent = {}) {
  std::map<std::string, int> out;
  for (const auto& r : service.requests_to("/cdn/chunks/")) {
    if (!other_agent.empty()) {
      const auto agent = r.header("User-Agent");
      if (agent && agent->find(other_agent) != std::string::npos) continue;
    }
    std::string name = r.path.substr(std::string("/cdn/chunks/").size());
    name = name.substr(0, name.find('.'));
    ++out[name];
  }
  return out;
}

inline std::vector<playvane::testing::FileSpec> specs(const std::vector<TestFile>& files) {
  std::vector<playvane::testing::FileSpec> out;
  for (const auto& f : files) out.push_back({f.path, f.content, f.executable});
  return out;
}

// Chunks of a few KiB, so that small builds still make dozens of requests.
inline playvane::testing::PublishOptions small_chunks() {
  playvane::testing::PublishOptions o;
  o.sizes = {2048, 8192, 32768};
  return o;
}

// A fault on every request for the chunk `hash` (every chunk when empty), for as long as the test
// runs; the test sets what the fault does.
inline playvane::testing::Fault chunk_fault(const std::string& hash = {}) {
  playvane::testing::Fault fault;
  fault.path_prefix = "/cdn/chunks/" + hash;
  fault.times = -1;
  return fault;
}

// A running fake service, a client for it and the folders of the game "demo" in a fresh library.
class ServiceTest : public ::testing::Test {
 protected:
  // Complete chunk files in the game's chunk folder; a ".part" file is not one.
  std::size_t stored_chunks() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(dirs_.download_dir / "chunks", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (it->path().extension() != ".part") ++n;
    }
    return n;
  }

  playvane::testing::FakeService service_;
  std::shared_ptr<RemoteClient> client_ = client_for(service_);
  TempDir tmp_;
  GameDirs dirs_ = *game_dirs(tmp_ / "library", "demo");
};

// Every distinct chunk hash of a manifest.
inline std::set<std::string> chunk_set(const core::Manifest& m) {
  std::set<std::string> out;
  for (const auto& f : m.files) {
    for (const auto& c : f.chunks) out.insert(c.hash);
  }
  return out;
}

}  // namespace playvane::client::fixture
