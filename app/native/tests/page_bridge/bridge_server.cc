/*
 * Serves the page-bridge's routes with cpp-httplib on 127.0.0.1. Command calls go to PageInvoke,
 * event polls read the app's EventLog, folder answers go into FolderChoice, and the opened
 * addresses and restart count come from BridgeApp. The constructor registers every handler, binds,
 * starts the listening thread and waits briefly for the server to run. The destructor wakes
 * pending long polls before stopping the server and joining that thread. The handlers hold
 * references to the app, folder and invoker, so those must outlive the server.
 */
#include "bridge_server.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

namespace playvane::page_bridge {
namespace {

// Each open page holds one worker in its long poll, and each command call one until it is
// answered; sixteen leaves room for a few pages with several calls in flight each.
constexpr std::size_t kWorkers = 16;
// Milliseconds a poll waits when it sends no `wait`, and the most any poll may ask for, so one
// poll holds a worker for about ten seconds at most.
constexpr long kDefaultWaitMs = 3000;
constexpr long kMaxWaitMs = 10000;

void reply_json(httplib::Response& res, const std::string& body, int status = 200) {
  res.status = status;
  res.set_content(body, "application/json");
}

// The reason is escaped by the library, so any text yields a valid JSON body.
void bad_request(httplib::Response& res, const std::string& why) {
  reply_json(res, nlohmann::json{{"error", why}}.dump(), 400);
}

// The events as JSON; each payload is the engine's JSON text, spliced in as a value.
std::string events_json(const std::vector<LoggedEvent>& events, std::uint64_t last) {
  std::string out = "{\"events\":[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (i > 0) out += ',';
    // A payload is already JSON text, so it is inserted as is rather than re-encoded as a string;
    // text the parser rejects becomes null, so the body stays valid. Example: payload {"a":1}
    // appears as "payload":{"a":1}.
    const bool valid = nlohmann::json::accept(e.payload);
    out += "{\"seq\":" + std::to_string(e.seq) + ",\"name\":" + nlohmann::json(e.name).dump() +
           ",\"payload\":" + (valid ? e.payload : std::string("null")) + "}";
  }
  out += "],\"last\":" + std::to_string(last) + "}";
  return out;
}

// A missing key gives `fallback`; text stol cannot read gives -1, which callers refuse as
// negative. stol reads only a leading number, so "12abc" gives 12.
long number_param(const httplib::Request& req, const char* key, long fallback) {
  if (!req.has_param(key)) return fallback;
  try {
    return std::stol(req.get_param_value(key));
  } catch (...) {
    return -1;
  }
}

}  // namespace

// `events` is kept so the destructor can wake pollers without reaching the app again.
struct BridgeServer::Impl {
  httplib::Server http;
  EventLog* events = nullptr;
  int port = 0;
  std::thread thread;
};

BridgeServer::BridgeServer(BridgeApp& app, FolderChoice& folder, PageInvoke& invoke, int port)
    : impl_(std::make_unique<Impl>()) {
  auto& http = impl_->http;
  impl_->events = &app.events();
  // Replaces httplib's default pool; each pending long poll or unanswered command call occupies
  // one of these workers.
  http.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };

  http.Post("/invoke", [&invoke](const httplib::Request& req, httplib::Response& res) {
    // Parsed without exceptions: a malformed body gives a discarded value, which is not an object
    // and so is answered with 400.
    const auto call = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string() ||
        call["cmd"].get_ref<const std::string&>().empty()) {
      bad_request(res, "a command call needs a command name");
      return;
    }
    const auto args = call.find("args");
    // Missing or null args become "{}"; any other value, even a non-object, is passed on as its
    // JSON text.
    const std::string args_json = args == call.end() || args->is_null() ? "{}" : args->dump();
    reply_json(res, invoke.envelope(call["cmd"].get<std::string>(), args_json));
  });

  http.Get("/events", [&app](const httplib::Request& req, httplib::Response& res) {
    EventLog& log = app.events();
    // Without `after`, the reply lists no events, only the current last number, so a page learns
    // where to start without waiting.
    if (!req.has_param("after")) {
      reply_json(res, events_json({}, log.last()));
      return;
    }
    const long after = number_param(req, "after", 0);
    const long wait = number_param(req, "wait", kDefaultWaitMs);
    // Both the -1 from unreadable text and an explicit negative are refused; after=0 returns every
    // kept event.
    if (after < 0 || wait < 0) {
      bad_request(res, "`after` and `wait` are whole numbers");
      return;
    }
    // The wait is capped, so wait=60000 waits at most 10000 ms.
    const auto events = log.after(static_cast<std::uint64_t>(after),
                                  std::chrono::milliseconds(std::min(wait, kMaxWaitMs)));
    reply_json(res, events_json(events, log.last()));
  });

  http.Post("/pick-folder", [&folder](const httplib::Request& req, httplib::Response& res) {
    const auto body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    // `path` must be present and be either a string or null; any other type is refused.
    if (!body.is_object() || !body.contains("path") || !(body["path"].is_string() || body["path"].is_null())) {
      bad_request(res, "send {\"path\": a folder or null}");
      return;
    }
    if (body["path"].is_null()) folder.set(std::nullopt);
    else folder.set(std::filesystem::path(body["path"].get<std::string>()));
    reply_json(res, "{}");
  });

  http.Get("/opened", [&app](const httplib::Request&, httplib::Response& res) {
    reply_json(res, nlohmann::json{{"opened", app.opened()}, {"restarts", app.restarts()}}.dump());
  });

  // Port 0 lets the system choose; bind_to_any_port returns the chosen port, or a negative number
  // on failure.
  if (port == 0) {
    impl_->port = http.bind_to_any_port("127.0.0.1");
  } else if (http.bind_to_port("127.0.0.1", port)) {
    impl_->port = port;
  }
  // A failed bind is reported as port 0 and starts no thread, which is what callers test for.
  if (impl_->port <= 0) {
    impl_->port = 0;
    return;
  }
  // The thread uses `this`; that is sound because the destructor joins it before impl_ goes.
  impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
  // stop() only works on a running server, so the constructor returns once it runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for up to ten seconds; if the server is still not running by then, the constructor
  // returns anyway.
  while (!http.is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

BridgeServer::~BridgeServer() {
  // Long polls end at once, so the workers are free to be joined.
  impl_->events->wake_all();
  impl_->http.stop();
  // Not joinable when the bind failed and no thread was started.
  if (impl_->thread.joinable()) impl_->thread.join();
}

int BridgeServer::port() const { return impl_->port; }

std::string BridgeServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/"; }

}  // namespace playvane::page_bridge
