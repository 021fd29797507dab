// A real HTTP game service on 127.0.0.1 for tests, benchmarks and local runs of the launcher.
//
// It speaks the launcher's protocol (catalogue, branch pointers, manifests, chunks, access grant,
// device-code sign-in, account, sign-out, joining a branch) and the publisher's (missing-chunk
// queries, chunk uploads, version creation), and the studio API of the launcher's studio pages
// (studios, roles, members, invitations, API tokens, activity). Its own rules beyond that protocol
// are described in testing/README.md.
//
// Tests seed it with games (publish), add accounts, inject faults per request and read the
// request log and what was published.
//
// Threading: every method is safe to call from any thread while the server runs; the server
// answers from its own thread pool. The object owns its threads and is neither copied nor moved.
// The destructor stops the server and waits for its threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "playvane/testing/game_builder.h"

namespace playvane::testing {

// One request as it arrived.
struct LoggedRequest {
  std::string method;
  std::string path;    // decoded path, without the query
  std::string target;  // the raw request target: path and query as sent
  std::map<std::string, std::string> query;    // decoded query pairs (the last value of a key)
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::size_t body_size = 0;
  int remote_port = 0;  // the client's end of the connection: one value per connection

  // The first value of a header, if sent.
  std::optional<std::string> header(const std::string& name) const;
};

// What to do to requests that match. A fault applies to the next `times` matching requests
// (negative: all of them), then is spent.
struct Fault {
  std::string method;       // empty: any method
  std::string path_prefix;  // matched against the decoded path; empty matches every request
  int times = 1;

  std::chrono::milliseconds delay{0};  // before answering (or before the fault below)
  int status = 0;                      // answer with this status instead of the real reply
  std::string body;                    // the body of that status reply
  std::string content_type = "application/json";
  std::string location;   // with a 3xx status: the Location header
  bool corrupt = false;   // flip one byte of the real reply's body
  bool truncate = false;  // announce the real length, send half the body, then close
  bool drop = false;      // close the connection without any reply
  // Above zero: send the status line and headers (the full length announced), then nothing for
  // this long (less if the service stops), then close: a body that stalls.
  std::chrono::milliseconds stall{0};
};

// A published build of a game branch.
struct PublishOptions {
  std::string channel = "stable";
  std::string name;                 // display name; the slug when empty
  bool private_channel = false;     // only accounts given access see it
  bool joinable = false;            // signed-in accounts may join it
  std::string published_at = "2026-01-01T00:00:00Z";
  core::ChunkSizes sizes = kTestChunkSizes;
  std::optional<std::string> launch;
};

struct PublishedVersion {
  std::string pointer_json;   // the branch pointer as served
  std::string manifest_json;  // the manifest bytes as served
  std::string manifest_sha256;
  core::Manifest manifest;
};

struct DeviceFlowOptions {
  std::uint64_t interval = 0;     // seconds between polls the service asks for
  std::uint64_t expires_in = 600;
  bool auto_approve = false;      // approve every code at once, as account `default_token`
  // Sent as `verification_uri_complete` instead of the service's own page (odd addresses).
  std::optional<std::string> verification_uri_complete;
};

class FakeService {
 public:
  // Listens on 127.0.0.1 at `port` (0: an ephemeral port). port() is 0 when binding failed.
  explicit FakeService(int port = 0);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:PORT".
  std::string url() const;
  int port() const;

  // ---- content ----
  // Builds the files into chunks and a manifest and makes the version current on the branch.
  PublishedVersion publish(const std::string& slug, const std::string& version,
                           const std::vector<FileSpec>& files, const PublishOptions& options = {});
  // Stores an already built game (the publisher's path does the same over HTTP).
  PublishedVersion publish_built(const BuiltGame& game, const PublishOptions& options = {});
  // Serves exactly these bytes as the manifest of slug/version and points the branch at it with
  // the given pointer fields; for tests of bad manifests (wrong digest, unsafe paths…).
  void set_raw_version(const std::string& slug, const std::string& channel, const std::string& version,
                       const std::string& manifest_bytes, const std::string& manifest_sha256,
                       bool private_channel = false);
  // The `cdn` value of catalogue and grant replies; none leaves it out. The service serves its
  // content host under "/cdn" and also under "/mirror" so tests can move the host.
  void set_cdn(std::optional<std::string> cdn);

  // ---- accounts ----
  // Adds an account and returns its bearer token.
  std::string add_account(const std::string& email, const std::string& name);
  // Lets the account see a private branch.
  void allow(const std::string& token, const std::string& slug, const std::string& channel);
  // Lets the account publish to the game (games published through publish() have no owner:
  // any account may publish to them).
  void set_owner(const std::string& slug, const std::string& token);
  // The token of the account that sign-ins are approved as (created on first use).
  std::string default_token();
  void set_device_flow(const DeviceFlowOptions& options);
  // Approves a pending sign-in by its user code as the account of `token`.
  bool approve(const std::string& user_code, const std::string& token);
  // Refuses a pending sign-in ("access_denied").
  bool deny(const std::string& user_code);
  // Builds a grant token the way the service does, for any payload (tests of odd grants).
  static std::string make_grant_token(const std::string& payload_json);
  // How long grants last from now.
  void set_grant_lifetime(std::chrono::seconds lifetime);
  // Whether the token was signed out.
  bool revoked(const std::string& token) const;

  // ---- studios (the studio API is described in testing/README.md) ----
  // Adds a studio whose one member is the account of `owner_token`, as owner.
  void add_studio(const std::string& slug, const std::string& name, const std::string& owner_token);
  // Adds the account to the studio with a role: owner, admin, developer or tester.
  void add_studio_member(const std::string& studio, const std::string& token, const std::string& role);
  // Makes the game one of the studio's (an unknown game is created with no branch); its roles then
  // decide who may publish to it.
  void add_studio_game(const std::string& studio, const std::string& slug, const std::string& name,
                       bool is_private = false);
  // Lets the account create studios (`platform_admin` of GET /api/me).
  void set_platform_admin(const std::string& token);

  // ---- faults and log ----
  void add_fault(Fault fault);
  void clear_faults();
  std::vector<LoggedRequest> requests() const;
  // Requests whose decoded path starts with the prefix.
  std::vector<LoggedRequest> requests_to(const std::string& path_prefix) const;
  void clear_log();

  // ---- what was published ----
  std::optional<std::string> pointer_json(const std::string& slug, const std::string& channel) const;
  std::optional<std::string> manifest_json(const std::string& slug, const std::string& version) const;
  // The stored frame of a chunk, and its recorded zsize.
  std::optional<std::string> chunk(const std::string& hash) const;
  std::size_t chunk_count() const;
  std::vector<std::string> members(const std::string& slug, const std::string& channel) const;

  struct State;  // the service's data, shared with its request handlers

 private:
  struct Server;
  std::shared_ptr<State> state_;
  std::unique_ptr<Server> server_;
};

}  // namespace playvane::testing
