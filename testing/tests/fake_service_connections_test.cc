// How the fake service takes connections: many at once, kept alive across a job's pauses, and
// closed when it stops. Plain sockets, so that what the kernel did to each connection (TCP_INFO)
// can be read back.
#include "playvane/testing/fake_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace playvane::testing {
namespace {

using namespace std::chrono_literals;

// Only bounds a wait for something that happens at once on a healthy machine.
constexpr auto kGenerous = 60s;

class Connection {
 public:
  // Starts connecting without waiting for the handshake.
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) failed_ = true;
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  bool failed() const { return failed_ || fd_ < 0; }

  // Whether the handshake finished without an error.
  bool connected() const {
    int error = 0;
    socklen_t len = sizeof error;
    pollfd p{fd_, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }

  // Segments this connection sent twice, its SYN included.
  std::uint32_t retransmits() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return ~0u;
    return info.tcpi_total_retrans;
  }

  void send_request(const std::string& path) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      failed_ = true;
    }
    reply_.clear();
  }

  // Reads what has arrived; true once a whole reply is in (its headers and Content-Length bytes),
  // or the connection ended.
  bool read_available() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        reply_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) closed_ = true;
      break;
    }
    return closed_ || reply_complete();
  }

  const std::string& reply() const { return reply_; }
  bool closed() const { return closed_; }

 private:
  bool reply_complete() const {
    const auto end = reply_.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const auto at = reply_.find("Content-Length: ");
    if (at == std::string::npos || at > end) return true;
    return reply_.size() >= end + 4 + std::stoul(reply_.substr(at + 16));
  }

  int fd_;
  bool failed_ = false;
  bool closed_ = false;
  std::string reply_;
};

// Polls the connections for `events` until `done` holds for each, or the deadline passes.
template <class Done>
bool wait_all(std::vector<std::unique_ptr<Connection>>& connections, short events, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  std::vector<bool> finished(connections.size(), false);
  for (;;) {
    std::vector<pollfd> waiting;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (!finished[i] && done(*connections[i])) finished[i] = true;
      if (!finished[i]) {
        waiting.push_back({connections[i]->fd(), events, 0});
        which.push_back(i);
      }
    }
    if (waiting.empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::poll(waiting.data(), waiting.size(), 100);
  }
}

// A launcher reconnecting its 16 fetches while others start: every connection is taken on the
// first SYN, and every one is answered while all of them stay open.
TEST(FakeServiceConnections, SixtyFourConnectionsOpenedAtOnceAllConnectWithoutARetry) {
  FakeService service;
  ASSERT_GT(service.port(), 0);
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < 64; ++i) connections.push_back(std::make_unique<Connection>(service.port()));
  for (const auto& c : connections) ASSERT_FALSE(c->failed());

  ASSERT_TRUE(wait_all(connections, POLLOUT, [](Connection& c) { return c.connected(); }))
      << "not every connection was accepted";
  for (auto& c : connections) c->send_request("/cdn/channels/none/stable.json");
  ASSERT_TRUE(wait_all(connections, POLLIN, [](Connection& c) { return c.read_available(); }))
      << "not every connection was answered while all stayed open";

  std::set<int> ports;
  for (const auto& r : service.requests_to("/cdn/channels/none/")) ports.insert(r.remote_port);
  EXPECT_EQ(ports.size(), 64u);
  for (std::size_t i = 0; i < connections.size(); ++i) {
    EXPECT_FALSE(connections[i]->closed()) << i;
    EXPECT_TRUE(connections[i]->reply().starts_with("HTTP/1.1 404")) << i << ": " << connections[i]->reply();
    // A dropped SYN (a full listen queue) shows here as the kernel's retry a second later.
    EXPECT_EQ(connections[i]->retransmits(), 0u) << "connection " << i << " had to send again";
  }
}

// A job pauses between requests (a manifest read, a disk check, a verification): the connection
// it comes back to is still open. The pause is longer than the one second the service once kept
// idle connections, far shorter than what it keeps them now.
TEST(FakeServiceConnections, AnIdleConnectionStaysOpenAcrossAPauseInAJob) {
  FakeService service;
  std::vector<std::unique_ptr<Connection>> one;
  one.push_back(std::make_unique<Connection>(service.port()));
  ASSERT_TRUE(wait_all(one, POLLOUT, [](Connection& c) { return c.connected(); }));
  one[0]->send_request("/cdn/channels/none/stable.json");
  ASSERT_TRUE(wait_all(one, POLLIN, [](Connection& c) { return c.read_available(); }));
  ASSERT_FALSE(one[0]->closed());

  std::this_thread::sleep_for(3s);  // the pause itself, not a wait for anything
  one[0]->read_available();
  ASSERT_FALSE(one[0]->closed()) << "the service closed the idle connection";
  one[0]->send_request("/cdn/channels/none/beta.json");
  ASSERT_TRUE(wait_all(one, POLLIN, [](Connection& c) { return c.read_available(); }));
  EXPECT_TRUE(one[0]->reply().starts_with("HTTP/1.1 404")) << one[0]->reply();
  const auto requests = service.requests_to("/cdn/channels/none/");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
}

// Kept-alive connections do not hold the service open: it closes them when it stops instead of
// waiting out their idle time-out.
TEST(FakeServiceConnections, StoppingClosesKeptAliveConnectionsAtOnce) {
  auto service = std::make_unique<FakeService>();
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < 4; ++i) connections.push_back(std::make_unique<Connection>(service->port()));
  ASSERT_TRUE(wait_all(connections, POLLOUT, [](Connection& c) { return c.connected(); }));
  for (auto& c : connections) c->send_request("/cdn/channels/none/stable.json");
  ASSERT_TRUE(wait_all(connections, POLLIN, [](Connection& c) { return c.read_available(); }));

  auto stopped = std::async(std::launch::async, [&] { service.reset(); });
  // Far below the idle time-out; a stop that waited it out would still be running.
  ASSERT_EQ(stopped.wait_for(kGenerous), std::future_status::ready);
  EXPECT_TRUE(wait_all(connections, POLLIN, [](Connection& c) { return c.read_available() && c.closed(); }));
}

}  // namespace
}  // namespace playvane::testing
