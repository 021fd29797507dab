#include <sys/inotify.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "playvane/engine/engine.h"
#include "playvane/testing/fake_service.h"

namespace playvane::engine {
namespace {

using test::EngineTest;
using test::ScopedEnv;
using playvane::testing::read_bytes;

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Whether `name` is a temporary of the writes of `file`: "<file>.<random hex>.tmp".
bool is_temporary_of(std::string_view name, std::string_view file) {
  return name.size() > file.size() + 1 && name.starts_with(file) && name[file.size()] == '.' && name.ends_with(".tmp");
}

// The temporaries of `file`'s writes in `folder`.
std::set<std::string> temporaries_in(const std::filesystem::path& folder, std::string_view file) {
  std::set<std::string> found;
  for (const auto& name : names_in(folder)) {
    if (is_temporary_of(name, file)) found.insert(name);
  }
  return found;
}

class StoreSettingsTest : public EngineTest {
 protected:
  void SetUp() override { api_ = std::make_unique<ScopedEnv>("PLAYVANE_API", "http://one.example"); }

  void sign_in(Engine& e, const std::string& api) {
    Session s{api, "secret-token", "e@x", "Eve"};
    ASSERT_TRUE(write_session_file(e.session_path, s).ok());
    {
      std::lock_guard lock(e.session_lock);
      e.session = s;
    }
    e.update_state([](EngineState& st) { st.account = Account{"e@x", "Eve"}; });
  }

  Settings settings_with(std::string api) {
    Settings s = default_settings();
    s.api_url = std::move(api);
    s.libraries = {"/games"};
    return s;
  }

  std::unique_ptr<ScopedEnv> api_;
};

TEST_F(StoreSettingsTest, SameAddressReplacesClientKeepsSession) {
  auto e = make_engine();
  ASSERT_TRUE(e);
  sign_in(*e, "http://one.example");
  auto old_client = current_client(*e);
  old_client->set_grant(playvane::testing::FakeService::make_grant_token(R"({"exp":4000000000,"games":{}})"));
  ASSERT_NE(old_client->current_grant(), nullptr);
  {
    std::lock_guard lock(e->last_catalogue_lock);
    e->last_catalogue_fetch = std::chrono::steady_clock::now();
  }
  (void)e->refresh_requested.wait_for(std::chrono::milliseconds(0));  // drop any stored wake-up

  ASSERT_TRUE(store_settings(*e, settings_with("http://one.example/ ")).ok());

  auto fresh = current_client(*e);
  EXPECT_NE(fresh.get(), old_client.get());
  EXPECT_EQ(fresh->api(), "http://one.example");
  EXPECT_EQ(fresh->current_grant(), nullptr);
  EXPECT_TRUE(session_token(*e).ok());
  EXPECT_FALSE(e->last_catalogue_fetch.has_value());
  EXPECT_TRUE(e->refresh_requested.wait_for(std::chrono::milliseconds(0)));
  auto st = e->read_state([](const EngineState& s) { return s; });
  EXPECT_TRUE(st.account.has_value());
  EXPECT_FALSE(st.message.has_value());
  EXPECT_EQ(st.settings.libraries, std::vector<std::string>{"/games"});
  EXPECT_EQ(read_bytes(e->settings_path),
            "{\n  \"api_url\": \"http://one.example\",\n  \"libraries\": [\n    \"/games\"\n  ],\n"
            "  \"check_interval_secs\": 60,\n  \"auto_download\": true\n}");
}

TEST_F(StoreSettingsTest, NewAddressSignsOutWithMessage) {
  auto e = make_engine();
  ASSERT_TRUE(e);
  sign_in(*e, "http://one.example");
  e->update_state([](EngineState& s) { set_message(s, "earlier"); });

  ASSERT_TRUE(store_settings(*e, settings_with("http://two.example")).ok());

  EXPECT_EQ(session_token(*e).error(), "Sign in first.");
  EXPECT_FALSE(std::filesystem::exists(e->session_path));
  auto st = e->read_state([](const EngineState& s) { return s; });
  EXPECT_FALSE(st.account.has_value());
  ASSERT_TRUE(st.message.has_value());
  EXPECT_EQ(st.message->id, 2u);
  EXPECT_EQ(st.message->text, "Signed out because the update server changed.");
  EXPECT_EQ(current_client(*e)->api(), "http://two.example");
}

TEST_F(StoreSettingsTest, NewAddressWhileSignedOutSetsNoMessage) {
  auto e = make_engine();
  ASSERT_TRUE(e);
  ASSERT_TRUE(store_settings(*e, settings_with("http://two.example")).ok());
  EXPECT_FALSE(e->read_state([](const EngineState& s) { return s.message.has_value(); }));
}

TEST_F(StoreSettingsTest, RefusalsChangeNothing) {
  auto e = make_engine();
  ASSERT_TRUE(e);
  sign_in(*e, "http://one.example");
  auto before_client = current_client(*e);
  auto before = e->read_state([](const EngineState& s) { return s.settings; });

  auto blank = store_settings(*e, settings_with(" / "));
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "Enter the server address.");

  // A folder with a file in it where settings.json goes: the write fails at its rename.
  std::filesystem::create_directories(e->settings_path / "x");
  auto failed = store_settings(*e, settings_with("http://two.example"));
  ASSERT_FALSE(failed.ok());
  // The file system's own words, not the "io: <path>: " wrapping of a client error.
  EXPECT_EQ(failed.error(), std::error_code(EISDIR, std::generic_category()).message());

  EXPECT_EQ(current_client(*e).get(), before_client.get());
  EXPECT_EQ(e->read_state([](const EngineState& s) { return s.settings; }), before);
  EXPECT_TRUE(session_token(*e).ok());
  EXPECT_TRUE(std::filesystem::is_directory(e->settings_path));
  EXPECT_EQ(names_in(e->settings_path), std::set<std::string>{"x"});
  EXPECT_EQ(temporaries_in(e->data_dir, "settings.json"), std::set<std::string>{});
}

// The library commands rely on the save to tidy the list: entries trimmed of white space, blank
// ones dropped, repeats (after trimming) dropped with the first kept.
TEST_F(StoreSettingsTest, LibraryEntriesAreTrimmedAndBlanksDropped) {
  auto e = make_engine();
  ASSERT_TRUE(e);
  Settings s = settings_with("http://one.example");
  s.libraries = {"  /games\t", " ", "", "/games", "/more/", "/more", "\u00a0/x y\u3000"};

  ASSERT_TRUE(store_settings(*e, s).ok());

  const std::vector<std::string> expected{"/games", "/more/", "/more", "/x y"};
  EXPECT_EQ(e->read_state([](const EngineState& st) { return st.settings.libraries; }), expected);
  auto saved = parse_settings(read_bytes(e->settings_path));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->libraries, expected);
}

// session.json that cannot be written fails with the system's text alone (the sign-in shows it).
TEST_F(StoreSettingsTest, SessionWriteFailureIsTheSystemText) {
  // A folder with a file in it where session.json goes: the write fails at its rename.
  std::filesystem::create_directories(data_dir() / "session.json" / "x");
  auto written = write_session_file(data_dir() / "session.json",
                                    Session{"http://one.example", "secret-token", "e@x", "Eve"});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), std::error_code(EISDIR, std::generic_category()).message());
  EXPECT_EQ(written.error().find("secret-token"), std::string::npos);
  // Nothing holds the token: not session.json, nor a temporary left behind.
  EXPECT_EQ(names_in(data_dir() / "session.json"), std::set<std::string>{"x"});
  EXPECT_EQ(temporaries_in(data_dir(), "session.json"), std::set<std::string>{});
}

TEST_F(StoreSettingsTest, EndSessionTwiceGivesTwoMessages) {
  auto e = make_engine();
  ASSERT_TRUE(e);
  end_session(*e, "Signed out.");
  end_session(*e, "Signed out.");
  auto m = e->read_state([](const EngineState& s) { return s.message; });
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->id, 2u);
  EXPECT_EQ(m->text, "Signed out.");
}

// The token file is owner-only from the instant its temporary exists: watch the folder and stat
// the temporary as soon as it is created, with a permissive umask so the mode is ours alone.
TEST_F(StoreSettingsTest, SessionFileIsNeverReadableByOthers) {
  std::filesystem::create_directories(data_dir());
  const mode_t old_mask = ::umask(0);
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, data_dir().c_str(), IN_CREATE), 0);

  std::atomic<int> seen_tmp_modes{0};
  std::atomic<bool> bad_mode{false};
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    alignas(inotify_event) char buf[4096];
    while (!done.load()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        if (ev->len > 0 && is_temporary_of(ev->name, "session.json")) {
          struct stat st {};
          if (::stat((data_dir() / ev->name).c_str(), &st) == 0) {
            ++seen_tmp_modes;
            if ((st.st_mode & 0777) != 0600) bad_mode = true;
          }
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  });

  const Session s{"http://one.example", std::string(4096, 't'), "e@x", "Eve"};
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(write_session_file(data_dir() / "session.json", s).ok());
  done = true;
  watcher.join();
  ::close(fd);
  ::umask(old_mask);

  EXPECT_FALSE(bad_mode.load());
  struct stat st {};
  ASSERT_EQ(::stat((data_dir() / "session.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_bytes(data_dir() / "session.json"), session_json(s));
  // The watcher raced the writer; make sure it caught the temporary at least sometimes.
  EXPECT_GT(seen_tmp_modes.load(), 0);
}

}  // namespace
}  // namespace playvane::engine
