/*
 * Tests how an engine is built from its data folder. With no files, the settings take built-in
 * values and nothing is written. settings.json and session.json are read as they stand and left
 * byte for byte as they were. A session counts only when its recorded address equals the server
 * address exactly. A data folder that cannot be found or made ends construction with that
 * failure's message. Two smaller checks cover how the data folder is chosen from a first path and
 * a home folder, and that browser addresses pass through untouched.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "playvane/engine/engine.h"

namespace playvane::engine {
namespace {

using test::EngineTest;
using test::ScopedEnv;
using playvane::testing::read_bytes;
using playvane::testing::write_bytes;

class NewEngineTest : public EngineTest {
 protected:
  // Returns a copy of the settings taken under read_state, so each check reads a value rather than
  // live engine state.
  Settings settings_of(const Engine& e) {
    return e.read_state([](const EngineState& s) { return s.settings; });
  }
};

TEST_F(NewEngineTest, NoFilesGiveDefaultsAndWriteNothing) {
  // PLAYVANE_API is set to nothing here, so the address can only come from kBuiltinServerAddress.
  ScopedEnv api("PLAYVANE_API", nullptr);
  auto e = make_engine();
  ASSERT_TRUE(e);
  const Settings s = settings_of(*e);
  EXPECT_EQ(s.api_url, kBuiltinServerAddress);
  EXPECT_EQ(s.libraries, std::vector<std::string>{(data_dir() / "library").string()});
  EXPECT_EQ(s.check_interval_secs, 60u);
  EXPECT_TRUE(s.auto_download);
  EXPECT_TRUE(std::filesystem::is_directory(data_dir()));
  // The defaults live only in memory: settings_path is never created by a start.
  EXPECT_FALSE(std::filesystem::exists(e->settings_path));
  EXPECT_EQ(launcher_version(), "0.1.1");
  EXPECT_TRUE(e->focused.load());
  EXPECT_FALSE(e->read_state([](const EngineState& st) { return st.account.has_value(); }));
}

TEST_F(NewEngineTest, SettingsFileRules) {
  ScopedEnv api("PLAYVANE_API", "http://svc.example");
  // Each case gives the file's text, the interval it should yield and whether the library list
  // falls back to the default one; the address must be the PLAYVANE_API value in every case.
  struct Case {
    const char* text;
    std::uint64_t interval;
    bool default_library;
  } cases[] = {
      {R"({"check_interval_secs": 5})", 30, true},
      {R"({"libraries": []})", 60, true},
      {R"({"check_interval_secs": 90,})", 60, true},     // trailing comma: all defaults
      {R"({"check_interval_secs": 90} 1)", 60, true},    // a second value: all defaults
      {"{\"check_interval_secs\": 90, \"api_url\": \"\xff\"}", 60, true},  // not UTF-8
      {R"({"check_interval_secs": 90, "libraries": ["/lib"]})", 90, false},
  };
  // The first case shows an interval of 5 read as 30, and the second an empty library list giving
  // the default library.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_bytes(data_dir() / "settings.json", c.text);
    auto e = make_engine();
    ASSERT_TRUE(e);
    const Settings s = settings_of(*e);
    EXPECT_EQ(s.api_url, "http://svc.example");
    EXPECT_EQ(s.check_interval_secs, c.interval);
    if (c.default_library) {
      EXPECT_EQ(s.libraries, std::vector<std::string>{(data_dir() / "library").string()});
    } else {
      EXPECT_EQ(s.libraries, std::vector<std::string>{"/lib"});
    }
    EXPECT_EQ(read_bytes(data_dir() / "settings.json"), c.text);  // never rewritten at start
  }
}

TEST_F(NewEngineTest, SessionIsKeptOnlyForTheSameAddress) {
  ScopedEnv api("PLAYVANE_API", "http://svc.example");
  // The recorded address is compared as a string: the second case differs only by a trailing slash
  // and is signed out.
  struct Case {
    const char* text;
    bool signed_in;
  } cases[] = {
      {R"({"api":"http://svc.example","token":"t","email":"e@x","name":"Eve"})", true},
      {R"({"api":"http://svc.example/","token":"t","email":"e@x","name":"Eve"})", false},
      {R"({"api":"http://other.example","token":"t","email":"e@x","name":"Eve"})", false},
      {"null", false},
      {"{broken", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_bytes(data_dir() / "session.json", c.text);
    auto e = make_engine();
    ASSERT_TRUE(e);
    auto account = e->read_state([](const EngineState& s) { return s.account; });
    EXPECT_EQ(account.has_value(), c.signed_in);
    if (c.signed_in) {
      EXPECT_EQ(account->email, "e@x");
      EXPECT_EQ(account->name, "Eve");
      EXPECT_EQ(session_token(*e).value(), "t");
    } else {
      // Any refused session, whether for another address, null or unreadable, leaves the engine
      // with no token and this message.
      EXPECT_EQ(session_token(*e).error(), "Sign in first.");
    }
    // A session for another server stays on disk until a sign-in or sign-out replaces it.
    EXPECT_EQ(read_bytes(data_dir() / "session.json"), c.text);
  }
}

TEST_F(NewEngineTest, DataFolderFailuresEndConstruction) {
  // The app's own data-folder failure message becomes the construction error unchanged.
  app->fail_data_dir("no home folder");
  auto made = new_engine(app, quiet_options());
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "no home folder");

  // A file where the data folder must be.
  auto blocked = std::make_shared<test::RecordingApp>(tmp.write("file", "x") / "data");
  auto made2 = new_engine(blocked, quiet_options());
  ASSERT_FALSE(made2.ok());
  EXPECT_NE(made2.error().find("Not a directory"), std::string::npos) << made2.error();
}

TEST(DataDirTest, XdgRules) {
  // An absolute first path gets the launcher's folder name appended; a relative, empty or null one
  // falls back to the home folder's .local/share; with neither usable, the call fails.
  EXPECT_EQ(resolve_data_dir("/x/data", "/home/u").value(), "/x/data/app.playvane.launcher");
  EXPECT_EQ(resolve_data_dir("relative", "/home/u").value(), "/home/u/.local/share/app.playvane.launcher");
  EXPECT_EQ(resolve_data_dir("", "/home/u").value(), "/home/u/.local/share/app.playvane.launcher");
  EXPECT_EQ(resolve_data_dir(nullptr, "/home/u").value(), "/home/u/.local/share/app.playvane.launcher");
  EXPECT_FALSE(resolve_data_dir(nullptr, nullptr).ok());
  EXPECT_FALSE(resolve_data_dir("rel", "").ok());
}

TEST_F(NewEngineTest, OpenInBrowserPassesTheAddressUnchanged) {
  auto e = make_engine();
  ASSERT_TRUE(e);
  EXPECT_TRUE(open_in_browser(*e->app, "https://x.example/a b?c=1").ok());
  app->fail_open("no handler");
  auto r = open_in_browser(*e->app, "https://y.example");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no handler");
  // opened() records both calls, the failing one included, each with its address exactly as
  // passed.
  EXPECT_EQ(app->opened(), (std::vector<std::string>{"https://x.example/a b?c=1", "https://y.example"}));
}

}  // namespace
}  // namespace playvane::engine
