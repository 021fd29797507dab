// What the launcher remembers of each library's games: kept across starts, and never trusted when
// the file cannot be read.
#include "playvane/engine/remembered_games.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace playvane::engine {
namespace {

using playvane::testing::TempDir;

RememberedLibrary library_of(std::string id, std::vector<std::string> slugs) {
  RememberedLibrary out{std::move(id), {}};
  for (const auto& slug : slugs) {
    out.games.push_back({slug, "Name of " + slug, std::string("1.0"), "beta", 1234, "/mnt/share/games/" + slug});
  }
  return out;
}

TEST(RememberedGamesTest, WhatAReadFoundIsThereAtTheNextStart) {
  TempDir tmp;
  const auto file = tmp.path() / "remembered-games.json";
  {
    RememberedGames memory(file);
    memory.load();
    memory.remember("/mnt/share", library_of("id-1", {"b", "a"}));
    memory.remember("/home/p/Games", library_of("id-2", {}));
  }
  RememberedGames later(file);
  later.load();
  const auto share = later.of("/mnt/share");
  ASSERT_TRUE(share);
  EXPECT_EQ(*share, library_of("id-1", {"a", "b"}));
  EXPECT_EQ(later.of("/home/p/Games"), library_of("id-2", {}));
  EXPECT_FALSE(later.of("/elsewhere"));

  // A library no longer listed is forgotten, in the file too.
  later.keep_only({"/home/p/Games"});
  RememberedGames after_removal(file);
  after_removal.load();
  EXPECT_FALSE(after_removal.of("/mnt/share"));
  EXPECT_TRUE(after_removal.of("/home/p/Games"));
}

// A file that cannot be trusted counts as nothing remembered, and the next read replaces it.
TEST(RememberedGamesTest, AnUnreadableFileRemembersNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "{\"format\":1,"},
      {"a newer launcher's", R"({"format":2,"libraries":[]})"},
      {"a game without its folder",
       R"({"format":1,"libraries":[{"path":"/mnt/share","id":"x","games":[{"slug":"a","name":"A","branch":"stable","size":1}]}]})"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    TempDir tmp;
    const auto file = tmp.path() / "remembered-games.json";
    playvane::testing::write_bytes(file, bytes);
    RememberedGames memory(file);
    memory.load();
    EXPECT_FALSE(memory.of("/mnt/share"));
    memory.remember("/mnt/share", library_of("x", {"a"}));
    RememberedGames again(file);
    again.load();
    EXPECT_EQ(again.of("/mnt/share"), library_of("x", {"a"}));
  }
}

}  // namespace
}  // namespace playvane::engine
