// How the fake service takes a burst of connections: 64 opened at once (a launcher's 16 fetches
// reconnecting while others start), each sending one request, over many rounds.
//
//   connect_bench [ROUNDS]   default 50
//
// For each round it measures the time from the first connect() to the last connection answered,
// and reads from each connection's TCP_INFO how many segments the kernel sent twice: a SYN
// dropped by a full listen queue is retried after a second, which shows as a round of about
// 1 s and a retransmit. It prints the median and the slowest round, the rounds over 100 ms, and
// the retransmits; and the load average before and after, since figures from a shared machine
// only compare at a similar load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "playvane/testing/fake_service.h"

namespace {

constexpr int kConnections = 64;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Round {
  double ms = 0;
  unsigned retransmits = 0;
  int answered = 0;
};

Round one_round(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const std::string request = "GET /cdn/channels/none/stable.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

  Round r;
  std::vector<int> fds;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kConnections; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fds.push_back(fd);
  }
  // 0: connecting, 1: request sent, 2: answered (the service closed after its reply).
  std::vector<int> state(fds.size(), 0);
  const auto give_up = start + std::chrono::seconds(30);
  while (r.answered < kConnections && std::chrono::steady_clock::now() < give_up) {
    std::vector<pollfd> p;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (state[i] < 2) p.push_back({fds[i], static_cast<short>(state[i] == 0 ? POLLOUT : POLLIN), 0});
    }
    ::poll(p.data(), p.size(), 100);
    for (const auto& q : p) {
      if (q.revents == 0) continue;
      const auto i = static_cast<std::size_t>(std::find(fds.begin(), fds.end(), q.fd) - fds.begin());
      if (state[i] == 0) {
        ::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL);
        state[i] = 1;
        continue;
      }
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fds[i], buf, sizeof buf, 0)) > 0) {
      }
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        state[i] = 2;
        ++r.answered;
      }
    }
  }
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  for (const int fd : fds) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) r.retransmits += info.tcpi_total_retrans;
    ::close(fd);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  std::printf("load average before: %s\n", load_average().c_str());
  playvane::testing::FakeService service;
  if (service.port() == 0) {
    std::fprintf(stderr, "the fake service did not start\n");
    return 1;
  }
  std::vector<double> times;
  unsigned retransmits = 0;
  int slow = 0, unanswered = 0;
  for (int i = 0; i < rounds; ++i) {
    const Round r = one_round(service.port());
    times.push_back(r.ms);
    retransmits += r.retransmits;
    if (r.ms > 100) ++slow;
    unanswered += kConnections - r.answered;
  }
  std::sort(times.begin(), times.end());
  std::printf("%d rounds of %d connections opened at once, each answered once:\n", rounds, kConnections);
  std::printf("  all answered after: median %.1f ms, slowest %.1f ms\n", times[times.size() / 2], times.back());
  std::printf("  rounds over 100 ms: %d; segments sent twice (SYN included): %u; never answered: %d\n", slow,
              retransmits, unanswered);
  std::printf("load average after: %s\n", load_average().c_str());
  return 0;
}
