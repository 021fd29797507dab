// A running fake service and a RemoteClient pointed at it, with short time-outs and retry waits.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "playvane/client/remote_client.h"
#include "playvane/testing/dead_port.h"
#include "playvane/testing/fake_service.h"

namespace playvane::client {

inline ClientOptions test_options() {
  ClientOptions o;
  o.launcher_version = "1.2.3";
  o.connect_timeout = std::chrono::milliseconds(2000);
  o.request_timeout = std::chrono::milliseconds(3000);
  o.retry_delay_scale = 0.01;  // 4, 8, 16, 32 ms
  o.throttle_from_env = false;
  return o;
}

inline std::shared_ptr<RemoteClient> make_client(const std::string& url, ClientOptions o = test_options()) {
  auto c = RemoteClient::create(url, std::move(o));
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

class ServiceTest : public ::testing::Test {
 protected:
  // Declared first so it outlives the client and its open connections.
  playvane::testing::FakeService service;
  std::shared_ptr<RemoteClient> client = make_client(service.url());
};

}  // namespace playvane::client
