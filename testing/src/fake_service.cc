// The HTTP side of the fake service: cpp-httplib on 127.0.0.1, one catch-all route that logs the
// request, applies a matching fault and otherwise answers through handle().
#include "playvane/testing/fake_service.h"

#include <httplib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <dirent.h>

#include <condition_variable>
#include <thread>

#include "playvane/core/manifest.h"
#include "playvane/client/records.h"
#include "connection_workers.h"
#include "service_state.h"

namespace playvane::testing {
namespace {

// Each open connection holds a worker for as long as the client keeps it alive. A job keeps 16
// fetches in flight, a launcher a few more for its refresh and its studio requests, and a test may
// run several launchers against one service: the bound leaves ample room above all of that.
constexpr std::size_t kMaxWorkers = 512;

// Connections queue in the kernel until the accept thread takes them. A launcher opens 16 at
// once and several launchers may start together; cpp-httplib's own backlog (5) drops the rest,
// and their clients wait a second for the kernel's first SYN retry. The kernel caps it at
// net.core.somaxconn.
constexpr int kListenBacklog = 1024;

// As long as a real service's front end keeps an idle connection (nginx 75 s, cloud load
// balancers 60 s and more): longer than any pause between two requests of a job, so a job never
// finds its connections closed under it and reconnects them all at once.
constexpr time_t kIdleTimeoutSeconds = 120;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Shuts down the service's end of its open connections: those whose local port is the service's
// and, when `remote_port` is given, whose client port is that one. cpp-httplib does not hand out
// its connection sockets, so they are found among the process's descriptors.
void shut_connections(int local_port, std::optional<int> remote_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET) continue;
    const auto* l4 = reinterpret_cast<sockaddr_in*>(&local);
    const auto* p4 = reinterpret_cast<sockaddr_in*>(&peer);
    if (ntohs(l4->sin_port) != local_port) continue;
    if (remote_port && ntohs(p4->sin_port) != *remote_port) continue;
    shutdown(fd, SHUT_RDWR);
    if (remote_port) break;
  }
  closedir(dir);
}

// cpp-httplib listens with a fixed backlog; its listening socket is only reachable from a
// subclass, where listen(2) again sets a new backlog on it.
class HttpServer : public httplib::Server {
 public:
  bool raise_backlog(int backlog) { return ::listen(svr_sock_, backlog) == 0; }
};

}  // namespace

std::optional<std::string> LoggedRequest::header(const std::string& name) const {
  const auto it = headers.find(lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

struct FakeService::Server {
  HttpServer http;
  std::thread thread;
  int port = 0;
  // Wakes fault delays when the service stops, so a test never waits on a delay at teardown.
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;

  void sleep_for(std::chrono::milliseconds d) {
    std::unique_lock lock(stop_mu);
    stop_cv.wait_for(lock, d, [&] { return stopping; });
  }
};

static std::optional<Fault> take_fault(FakeService::State& st, const Incoming& in) {
  std::lock_guard lock(st.mu);
  for (auto it = st.faults.begin(); it != st.faults.end(); ++it) {
    if (!it->method.empty() && it->method != in.method) continue;
    if (!in.path.starts_with(it->path_prefix)) continue;
    Fault f = *it;
    if (it->times > 0 && --it->times == 0) st.faults.erase(it);
    return f;
  }
  return std::nullopt;
}

FakeService::FakeService(int port) : state_(std::make_shared<State>()), server_(std::make_unique<Server>()) {
  auto& http = server_->http;
  http.new_task_queue = [] { return new ConnectionWorkers(kMaxWorkers); };
  http.set_keep_alive_max_count(100000);
  // Headers and body go out in separate writes; without this a small reply waits for the
  // client's delayed ACK (about 40 ms).
  http.set_tcp_nodelay(true);
  http.set_read_timeout(std::chrono::seconds(30));
  http.set_write_timeout(std::chrono::seconds(30));

  auto handler = [state = state_, server = server_.get()](const httplib::Request& req, httplib::Response& res) {
    Incoming in;
    in.method = req.method;
    in.path = req.path;
    for (const auto& [k, v] : req.params) in.query[k] = v;
    for (const auto& [k, v] : req.headers) in.headers.emplace(lower(k), v);
    in.body = req.body;
    in.base_url = "http://127.0.0.1:" + std::to_string(server->port);

    {
      LoggedRequest log{in.method, in.path, req.target, in.query, in.headers, in.body.size(), req.remote_port};
      std::lock_guard lock(state->mu);
      state->log.push_back(std::move(log));
    }

    const auto fault = take_fault(*state, in);
    if (fault && fault->delay.count() > 0) server->sleep_for(fault->delay);
    if (fault && fault->drop) {
      shut_connections(req.local_port, req.remote_port);
      res.status = 500;  // never arrives: the socket is shut
      return;
    }
    Reply reply;
    if (fault && fault->status != 0) {
      reply = {fault->status, fault->body, fault->content_type};
    } else {
      reply = handle(*state, in);
    }
    if (fault && fault->corrupt && !reply.body.empty()) reply.body[reply.body.size() / 2] ^= 0x5A;
    res.status = reply.status;
    if (fault && !fault->location.empty()) res.set_header("Location", fault->location);
    if (fault && fault->stall.count() > 0) {
      const auto stall = fault->stall;
      res.set_content_provider(std::max<std::size_t>(reply.body.size(), 1), reply.content_type,
                               [server, stall](std::size_t, std::size_t, httplib::DataSink&) {
                                 server->sleep_for(stall);
                                 return false;  // closes the connection, no body sent
                               });
      return;
    }
    if (fault && fault->truncate && reply.body.size() > 1) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      res.set_content_provider(body->size(), reply.content_type,
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) sink.write(body->data(), body->size() / 2);
                                 return false;  // breaks the connection mid-body
                               });
      return;
    }
    res.set_content(std::move(reply.body), reply.content_type);
  };
  const std::string any = R"(/.*)";
  http.Get(any, handler);
  http.Post(any, handler);
  http.Put(any, handler);
  http.Delete(any, handler);
  http.Patch(any, handler);

  http.set_keep_alive_timeout(kIdleTimeoutSeconds);
  if (port == 0) {
    server_->port = http.bind_to_any_port("127.0.0.1");
  } else if (http.bind_to_port("127.0.0.1", port)) {
    server_->port = port;
  }
  if (server_->port <= 0 || !http.raise_backlog(kListenBacklog)) {
    server_->port = 0;
    return;
  }
  server_->thread = std::thread([this] { server_->http.listen_after_bind(); });
  // stop() only works on a running server, so the constructor returns once it runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!http.is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
  {
    std::lock_guard lock(server_->stop_mu);
    server_->stopping = true;
  }
  server_->stop_cv.notify_all();
  server_->http.stop();
  // A worker waits out the idle time-out on a kept-alive connection before it looks at the
  // server again; shutting the connections ends those waits now.
  if (server_->port > 0) shut_connections(server_->port, std::nullopt);
  if (server_->thread.joinable()) server_->thread.join();
}

std::string FakeService::url() const { return "http://127.0.0.1:" + std::to_string(server_->port); }
int FakeService::port() const { return server_->port; }

PublishedVersion FakeService::publish(const std::string& slug, const std::string& version,
                                      const std::vector<FileSpec>& files, const PublishOptions& options) {
  return publish_built(build_game(slug, version, files, options.sizes, options.launch), options);
}

PublishedVersion FakeService::publish_built(const BuiltGame& game, const PublishOptions& options) {
  const std::string json = core::manifest_to_json(game.manifest);
  std::lock_guard lock(state_->mu);
  for (const auto& [hash, frame] : game.frames) state_->chunks[hash] = frame;
  return store_version(*state_, game.manifest.game, game.manifest, json, options);
}

void FakeService::set_raw_version(const std::string& slug, const std::string& channel, const std::string& version,
                                  const std::string& manifest_bytes, const std::string& manifest_sha256,
                                  bool private_channel) {
  core::Manifest m;
  m.game = slug;
  m.version = version;
  PublishOptions options;
  options.channel = channel;
  options.private_channel = private_channel;
  std::lock_guard lock(state_->mu);
  store_version(*state_, slug, m, manifest_bytes, options);
  // Point at the bytes with the digest the test asked for.
  auto& c = state_->games[slug].channels[channel];
  client::ChannelPointer p;
  auto parsed = client::read_channel_pointer(c.pointer_json);
  if (parsed.ok()) p = parsed.value();
  p.manifest_sha256 = manifest_sha256;
  c.pointer_json = json::to_json(p);
}

void FakeService::set_cdn(std::optional<std::string> cdn) {
  std::lock_guard lock(state_->mu);
  state_->cdn = std::move(cdn);
}

std::string FakeService::add_account(const std::string& email, const std::string& name) {
  std::lock_guard lock(state_->mu);
  const std::string token = state_->next_id("token-");
  state_->accounts[token] = AccountData{email, name, {}, false};
  return token;
}

void FakeService::allow(const std::string& token, const std::string& slug, const std::string& channel) {
  std::lock_guard lock(state_->mu);
  state_->accounts[token].allowed.insert({slug, channel});
}

void FakeService::set_owner(const std::string& slug, const std::string& token) {
  std::lock_guard lock(state_->mu);
  auto& g = state_->games[slug];
  if (g.name.empty()) g.name = slug;
  g.owner = token;
}

std::string FakeService::default_token() {
  std::lock_guard lock(state_->mu);
  return state_->ensure_default_token();
}

void FakeService::set_device_flow(const DeviceFlowOptions& options) {
  std::lock_guard lock(state_->mu);
  state_->device_flow = options;
}

bool FakeService::approve(const std::string& user_code, const std::string& token) {
  std::lock_guard lock(state_->mu);
  DeviceData* d = state_->device_by_user_code(user_code);
  if (d) d->token = token;
  return d != nullptr;
}

bool FakeService::deny(const std::string& user_code) {
  std::lock_guard lock(state_->mu);
  DeviceData* d = state_->device_by_user_code(user_code);
  if (d) d->denied = true;
  return d != nullptr;
}

std::string FakeService::make_grant_token(const std::string& payload_json) {
  return base64url(payload_json) + ".fake-signature";
}

void FakeService::set_grant_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(state_->mu);
  state_->grant_lifetime = lifetime;
}

bool FakeService::revoked(const std::string& token) const {
  std::lock_guard lock(state_->mu);
  const auto it = state_->accounts.find(token);
  return it != state_->accounts.end() && it->second.revoked;
}

void FakeService::add_fault(Fault fault) {
  std::lock_guard lock(state_->mu);
  state_->faults.push_back(std::move(fault));
}

void FakeService::clear_faults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

std::vector<LoggedRequest> FakeService::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

std::vector<LoggedRequest> FakeService::requests_to(const std::string& path_prefix) const {
  std::vector<LoggedRequest> out;
  std::lock_guard lock(state_->mu);
  for (const auto& r : state_->log)
    if (r.path.starts_with(path_prefix)) out.push_back(r);
  return out;
}

void FakeService::clear_log() {
  std::lock_guard lock(state_->mu);
  state_->log.clear();
}

std::optional<std::string> FakeService::pointer_json(const std::string& slug, const std::string& channel) const {
  std::lock_guard lock(state_->mu);
  const ChannelData* c = find_channel(*state_, slug, channel);
  if (!c) return std::nullopt;
  return c->pointer_json;
}

std::optional<std::string> FakeService::manifest_json(const std::string& slug, const std::string& version) const {
  std::lock_guard lock(state_->mu);
  const auto v = state_->versions.find({slug, version});
  if (v == state_->versions.end()) return std::nullopt;
  return v->second.manifest_json;
}

std::optional<std::string> FakeService::chunk(const std::string& hash) const {
  std::lock_guard lock(state_->mu);
  const auto it = state_->chunks.find(hash);
  if (it == state_->chunks.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeService::chunk_count() const {
  std::lock_guard lock(state_->mu);
  return state_->chunks.size();
}

std::vector<std::string> FakeService::members(const std::string& slug, const std::string& channel) const {
  std::lock_guard lock(state_->mu);
  const ChannelData* c = find_channel(*state_, slug, channel);
  if (!c) return {};
  return std::vector<std::string>(c->members.begin(), c->members.end());
}

std::string base64url(std::string_view bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += abc[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += abc[(acc << (6 - bits)) & 63];
  return out;
}

}  // namespace playvane::testing
