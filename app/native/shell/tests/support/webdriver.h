// A small W3C WebDriver client (HTTP with libcurl) and the WebKitWebDriver it talks to.
//
// Every request has a time-out, so a program that never answers fails the test instead of
// hanging it.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "support/process_group.h"

namespace playvane::shell::testing {

struct HttpAnswer {
  long status = 0;  // 0: no answer (connection or time-out)
  nlohmann::json body;
  std::string error;
};

HttpAnswer http_json(const std::string& method, const std::string& url, const nlohmann::json* body,
                     std::chrono::milliseconds timeout);

// WebKitWebDriver on a free loopback port, in its own process group; it passes `env` on to the
// program it starts.
class WebDriverServer {
 public:
  WebDriverServer(const std::map<std::string, std::string>& env, const std::string& log_file);
  // Whether it answered /status within the start-up time.
  bool ready() const { return ready_; }
  const std::string& url() const { return url_; }

 private:
  std::unique_ptr<ProcessGroup> process_;
  std::string url_;
  bool ready_ = false;
};

// How long a new session may take: the program's start behind it. A sanitizer build of a WebKit
// program on a busy machine may take tens of seconds.
constexpr std::chrono::milliseconds kSessionStart = std::chrono::seconds(180);

// One session: the program started with `binary`, given up on when it has not come up within
// `start_wait` (a test that the program comes up within a bound sets its own).
class Session {
 public:
  Session(const WebDriverServer& server, const std::string& browser_name, const std::string& binary,
          std::chrono::milliseconds start_wait = kSessionStart);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ok() const { return !id_.empty(); }
  const std::string& error() const { return error_; }
  const nlohmann::json& capabilities() const { return capabilities_; }

  // The command's answer "value"; a WebDriver error is thrown as std::runtime_error.
  nlohmann::json command(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);
  nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // The script's last argument is the callback that ends it.
  nlohmann::json execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // Saves a PNG of the whole window.
  void screenshot(const std::string& path);

 private:
  std::string base_;
  std::string id_;
  std::string error_;
  nlohmann::json capabilities_;
};

}  // namespace playvane::shell::testing
