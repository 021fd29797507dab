// The dispatcher's frame: names, the state, argument reading and its texts, sync and async answers.
#include <gtest/gtest.h>

#include "command_fixture.h"
#include "commands.h"
#include "playvane/testing/dead_port.h"

namespace playvane::app::test {
namespace {

// The names go into a set and the table's size is checked as well: a duplicate name would leave 30
// names against 31 entries, so the two counts disagree.
TEST(CommandTable, HoldsThirtyOneDistinctCommands) {
  std::set<std::string_view> names;
  for (const auto& spec : command_table()) names.insert(spec.name);
  EXPECT_EQ(names.size(), 31u);
  EXPECT_EQ(command_table().size(), 31u);
}

// No refresh here reaches a real service: the address refuses every connection.
class DispatcherTest : public CommandTest {
 protected:
  // `dead` is declared before `api`, so it is built first and its URL exists when PLAYVANE_API is
  // set to it; swapping the two fields would read the URL of an unbuilt port.
  DispatcherTest() : api("PLAYVANE_API", dead.url().c_str()) {}
  playvane::testing::DeadPort dead;
  engine::test::ScopedEnv api;
};

TEST_F(DispatcherTest, FrameTexts) {
  start();
  struct Case {
    const char* name;
    const char* args;
    const char* expected;
  };
  // Names match exactly, so "Play" and "play " are not found. A missing key, a key of the wrong
  // type and a payload that is not an object (an array or a bare string reads as having no keys)
  // each give their own text. Unknown keys such as "extra" are ignored. A null `library`, like an
  // absent one, counts as not given, while a null `expose` or `body` for studio_request passes
  // too.
  const Case cases[] = {
      {"Play", R"({"slug":"a"})", "err:Command Play not found"},
      {"play ", R"({"slug":"a"})", "err:Command play  not found"},
      {"", "{}", "err:Command  not found"},
      {"play", "{}", "err:invalid args `slug` for command `play`: command play missing required key slug"},
      {"play", R"({"slug":5})", "err:invalid args `slug` for command `play`: invalid type: integer `5`, expected a string"},
      {"play", R"({"slug":null})", "err:invalid args `slug` for command `play`: invalid type: null, expected a string"},
      {"play", "[\"a\"]", "err:invalid args `slug` for command `play`: command play missing required key slug"},
      {"play", "\"a\"", "err:invalid args `slug` for command `play`: command play missing required key slug"},
      {"play", R"({"slug":"nope","extra":[1,2]})", "err:Unknown game"},
      {"uninstall", R"({"slug":"nope"})",
       "err:invalid args `deleteExtras` for command `uninstall`: command uninstall missing required key deleteExtras"},
      {"uninstall", R"({"slug":"nope","deleteExtras":"true"})",
       "err:invalid args `deleteExtras` for command `uninstall`: invalid type: string \"true\", expected a boolean"},
      {"uninstall", R"({"deleteExtras":true,"slug":true})",
       "err:invalid args `slug` for command `uninstall`: invalid type: boolean `true`, expected a string"},
      {"uninstall", R"({"slug":"nope","deleteExtras":false})", "err:Unknown game"},
      {"install", R"({"slug":"nope","library":5})",
       "err:invalid args `library` for command `install`: invalid type: integer `5`, expected a string"},
      {"install", R"({"slug":"nope","library":null})", "err:Unknown game"},
      {"install", R"({"slug":"nope"})", "err:Unknown game"},
      {"studio_request", R"({"method":"GET","path":"/api/me","expose":1})",
       "err:invalid args `expose` for command `studio_request`: invalid type: integer `1`, expected a boolean"},
      {"studio_request", R"({"method":"GET","path":"/api/me","body":null,"expose":null})", "err:Sign in first."},
      {"save_settings", R"({"settings":{"check_interval_secs":-1}})",
       "err:invalid args `settings` for command `save_settings`: invalid value: integer `-1`, expected u64"},
      {"save_settings", R"({"settings":{"check_interval_secs":1.5}})",
       "err:invalid args `settings` for command `save_settings`: invalid type: floating point `1.5`, expected u64"},
      {"save_settings", R"({"settings":"x"})",
       "err:invalid args `settings` for command `save_settings`: invalid type: string \"x\", expected struct Settings"},
      {"get_snapshot", "[1]", nullptr},
      {"launch_candidates", R"({"dir":"/no/such/folder"})", "ok:[]"},
      {"cancel_publish", "{}", "ok:null"},
      {"clear_publish", "{}", "ok:null"},
  };
  // The trace tags each failure with its command and arguments, since one table drives many calls.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    const auto got = outcome(call(c.name, c.args));
    // A null `expected` marks get_snapshot, whose arguments are ignored, so "[1]" still yields a
    // snapshot; only the start of its JSON is checked, because the rest depends on the engine's
    // state.
    if (c.expected == nullptr) {
      EXPECT_TRUE(got.starts_with("ok:{\"games\":")) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

// A bytes payload has no keys, so play fails at its first required key, slug, while refresh, which
// needs none, still runs.
TEST_F(DispatcherTest, BytesPayloadFailsAtTheFirstRequiredKey) {
  start();
  EXPECT_EQ(outcome(call_with("play", CommandArgs::from_bytes())),
            "err:invalid args `slug` for command `play`: command play expected a value for key slug but the IPC call "
            "used a bytes payload");
  EXPECT_EQ(outcome(call_with("refresh", CommandArgs::from_bytes())), "ok:null");
}

// `start()` is not called, so `state` holds no engine and the dispatcher is built over an empty
// state.
TEST_F(DispatcherTest, WithoutTheEngineEveryStateCommandAnswersTheStateText) {
  // Nothing registered: sync and async commands alike.
  EXPECT_EQ(outcome(call("get_snapshot")),
            "err:state not managed for field `launcher` on command `get_snapshot`. You must call `.manage()` before "
            "using this command");
  EXPECT_EQ(outcome(call("refresh")),
            "err:state not managed for field `launcher` on command `refresh`. You must call `.manage()` before using "
            "this command");
  // Commands that use no state still run.
  EXPECT_EQ(outcome(call("launch_candidates", R"({"dir":"/no/such"})")), "ok:[]");
}

TEST_F(DispatcherTest, TheFirstRegisteredEngineStays) {
  auto first = start();
  auto second = make_engine();
  // A second `manage` is refused with false and leaves the first engine in place, so `get` still
  // returns `first`.
  EXPECT_FALSE(state.manage(second));
  EXPECT_EQ(state.get(), first);
}

TEST_F(DispatcherTest, TwoSnapshotsInARowAreEqual) {
  start();
  // Two reads with nothing changing between them must serialize to the same text, which is the
  // string compared below.
  const auto a = call("get_snapshot");
  const auto b = call("get_snapshot");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a.value(), b.value());
}

TEST_F(DispatcherTest, PickFolderAnswersTheChosenPathOrNull) {
  // The trailing byte 0xFF is not valid UTF-8; the answer replaces it with U+FFFD (bytes EF BF
  // BD), so the path still goes out as a valid JSON string.
  pick_folder = [] { return std::optional<std::filesystem::path>("/home/p/Games \xff"); };
  EXPECT_EQ(outcome(call("pick_folder")), "ok:\"/home/p/Games \xEF\xBF\xBD\"");
  // A picker that returns no path, as when the dialog is dismissed, answers JSON null rather than
  // an error.
  pick_folder = [] { return std::optional<std::filesystem::path>(); };
  EXPECT_EQ(outcome(call("pick_folder")), "ok:null");
}

}  // namespace
}  // namespace playvane::app::test
