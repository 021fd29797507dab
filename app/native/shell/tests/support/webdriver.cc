/*
 * Drives WebKitWebDriver over HTTP for the window tests. http_json sends one JSON request through
 * libcurl with a time-out and returns the status, the parsed body or the transport error.
 * WebDriverServer picks a loopback port, starts the driver there in a process group, and polls
 * /status until it answers. Session posts the capabilities to open a session, sends each command
 * under /session/{id}, and deletes the session in its destructor. screenshot waits two animation
 * frames, retries the capture until kSnapshotRetries runs out, and writes the decoded PNG.
 */
#include "support/webdriver.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace playvane::shell::testing {
namespace {

using nlohmann::json;

// A command's answer: longer than the longest script it may run (kScriptTimeout), so that the
// driver's own error arrives before this gives up. A page in a loaded sanitizer build answers in
// seconds, not minutes.
constexpr auto kScriptTimeout = std::chrono::seconds(90);
// 120 s leaves a 30 s margin over the 90 s script limit, so a script that runs too long ends with
// the driver's error and not this time-out.
constexpr auto kCommandTimeout = std::chrono::seconds(120);
// The driver's start (the program's, behind a new session, is kSessionStart).
constexpr auto kDriverStart = std::chrono::seconds(60);
// How long a failing screenshot is tried again.
constexpr auto kSnapshotRetries = std::chrono::seconds(60);

// libcurl write callback: it appends each chunk to the std::string given as WRITEDATA and returns
// the full byte count, because returning less makes libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Binding to port 0 lets the kernel choose an unused loopback port, which getsockname reads back.
// The socket is closed before returning so the driver can bind that number. A failed bind or
// getsockname returns 0.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

// A transport failure (refused connection, time-out) returns status 0 with error set. Otherwise
// status is the HTTP code, and a reply that is not JSON parses without throwing into a discarded
// value, which is not an object.
HttpAnswer http_json(const std::string& method, const std::string& url, const json* body,
                     std::chrono::milliseconds timeout) {
  HttpAnswer answer;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::string received;
  // sent must outlive curl_easy_perform, because CURLOPT_POSTFIELDS points at this buffer and does
  // not copy it.
  const std::string sent = body != nullptr ? body->dump() : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for the time-out, which other threads in the test process
  // could otherwise receive.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &received);
  // Only POST carries the JSON content type and a body; GET and DELETE send neither.
  if (method == "POST") {
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, sent.c_str());
  }
  const CURLcode rc = curl_easy_perform(curl.get());
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    answer.error = curl_easy_strerror(rc);
    return answer;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = json::parse(received, nullptr, false);
  return answer;
}

// Each /status probe has its own 5 s cap, and a hung probe still counts toward the 60 s start
// limit. ready_ stays false if no 200 arrives before the deadline.
WebDriverServer::WebDriverServer(const std::map<std::string, std::string>& env, const std::string& log_file) {
  const int port = free_port();
  url_ = "http://127.0.0.1:" + std::to_string(port);
  process_ = std::make_unique<ProcessGroup>(ProcessGroup::Options{
      {WEBKIT_WEBDRIVER, "--port=" + std::to_string(port), "--host=127.0.0.1"}, env, -1, log_file});
  const auto deadline = std::chrono::steady_clock::now() + kDriverStart;
  while (std::chrono::steady_clock::now() < deadline) {
    const HttpAnswer status = http_json("GET", url_ + "/status", nullptr, std::chrono::seconds(5));
    if (status.status == 200) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// On a non-200 answer or a body that is not an object, id_ stays empty, so ok() is false. error_
// then holds the transport text or, when the driver answered, its body as JSON (for example the
// "session not created" refusal). The script limit is sent in milliseconds: 90 s becomes 90000.
Session::Session(const WebDriverServer& server, const std::string& browser_name, const std::string& binary,
                 std::chrono::milliseconds start_wait)
    : base_(server.url()) {
  const json caps = {{"capabilities",
                      {{"alwaysMatch",
                        {{"browserName", browser_name},
                         {"timeouts", {{"script", std::chrono::milliseconds(kScriptTimeout).count()}}},
                         {"webkitgtk:browserOptions", {{"binary", binary}, {"args", json::array()}}}}}}}};
  // A program that does not take part in automation never answers: the time-out ends the wait.
  const HttpAnswer made = http_json("POST", base_ + "/session", &caps, start_wait);
  if (made.status != 200 || !made.body.is_object()) {
    error_ = made.error.empty() ? made.body.dump() : made.error;
    return;
  }
  // An object reply whose value has no sessionId leaves id_ empty, which makes ok() false.
  id_ = made.body["value"].value("sessionId", "");
  capabilities_ = made.body["value"].value("capabilities", json::object());
}

Session::~Session() {
  // Only a created session is deleted. The answer is ignored, and the wait reuses the 60 s
  // driver-start limit.
  if (!id_.empty()) (void)http_json("DELETE", base_ + "/session/" + id_, nullptr, kDriverStart);
}

// A POST always sends an object, {} when no body is given. Any non-200 answer is thrown with the
// method, the path and the driver's body or the transport text. Success returns the reply's value
// member, or null when it is absent.
json Session::command(const std::string& method, const std::string& path, const json& body) {
  const json sent = body.is_null() ? json::object() : body;
  const HttpAnswer answer =
      http_json(method, base_ + "/session/" + id_ + path, method == "POST" ? &sent : nullptr, kCommandTimeout);
  if (answer.status != 200) {
    throw std::runtime_error(method + " " + path + ": " + (answer.error.empty() ? answer.body.dump() : answer.error));
  }
  return answer.body.value("value", json());
}

json Session::execute(const std::string& script, const json& args) {
  return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

json Session::execute_async(const std::string& script, const json& args) {
  return command("POST", "/execute/async", {{"script", script}, {"args", args}});
}

void Session::screenshot(const std::string& path) {
  // The first picture after a change can show the frame before it: wait two frames.
  execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));");
  // On a loaded machine WebKit sometimes gives up on a snapshot ("unknown error", no message);
  // the next attempt gets it.
  std::string b64;
  // Every runtime_error from the capture is retried after 200 ms until the 60 s deadline passes;
  // the last error is then rethrown to the caller.
  const auto deadline = std::chrono::steady_clock::now() + kSnapshotRetries;
  for (;;) {
    try {
      b64 = command("GET", "/screenshot").get<std::string>();
      break;
    } catch (const std::runtime_error&) {
      if (std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  gsize size = 0;
  // g_base64_decode allocates the bytes and sets size to their length, so the buffer is released
  // with g_free after writing.
  guchar* png = g_base64_decode(b64.c_str(), &size);
  // The temporary ofstream is closed at the end of this statement, before the buffer is freed.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png), static_cast<std::streamsize>(size));
  g_free(png);
}

}  // namespace playvane::shell::testing
