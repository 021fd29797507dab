// A small HTTP server on 127.0.0.1 for tests that need exact replies (statuses, bodies, delays)
// and a record of what arrived. It answers every method and path with one handler.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "playvane/testing/dead_port.h"

namespace playvane::publisher::testing {

// One request as the server received it; `at` is the steady-clock time it was recorded, so tests
// can subtract two of them to measure the wait between retries.
struct SeenRequest {
  std::string method;
  std::string target;  // path and query exactly as sent
  httplib::Headers headers;
  std::string body;
  std::chrono::steady_clock::time_point at;

  // Header names are matched through httplib's Headers lookup, which ignores case, so
  // "content-type" finds "Content-Type"; only the first value is returned, and an absent header
  // gives an empty string.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    // The request is recorded under the lock before the test's handler runs, so it shows up in
    // requests() even when that handler stalls; several server threads may run this at once.
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(SeenRequest{req.method, req.target, req.headers, req.body, std::chrono::steady_clock::now()});
      }
      handler_(req, res);
    };
    // The ".*" pattern matches every path, so this one lambda serves all five registered methods.
    server_.Get(".*", h);
    server_.Post(".*", h);
    server_.Put(".*", h);
    server_.Delete(".*", h);
    server_.Patch(".*", h);
    // Binding before the listening thread starts fixes the port, so url() is usable as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(server_.is_running());
  }

  // stop() makes listen_after_bind return; without it the join below would block forever.
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Returns a copy taken under the lock, so a test can read it while the server keeps recording.
  std::vector<SeenRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  Handler handler_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

using playvane::testing::DeadPort;

}  // namespace playvane::publisher::testing
