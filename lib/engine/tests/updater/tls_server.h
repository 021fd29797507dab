// An https server on 127.0.0.1 for the updater's tests: cpp-httplib's SSLServer with a
// self-signed certificate for 127.0.0.1 made by the openssl tool at run time. Tests trust it
// through the updater's `ca_file` option, never through the system's store.
//
// Threading: routes are registered before start(); handlers run on the server's own threads.
// The destructor raises `stopping` (handlers that stall wait on it), stops the server and joins.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "playvane/testing/temp_dir.h"

namespace playvane::engine::updater::testing {

class TlsServer {
 public:
  TlsServer() {
    int rc = -1;
    const auto out = playvane::testing::run_command(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " +
            playvane::testing::shell_quote(key_.string()) + " -out " +
            playvane::testing::shell_quote(cert_.string()) + " 2>&1",
        rc);
    EXPECT_EQ(rc, 0) << "openssl req: " << out;
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    EXPECT_TRUE(server_->is_valid()) << "the server could not load its certificate";
  }

  ~TlsServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  httplib::SSLServer& http() { return *server_; }

  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_TRUE(server_->is_running());
  }

  // Blocks a handler until the server stops or `limit` passes: a peer that stops sending.
  void stall(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [this] { return stopping_; });
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::string http_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::filesystem::path& ca_file() const { return cert_; }

 private:
  playvane::testing::TempDir dir_;
  std::filesystem::path key_ = dir_ / "key.pem";
  std::filesystem::path cert_ = dir_ / "cert.pem";
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

}  // namespace playvane::engine::updater::testing
