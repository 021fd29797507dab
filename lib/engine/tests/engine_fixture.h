// The engine's fixture ladder: a recording application handle, a temporary data folder, and an
// engine built on them (optionally against the fake game service).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "playvane/engine/app_handle.h"
#include "playvane/engine/engine.h"
#include "playvane/testing/temp_dir.h"

namespace playvane::engine::test {

// What the engine handed to the shell, in order.
struct EmittedEvent {
  std::string name;
  std::string payload;
  std::chrono::steady_clock::time_point at;
};

class RecordingApp : public AppHandle {
 public:
  explicit RecordingApp(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  std::string version() const override { return "0.1.1"; }
  Result<std::filesystem::path, std::string> data_dir() const override {
    if (data_dir_error_) return fail(*data_dir_error_);
    return data_dir_;
  }
  void emit(std::string_view name, std::string_view payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), std::string(payload), std::chrono::steady_clock::now()});
    }
    cv_.notify_all();
  }
  Status<std::string> open_url(std::string_view url) override {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(url);
    if (open_error_) return fail(*open_error_);
    return {};
  }
  [[noreturn]] void restart() override {
    ADD_FAILURE() << "the engine asked for a restart";
    std::abort();
  }

  void fail_data_dir(std::string text) { data_dir_error_ = std::move(text); }
  void fail_open(std::string text) { open_error_ = std::move(text); }

  std::vector<EmittedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // Waits until at least `n` events were emitted; false when the deadline passes first.
  bool wait_for_events(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, deadline, [&] { return events_.size() >= n; });
  }
  // Waits until the last snapshot satisfies `pred`; the last payload seen, or none on time-out.
  std::optional<std::string> wait_for_snapshot(const std::function<bool(const std::string&)>& pred,
                                               std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    cv_.wait_for(lock, deadline, [&] {
      if (events_.empty() || !pred(events_.back().payload)) return false;
      found = events_.back().payload;
      return true;
    });
    return found;
  }

 private:
  std::filesystem::path data_dir_;
  std::optional<std::string> data_dir_error_;
  std::optional<std::string> open_error_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<EmittedEvent> events_;
  std::vector<std::string> opened_;
};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : app(std::make_shared<RecordingApp>(tmp.path() / "data")) {}
  ~EngineTest() override {
    for (auto& e : engines_) e->shutdown(std::chrono::seconds(30));
  }

  // An engine without background tasks unless asked for; shut down with the fixture.
  std::shared_ptr<Engine> make_engine(EngineOptions options = quiet_options()) {
    auto made = new_engine(app, std::move(options));
    if (!made) {
      ADD_FAILURE() << "new_engine: " << made.error();
      return nullptr;
    }
    engines_.push_back(made.value());
    return made.value();
  }

  static EngineOptions quiet_options() {
    EngineOptions o;
    o.start_tasks = false;
    o.start_refresh_loop = false;  // the tests that start tasks for the emitter want it alone
    o.start_launcher_update_loop = false;
    o.client.retry_delay_scale = 0.01;
    o.client.throttle_from_env = false;
    // A library read slowed by a loaded machine is not a drive that does not answer: the tests of
    // one set the launcher's own bound.
    o.drive_answer_bound = std::chrono::seconds(60);
    o.scan_wait = std::chrono::seconds(60);
    o.remembered_grace = std::chrono::seconds(60);
    return o;
  }

  std::filesystem::path data_dir() const { return tmp.path() / "data"; }

  playvane::testing::TempDir tmp;
  std::shared_ptr<RecordingApp> app;

 private:
  std::vector<std::shared_ptr<Engine>> engines_;
};

}  // namespace playvane::engine::test
