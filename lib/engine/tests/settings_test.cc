/*
 * Tests the readers and writers of settings and session files. Each settings case's text goes
 * through parse_settings and then normalize_settings, and the result is compared with a whole
 * Settings built by `with`. For bad input, the error text must instead contain a given fragment.
 * Other tests check that the default server address follows PLAYVANE_API as set at the moment of
 * the call, that field names match exactly, and that settings_json and session_json print exact
 * pretty JSON that reads back unchanged.
 */
#include "playvane/engine/settings.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace playvane::engine {
namespace {

using test::ScopedEnv;

struct SettingsCase {
  const char* name;
  const char* text;
  // Expected after reading and normalising; an error text instead when reading must fail.
  Settings expected;
  // When set, reading must fail and its error text must contain this fragment, and `expected` is
  // ignored.
  const char* error = nullptr;
};

// The defaults here match the "{}" case: no libraries, an interval of 60 and auto download on, so
// each case spells out only the fields it changes.
Settings with(std::string api, std::vector<std::string> libs = {}, std::uint64_t interval = 60,
              bool autodl = true) {
  return Settings{std::move(api), std::move(libs), interval, autodl};
}

TEST(SettingsTest, ReadingAndNormalising) {
  // Every default api_url expected below is this value, so the cases depend on this variable being
  // set first.
  ScopedEnv api("PLAYVANE_API", "http://env.example");
  // The interval is clamped to 30..120, so 0 and 29 become 30 and 121 becomes 120. api_url is
  // trimmed of surrounding spaces, Unicode ones included, before trailing slashes go, so
  // "a.example /" keeps its space. Only exact duplicate libraries are dropped, so "/a/" stays
  // beside "/a". The array form fills the fields in order, and a fifth value is rejected.
  const SettingsCase cases[] = {
      {"empty object takes every default", "{}", with("http://env.example")},
      {"unknown key skipped", R"({"theme":"dark","auto_download":false})", with("http://env.example", {}, 60, false)},
      {"interval 0", R"({"check_interval_secs":0})", with("http://env.example", {}, 30)},
      {"interval 29", R"({"check_interval_secs":29})", with("http://env.example", {}, 30)},
      {"interval 30", R"({"check_interval_secs":30})", with("http://env.example", {}, 30)},
      {"interval 120", R"({"check_interval_secs":120})", with("http://env.example", {}, 120)},
      {"interval 121", R"({"check_interval_secs":121})", with("http://env.example", {}, 120)},
      {"spaces then every trailing slash", R"({"api_url":"  http://a.example//  "})", with("http://a.example")},
      {"space after the last slash", R"({"api_url":"http://a.example/ "})", with("http://a.example")},
      {"space before the last slash stays", R"({"api_url":"http://a.example /"})", with("http://a.example ")},
      {"unicode spaces trimmed", "{\"api_url\":\"\u3000http://a.example\u00a0\"}", with("http://a.example")},
      {"only spaces and slashes", R"({"api_url":" // "})", with("")},
      {"duplicate libraries dropped", R"({"libraries":["/a","/b","/a","/a/"]})",
       with("http://env.example", {"/a", "/b", "/a/"})},
      {"array form, short", R"(["http://x.example",["/l"]])", with("http://x.example", {"/l"})},
      {"array form, full", R"(["http://x.example",[],45,false])", with("http://x.example", {}, 45, false)},
      {"array form, fifth value", R"(["a",[],45,false,1])", {}, "trailing characters"},
      {"trailing comma", R"({"auto_download":true,})", {}, "trailing comma"},
      {"second value after the object", R"({} {})", {}, "trailing characters"},
      {"null is a wrong type", R"({"api_url":null})", {}, "invalid type: null, expected a string"},
      {"repeated key", R"({"auto_download":true,"auto_download":false})", {}, "duplicate field `auto_download`"},
      {"negative interval", R"({"check_interval_secs":-1})", {}, "invalid"},
      {"not a record", R"("x")", {}, "struct Settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_settings(c.text);
    // Failing cases stop at the fragment check, and normalisation is never reached.
    if (c.error) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_NE(parsed.error().text().find(c.error), std::string::npos) << parsed.error().text();
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    // Normalisation runs on the parsed value, so the expectations are the clamped and trimmed
    // forms.
    EXPECT_EQ(normalize_settings(parsed.value()), c.expected);
  }
}

TEST(SettingsTest, DefaultAddressComesFromTheEnvironmentEachTime) {
  {
    ScopedEnv unset("PLAYVANE_API", nullptr);
    // With the variable unset, the built-in address is used.
    EXPECT_EQ(default_settings().api_url, kBuiltinServerAddress);
  }
  {
    ScopedEnv set("PLAYVANE_API", "");
    EXPECT_EQ(default_settings().api_url, "");  // empty is taken as it is
  }
  {
    // A value that is not valid UTF-8 is treated as if the variable were unset.
    ScopedEnv bad("PLAYVANE_API", "http://\xff.example");
    EXPECT_EQ(default_settings().api_url, kBuiltinServerAddress);
  }
}

TEST(SettingsTest, FieldMatcherIsExact) {
  EXPECT_EQ(settings_field("api_url"), SettingsField::ApiUrl);
  EXPECT_EQ(settings_field("libraries"), SettingsField::Libraries);
  EXPECT_EQ(settings_field("check_interval_secs"), SettingsField::CheckIntervalSecs);
  EXPECT_EQ(settings_field("auto_download"), SettingsField::AutoDownload);
  // Matching is exact in case and spelling, so neither upper case nor camel case is accepted.
  EXPECT_EQ(settings_field("API_URL"), std::nullopt);
  EXPECT_EQ(settings_field("apiUrl"), std::nullopt);
}

TEST(SettingsTest, FileForms) {
  // Two-space indentation, fields in declaration order, and no trailing newline.
  EXPECT_EQ(settings_json(with("http://a", {"/x", "/y"}, 45, false)),
            "{\n  \"api_url\": \"http://a\",\n  \"libraries\": [\n    \"/x\",\n    \"/y\"\n  ],\n"
            "  \"check_interval_secs\": 45,\n  \"auto_download\": false\n}");
  // An empty library list prints as [] on one line.
  EXPECT_EQ(settings_json(with("http://a")),
            "{\n  \"api_url\": \"http://a\",\n  \"libraries\": [],\n  \"check_interval_secs\": 60,\n"
            "  \"auto_download\": true\n}");
  Session s{"http://a", "tok", "e@x", "Eve"};
  EXPECT_EQ(session_json(s),
            "{\n  \"api\": \"http://a\",\n  \"token\": \"tok\",\n  \"email\": \"e@x\",\n  \"name\": \"Eve\"\n}");
  auto back = parse_session(session_json(s));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), s);
  // JSON null reads successfully as no session, so the result holds an optional.
  auto null = parse_session("null");
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null.value().has_value());
  // Every session field is required, and the first one missing is named in the error.
  auto missing = parse_session(R"({"api":"a","token":"t","email":"e"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("missing field `name`"), std::string::npos);
  auto wrong = parse_session("7");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().text().find("struct Session"), std::string::npos);
}

}  // namespace
}  // namespace playvane::engine
