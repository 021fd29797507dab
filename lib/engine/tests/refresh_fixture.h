// An engine whose settings point at a fake game service on loopback, for the refresh, sign-in and
// publish tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine_fixture.h"
#include "playvane/testing/fake_service.h"

namespace playvane::engine::test {

// Built before the engine fixture and destroyed after it, so that every engine has stopped
// before the service and the environment go away.
struct ServiceHolder {
  playvane::testing::FakeService service;
  ScopedEnv api{"PLAYVANE_API", service.url().c_str()};
};

class ServiceEngineTest : public ServiceHolder, public EngineTest {
 protected:
  // The next `times` requests under `path` are answered with `status` and the JSON `body`.
  static playvane::testing::Fault answer(std::string path, int status, std::string body, int times = 1) {
    playvane::testing::Fault f;
    f.path_prefix = std::move(path);
    f.status = status;
    f.body = std::move(body);
    f.times = times;
    if (!f.body.starts_with("{")) f.content_type = "text/html";
    return f;
  }
  // The next `times` requests under `path` (of `method`, any when empty) are answered late.
  static playvane::testing::Fault delayed(std::string path, std::chrono::milliseconds delay, int times,
                                          std::string method = {}) {
    playvane::testing::Fault f;
    f.path_prefix = std::move(path);
    f.delay = delay;
    f.times = times;
    f.method = std::move(method);
    return f;
  }
  static playvane::testing::DeviceFlowOptions device_flow(std::uint64_t interval, std::uint64_t expires_in,
                                                          bool auto_approve = false,
                                                          std::optional<std::string> address = std::nullopt) {
    playvane::testing::DeviceFlowOptions o;
    o.interval = interval;
    o.expires_in = expires_in;
    o.auto_approve = auto_approve;
    o.verification_uri_complete = std::move(address);
    return o;
  }

  // Quiet, with every sign-in time span 50 times shorter and refresh waits 100 times shorter.
  static EngineOptions service_options() {
    EngineOptions o = quiet_options();
    o.sign_in_time_scale = 0.02;
    o.refresh_interval_scale = 0.01;
    return o;
  }

  // Signs the engine in as the account of `token` without the device flow.
  static void use_session(Engine& e, const std::string& api, const std::string& token,
                          const std::string& email = "dev@example.com") {
    {
      std::lock_guard lock(e.session_lock);
      e.session = Session{api, token, email, "Dev"};
    }
    e.update_state([&](EngineState& s) { s.account = Account{email, "Dev"}; });
  }

  // Polls the state until `pred` holds; false when the deadline passes first.
  static bool wait_state(const Engine& e, const std::function<bool(const EngineState&)>& pred,
                         std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      if (e.read_state(pred)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return e.read_state(pred);
  }
};

}  // namespace playvane::engine::test
