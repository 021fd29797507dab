#include "playvane/engine/sign_in.h"

#include <sys/stat.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "playvane/testing/temp_dir.h"
#include "refresh_fixture.h"

namespace playvane::engine {
namespace {

using playvane::testing::Fault;
using playvane::testing::read_bytes;
using test::ServiceEngineTest;
using Kind = SignInOutcome::Kind;
using namespace std::chrono_literals;

constexpr const char* kTokenPath = "/api/auth/device/token";

class SignInTest : public ServiceEngineTest {
 protected:
  // Interval 1 s (20 ms with the test scale), no expiry within a test.
  void SetUp() override { service.set_device_flow(device_flow(1, 600)); }

  // Runs device_sign_in on its own thread.
  std::future<SignInOutcome> start(const std::shared_ptr<Engine>& e, const client::CancelFlag& cancel) {
    return std::async(std::launch::async, [e, cancel] { return device_sign_in(e, cancel); });
  }

  // The user code once the engine shows it.
  std::string shown_code(const Engine& e) {
    std::string code;
    EXPECT_TRUE(wait_state(e, [&](const EngineState& s) {
      if (!s.sign_in) return false;
      code = s.sign_in->code;
      return true;
    }));
    return code;
  }

  static bool signed_out(Engine& e) {
    std::lock_guard lock(e.session_lock);
    return !e.session.has_value();
  }

  std::size_t polls() const { return service.requests_to(kTokenPath).size(); }
};

TEST_F(SignInTest, ApprovedInTheBrowserStoresTheSessionAndRefreshes) {
  auto e = make_engine(service_options());
  ASSERT_TRUE(e);
  const std::string token = service.add_account("dev@example.com", "Dev");
  client::CancelFlag cancel;
  ::testing::internal::CaptureStderr();
  std::thread task([e, cancel] { run_sign_in_task(e, cancel); });

  const std::string code = shown_code(*e);
  ASSERT_FALSE(code.empty());
  ASSERT_TRUE(wait_state(*e, [&](const EngineState&) { return !app->opened().empty(); }));
  EXPECT_EQ(app->opened().front(), service.url() + "/device?user_code=" + code);
  EXPECT_EQ(e->read_state([](const EngineState& s) { return s.sign_in->url; }), app->opened().front());
  ASSERT_TRUE(service.approve(code, token));
  task.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  const auto s = e->read_state([](const EngineState& st) { return st; });
  EXPECT_FALSE(s.sign_in);
  ASSERT_TRUE(s.message);
  EXPECT_EQ(s.message->text, "Signed in as dev@example.com.");
  ASSERT_TRUE(s.account);
  EXPECT_EQ(s.account->name, "Dev");
  EXPECT_TRUE(s.last_checked_ms) << "a forced refresh follows the sign-in";
  {
    std::lock_guard lock(e->session_lock);
    ASSERT_TRUE(e->session);
    EXPECT_EQ(e->session->api, service.url());
    EXPECT_EQ(e->session->token, token);
  }
  auto stored = parse_session(read_bytes(e->session_path));
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored.value());
  EXPECT_EQ(stored.value()->token, token);
  struct stat st{};
  ASSERT_EQ(::stat(e->session_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The refresh right after the sign-in asks for the account's grant.
  EXPECT_EQ(service.requests_to("/api/access/grant").size(), 1u);

  // The poll carries the RFC 8628 fields, the account request the new token.
  const auto poll = service.requests_to(kTokenPath).back();
  EXPECT_EQ(poll.header("origin"), service.url());
  const auto me = service.requests_to("/api/me").back();
  EXPECT_EQ(me.header("authorization"), "Bearer " + token);
}

// Every answer of the token poll that ends the sign-in, with the text the page then shows.
TEST_F(SignInTest, TokenPollAnswersEndTheSignInWithTheirTexts) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"denied", 400, R"({"error":"access_denied"})", "Sign-in was denied in the browser."},
      {"expired", 400, R"({"error":"expired_token"})", "The sign-in code expired. Try again."},
      {"other code with description", 400, R"({"error":"invalid_grant","error_description":"Code unknown"})",
       "server error: Code unknown"},
      {"other code, empty description", 400, R"({"error":"invalid_grant","error_description":""})",
       "server error: "},
      {"other code alone", 400, R"({"error":"invalid_grant"})", "server error: invalid_grant"},
      {"body not JSON", 400, "<html>oops</html>", "server error: "},
      {"error not a text", 500, R"({"error":42})", "server error: "},
      {"success without a token", 200, R"({"token_type":"Bearer"})", "server error: no access token"},
      {"success with a token that is not a text", 200, R"({"access_token":7})", "server error: no access token"},
  };
  auto e = make_engine(service_options());
  ASSERT_TRUE(e);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service.clear_faults();
    // One pending answer first: the loop goes on after it.
    service.add_fault(answer(kTokenPath, 400, R"({"error":"authorization_pending"})", 1));
    service.add_fault(answer(kTokenPath, c.status, c.body));
    service.clear_log();
    const auto outcome = device_sign_in(e, client::CancelFlag{});
    EXPECT_EQ(outcome.kind, Kind::Failed);
    EXPECT_EQ(outcome.text, c.text);
    EXPECT_EQ(polls(), 2u);
    EXPECT_TRUE(service.requests_to("/api/me").empty());
    EXPECT_TRUE(signed_out(*e));
  }
  EXPECT_FALSE(std::filesystem::exists(e->session_path));
}

TEST_F(SignInTest, FailureIsShownAndWrittenToStandardError) {
  auto e = make_engine(service_options());
  ASSERT_TRUE(e);
  service.add_fault(answer(kTokenPath, 400, R"({"error":"access_denied"})", 1));
  ::testing::internal::CaptureStderr();
  run_sign_in_task(e, client::CancelFlag{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "sign-in failed: Sign-in was denied in the browser.\n");
  const auto s = e->read_state([](const EngineState& st) { return st; });
  EXPECT_FALSE(s.sign_in);
  ASSERT_TRUE(s.message);
  EXPECT_EQ(s.message->text, "Sign-in was denied in the browser.");
  EXPECT_FALSE(s.account);
}

TEST_F(SignInTest, DeviceCodeRequestFailureUsesTheClientText) {
  auto e = make_engine(service_options());
  ASSERT_TRUE(e);
  service.add_fault(answer("/api/auth/device/code", 503, R"({"error":"maintenance"})", 1));
  const auto outcome = device_sign_in(e, client::CancelFlag{});
  EXPECT_EQ(outcome.kind, Kind::Failed);
  EXPECT_EQ(outcome.text, "server error: maintenance (503 Service Unavailable)");
  EXPECT_TRUE(polls() == 0);
  EXPECT_FALSE(e->read_state([](const EngineState& s) { return s.sign_in.has_value(); }));
}

TEST_F(SignInTest, SlowDownLengthensEveryLaterWait) {
  // interval 1 s, code valid 10 s: two slow_down answers make the waits 1, 6 and 11 s, so the
  // third poll would come at 18 s, after the deadline: the sign-in ends with the expiry text
  // after exactly two polls. Without the longer waits it would poll about ten times.
  service.set_device_flow(device_flow(1, 10));
  service.add_fault(answer(kTokenPath, 400, R"({"error":"slow_down"})", -1));
  auto e = make_engine(service_options());
  ASSERT_TRUE(e);
  const auto outcome = device_sign_in(e, client::CancelFlag{});
  EXPECT_EQ(outcome.kind, Kind::Failed);
  EXPECT_EQ(outcome.text, "The sign-in code expired. Try again.");
  // Two polls fit before the deadline; a slow machine may fit only one. Never one after it.
  EXPECT_GE(polls(), 1u);
  EXPECT_LE(polls(), 2u);
}

TEST_F(SignInTest, PendingUntilTheDeadlineExpiresWithoutAnotherPoll) {
  // interval 4 s, valid 10 s: polls at about 4 and 8 s; at 12 s the deadline has passed.
  service.set_device_flow(device_flow(4, 10));
  auto e = make_engine(service_options());
  ASSERT_TRUE(e);
  const auto outcome = device_sign_in(e, client::CancelFlag{});
  EXPECT_EQ(outcome.text, "The sign-in code expired. Try again.");
  // Two polls fit before the deadline; a slow machine may fit only one. Never one after it.
  EXPECT_GE(polls(), 1u);
  EXPECT_LE(polls(), 2u);
}

TEST_F(SignInTest, IntervalZeroPollsEverySecond) {
  service.set_device_flow(device_flow(0, 600));
  service.add_fault(answer(kTokenPath, 400, R"({"error":"authorization_pending"})", 3));
  service.add_fault(answer(kTokenPath, 400, R"({"error":"access_denied"})", 1));
  auto e = make_engine(service_options());
  ASSERT_TRUE(e);
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = device_sign_in(e, client::CancelFlag{});
  // Four waits of 1 s each (20 ms at the test scale), never a busy loop of zero waits.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4 * 20ms);
  EXPECT_EQ(outcome.text, "Sign-in was denied in the browser.");
  EXPECT_EQ(polls(), 4u);
}

// A poll that gets no reply (here: the reply comes after the request time-out) is tolerated five
// times in a row; any reply starts the count again; the sixth in a row ends the sign-in.
TEST_F(SignInTest, TransportFailuresAreToleratedFiveInARow) {
  auto options = service_options();
  options.client.request_timeout = 300ms;
  auto e = make_engine(options);
  ASSERT_TRUE(e);
  const Fault no_reply = delayed(kTokenPath, 900ms, 5);
  service.add_fault(no_reply);
  service.add_fault(answer(kTokenPath, 400, R"({"error":"authorization_pending"})", 1));
  service.add_fault(no_reply);
  service.add_fault(answer(kTokenPath, 400, R"({"error":"access_denied"})", 1));
  auto outcome = device_sign_in(e, client::CancelFlag{});
  EXPECT_EQ(outcome.text, "Sign-in was denied in the browser.");
  EXPECT_EQ(polls(), 12u);

  service.clear_faults();
  service.clear_log();
  service.add_fault(delayed(kTokenPath, 900ms, 7));
  outcome = device_sign_in(e, client::CancelFlag{});
  EXPECT_EQ(outcome.kind, Kind::Failed);
  EXPECT_EQ(outcome.text, "Can't reach the update server.");
  EXPECT_EQ(polls(), 6u);
}

TEST_F(SignInTest, CancelWhileWaitingStopsWithoutMessage) {
  auto options = service_options();
  options.sign_in_time_scale = 0.2;  // waits of 200 ms: the cancel lands inside one
  auto e = make_engine(options);
  ASSERT_TRUE(e);
  client::CancelFlag cancel;
  {
    std::lock_guard lock(e->sign_in_cancel_lock);
    e->sign_in_cancel = cancel;
  }
  ::testing::internal::CaptureStderr();
  std::thread task([e, cancel] { run_sign_in_task(e, cancel); });
  ASSERT_FALSE(shown_code(*e).empty());
  ASSERT_TRUE(wait_state(*e, [&](const EngineState&) { return polls() >= 1; }));

  // What cancel_sign_in does: take the flag out of its slot, raise it, clear the pending code.
  {
    std::lock_guard lock(e->sign_in_cancel_lock);
    e->sign_in_cancel.reset();
  }
  cancel.cancel();
  e->update_state([](EngineState& s) { s.sign_in.reset(); });
  const std::size_t polls_at_cancel = polls();
  task.join();

  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_LE(polls(), polls_at_cancel + 1) << "at most the poll already in flight";
  const auto s = e->read_state([](const EngineState& st) { return st; });
  EXPECT_FALSE(s.message);
  EXPECT_FALSE(s.sign_in);
  EXPECT_FALSE(s.account);
  EXPECT_TRUE(signed_out(*e));
  EXPECT_TRUE(service.requests_to("/api/me").empty());
}

// The token belongs to the server that issued it: when the settings move to another server while
// the user approves, nothing is stored and the sign-in says why.
TEST_F(SignInTest, ServerChangedDuringSignInStoresNothing) {
  auto e = make_engine(service_options());
  ASSERT_TRUE(e);
  playvane::testing::FakeService other;
  const std::string token = service.add_account("dev@example.com", "Dev");
  auto outcome = start(e, client::CancelFlag{});
  const std::string code = shown_code(*e);

  Settings moved = e->read_state([](const EngineState& s) { return s.settings; });
  moved.api_url = other.url();
  ASSERT_TRUE(store_settings(*e, moved).ok());
  ASSERT_TRUE(service.approve(code, token));

  const auto result = outcome.get();
  EXPECT_EQ(result.kind, Kind::Failed);
  EXPECT_EQ(result.text, kSignInServerChangedText);
  EXPECT_TRUE(signed_out(*e));
  EXPECT_FALSE(std::filesystem::exists(e->session_path));
  EXPECT_FALSE(e->read_state([](const EngineState& s) { return s.account.has_value(); }));
  // The token never went to the new server.
  for (const auto& r : other.requests()) EXPECT_NE(r.header("authorization"), "Bearer " + token) << r.path;
}

TEST_F(SignInTest, VerificationAddressThatIsNotAWebPageIsNotOpened) {
  auto e = make_engine(service_options());
  ASSERT_TRUE(e);
  for (const std::string address : {"file:///etc/passwd", "javascript:alert(1)", "/device?user_code=x", ""}) {
    SCOPED_TRACE(address);
    service.set_device_flow(device_flow(1, 600, true, address));
    const auto outcome = device_sign_in(e, client::CancelFlag{});
    EXPECT_EQ(outcome.kind, Kind::SignedIn) << outcome.text;
    EXPECT_TRUE(app->opened().empty());
  }
}

TEST_F(SignInTest, ShowsTheCodeWithoutAnAddressWhenItIsNotAWebPage) {
  service.set_device_flow(device_flow(1, 600, false, "file:///etc/passwd"));
  auto e = make_engine(service_options());
  ASSERT_TRUE(e);
  client::CancelFlag cancel;
  auto outcome = start(e, cancel);
  EXPECT_TRUE(wait_state(*e, [](const EngineState& s) {
    return s.sign_in && !s.sign_in->code.empty() && s.sign_in->url.empty();
  }));
  cancel.cancel();
  EXPECT_EQ(outcome.get().kind, Kind::Cancelled);
  EXPECT_TRUE(app->opened().empty());
}

TEST_F(SignInTest, OpenerFailureIsIgnored) {
  service.set_device_flow(device_flow(1, 600, true));
  app->fail_open("no browser");
  auto e = make_engine(service_options());
  ASSERT_TRUE(e);
  EXPECT_EQ(device_sign_in(e, client::CancelFlag{}).kind, Kind::SignedIn);
  EXPECT_EQ(app->opened().size(), 1u);
}

TEST_F(SignInTest, AccountWithoutUserGivesEmptyNames) {
  service.set_device_flow(device_flow(1, 600, true));
  service.add_fault(answer("/api/me", 200, R"({"id":1})", 1));
  auto e = make_engine(service_options());
  ASSERT_TRUE(e);
  run_sign_in_task(e, client::CancelFlag{});
  const auto s = e->read_state([](const EngineState& st) { return st; });
  ASSERT_TRUE(s.message);
  EXPECT_EQ(s.message->text, "Signed in as .");
  ASSERT_TRUE(s.account);
  EXPECT_EQ(s.account->email, "");
}

TEST_F(SignInTest, AccountFailureAndUnwritableSessionLeaveTheUserSignedOut) {
  service.set_device_flow(device_flow(1, 600, true));
  auto e = make_engine(service_options());
  ASSERT_TRUE(e);

  service.add_fault(answer("/api/me", 500, R"({"error":"db down"})", 1));
  auto outcome = device_sign_in(e, client::CancelFlag{});
  EXPECT_EQ(outcome.text, "server error: db down (500 Internal Server Error)");
  EXPECT_TRUE(signed_out(*e));

  // A folder where session.json belongs: the rename over it fails.
  std::filesystem::create_directories(e->session_path / "keep");
  outcome = device_sign_in(e, client::CancelFlag{});
  EXPECT_EQ(outcome.kind, Kind::Failed);
  EXPECT_FALSE(outcome.text.empty());
  EXPECT_EQ(outcome.text.find("token-"), std::string::npos) << "no secret in the text";
  EXPECT_TRUE(signed_out(*e));
  EXPECT_FALSE(e->read_state([](const EngineState& s) { return s.account.has_value(); }));
}

TEST(WebAddress, OnlyAbsoluteHttpAndHttpsWithAHost) {
  struct Case {
    std::string_view address;
    bool ok;
  };
  const Case cases[] = {
      {"https://playvane.app/device?user_code=AB-CD", true},
      {"HTTP://127.0.0.1:8080/device", true},
      {"https://user@host/x", true},
      {"http://host", true},
      {"https:///path", false},
      {"http://:80/x", false},
      {"ftp://host/x", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"//host/x", false},
      {"https://host/a b", false},
      {"https://host/\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_web_address(c.address), c.ok) << c.address;
}

}  // namespace
}  // namespace playvane::engine
