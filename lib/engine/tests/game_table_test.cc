#include "playvane/engine/game_table.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace playvane::engine {
namespace {

GameEntry game(std::string slug, std::string name) {
  GameEntry g;
  g.slug = std::move(slug);
  g.name = std::move(name);
  return g;
}

// Names out of game order, so that sorting moves entries.
GameTable three_games() {
  GameTable t;
  t.push_back(game("a", "Zork"));
  t.push_back(game("b", "Myst"));
  t.push_back(game("c", "Doom"));
  return t;
}

std::map<std::string, std::uint64_t> revisions_by_slug(const GameTable& t) {
  std::map<std::string, std::uint64_t> out;
  for (std::size_t i = 0; i < t.size(); ++i) out.emplace(t[i].slug, t.revisions()[i]);
  return out;
}

// Every way a writer can reach an entry must give it a fresh revision, or the page keeps showing
// the game as it was; reading and moving entries must not, or every build copies every game.
TEST(GameTableTest, EveryMutableAccessMarksWhatItHandsOutAndNothingElse) {
  struct Case {
    const char* name;
    std::function<void(GameTable&)> touch;
    std::set<std::string> marked;  // slugs with a revision the table did not have before
  } cases[] = {
      {"const find", [](GameTable& t) { (void)std::as_const(t).find("b"); }, {}},
      {"const index", [](GameTable& t) { (void)std::as_const(t)[1]; }, {}},
      {"const walk", [](GameTable& t) { for (const auto& g : std::as_const(t)) (void)g; }, {}},
      {"find", [](GameTable& t) { t.find("b")->name = "x"; }, {"b"}},
      {"find of a missing slug", [](GameTable& t) { EXPECT_EQ(t.find("nope"), nullptr); }, {}},
      {"index", [](GameTable& t) { t[2].error = "x"; }, {"c"}},
      {"walk", [](GameTable& t) { for (auto& g : t) g.notice = "x"; }, {"a", "b", "c"}},
      {"begin alone", [](GameTable& t) { t.begin()->name = "x"; }, {"a", "b", "c"}},
      {"end alone", [](GameTable& t) { (t.end() - 1)->name = "x"; }, {"a", "b", "c"}},
      {"swap of two", [](GameTable& t) { std::swap(t[0], t[1]); }, {"a", "b"}},
      {"push_back", [](GameTable& t) { t.push_back(game("d", "Quake")); }, {"d"}},
      {"insert", [](GameTable& t) { t.insert(t.cbegin() + 1, game("d", "Quake")); }, {"d"}},
      {"copy of an entry added", [](GameTable& t) { t.push_back(std::as_const(t)[0]); }, {"a"}},
      {"erase", [](GameTable& t) { t.erase(t.cbegin() + 1); }, {}},
      {"erase a range", [](GameTable& t) { t.erase(t.cbegin(), t.cbegin() + 2); }, {}},
      {"erase_if", [](GameTable& t) { EXPECT_EQ(t.erase_if([](const GameEntry& g) { return g.slug == "a"; }), 1u); }, {}},
      {"sort", [](GameTable& t) { t.sort_by_name(); }, {}},
      {"clear", [](GameTable& t) { t.clear(); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GameTable t = three_games();
    const auto before = revisions_by_slug(t);
    c.touch(t);
    ASSERT_EQ(t.revisions().size(), t.size());
    std::set<std::string> marked;
    std::set<std::uint64_t> seen;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const std::uint64_t r = t.revisions()[i];
      EXPECT_TRUE(seen.insert(r).second) << "revision " << r << " twice";
      const auto was = before.find(t[i].slug);
      if (was == before.end() || was->second != r) marked.insert(t[i].slug);
    }
    EXPECT_EQ(marked, c.marked);
  }
}

TEST(GameTableTest, MovedEntriesKeepTheirRevisionsAndNewOnesAreAboveAllGiven) {
  GameTable t = three_games();
  const auto before = revisions_by_slug(t);
  t.sort_by_name();
  const GameTable& sorted = t;
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].slug, "c");
  EXPECT_EQ(sorted[1].slug, "b");
  EXPECT_EQ(sorted[2].slug, "a");
  EXPECT_EQ(revisions_by_slug(t), before);

  // A copy of the table shares the revisions; a change to the copy leaves the original's alone.
  GameTable copy = t;
  copy.find("a")->name = "Zork II";
  EXPECT_EQ(revisions_by_slug(t), before);
  std::uint64_t highest = 0;
  for (const auto& [slug, r] : before) highest = std::max(highest, r);
  EXPECT_GT(revisions_by_slug(copy).at("a"), highest);
}

}  // namespace
}  // namespace playvane::engine
