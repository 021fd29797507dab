/*
 * Tests publish_version from argument checks to a committed version. Bad slugs, versions, folders
 * and launch paths must fail before any event or request. A file changed between scan and upload
 * must never go up under its old hash, and service answers that don't fit the build are refused.
 * Missing-chunk queries are batched at 5000 hashes. Most tests use a ScriptedService or
 * LoopbackServer and inspect its recorded requests and the events a PublishRun kept. When the fake
 * service is built in, further tests publish a folder and then a changed copy and read the stored
 * manifest and frames back from the service.
 */
#include "playvane/publisher/publish.h"

#include <fcntl.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "playvane/core/chunk_codec.h"
#include "playvane/core/hash.h"
#include "playvane/core/unique_fd.h"
#include "playvane/publisher/publishing_requests.h"
#include "publish_fixture.h"

namespace playvane::publisher {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // the publish fixture

TEST(PublishVersion, RefusesBadArgumentsBeforeAnyRequestOrEvent) {
  // Every reply is 500, so a request that got past the checks would fail the test and also be left
  // in requests().
  LoopbackServer server([](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  const PublisherClient client = client_for(server.url(), "tok");
  TempDir t;
  const auto folder = t.mkdir("build");
  const auto file = t.write("a-file", "x");
  const auto missing = t.path() / "nowhere";
  const std::string version_rule =
      "Versions use letters, digits, dots, dashes, plus and underscores, like 1.2.0 or 1.3.0-beta.1.";

  struct Case {
    std::string slug, version;
    std::filesystem::path folder;
    std::string message;
  };
  // The first nine cases each break one slug or version rule: uppercase, a leading dash, empty, a
  // quote, 65 characters; empty, a leading dot, a space, 65 characters. The last two pass both
  // rules, so only the folder can be at fault, and "game-" and "1.0+build_7" show that a trailing
  // dash, plus and underscore are allowed. Slug messages quote the slug with inner quotes escaped.
  const Case cases[] = {
      {"My-Game", "1.0", folder, "invalid game slug \"My-Game\""},
      {"-game", "1.0", folder, "invalid game slug \"-game\""},
      {"", "1.0", folder, "invalid game slug \"\""},
      {"a\"b", "1.0", folder, "invalid game slug \"a\\\"b\""},
      {std::string(65, 'g'), "1.0", folder, "invalid game slug \"" + std::string(65, 'g') + "\""},
      {"game", "", folder, version_rule},
      {"game", ".1", folder, version_rule},
      {"game", "1.0 beta", folder, version_rule},
      {"game", std::string(65, '1'), folder, version_rule},
      {"game-", "1.0+build_7", file, file.string() + " isn't a folder"},
      {"game", "1.0", missing, missing.string() + " isn't a folder"},
  };
  for (const auto& c : cases) {
    PublishRun run;
    auto r = run.publish(client, c.folder, c.slug, c.version);
    ASSERT_FALSE(r.ok()) << c.slug << " " << c.version;
    EXPECT_EQ(r.error().text(), c.message);
    // Each rejection comes even before the Scanning event.
    EXPECT_TRUE(run.events.empty()) << c.message;
  }
  // Checked once after all eleven cases, so none of them reached the service.
  EXPECT_TRUE(server.requests().empty());
}

TEST(PublishVersion, AManifestRuleFailureSendsNothing) {
  LoopbackServer server([](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  TempDir t;
  t.write("game.bin", "x");
  PublishRun run;
  // The launch path "missing.bin" is not in the folder, so the build is refused after scanning and
  // before any request.
  auto r = run.publish(client_for(server.url(), "tok"), t.path(), "game", "1.0", "stable", "missing.bin");
  ASSERT_FALSE(r.ok());
  // The chain holds a general heading and then the reason, which names the missing launch file.
  ASSERT_EQ(r.error().chain.size(), 2u);
  EXPECT_EQ(r.error().chain[0], "The build can't be published");
  EXPECT_NE(r.error().chain[1].find("missing.bin"), std::string::npos) << r.error().text();
  EXPECT_EQ(run.events.size(), 1u);  // Scanning only
  EXPECT_TRUE(server.requests().empty());
}

TEST(PublishVersion, AChunkThatChangedAfterTheScanIsNeverUploadedUnderItsOldName) {
  TempDir t;
  // 600 KiB of random bytes, well past the byte at offset 1000 that the changes flip; "other" is a
  // separate 1000-byte file that no change touches.
  const std::string original = random_bytes(600 * 1024, 1);
  const auto file = t.write("data.pak", original);
  t.write("other", random_bytes(1000, 2));

  struct Change {
    std::string name;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"same size, new bytes",
       [&] {
         std::string changed = original;
         // One byte is altered and the size is unchanged, so size checks alone cannot notice; only
         // reading and rehashing the bytes can.
         changed[1000] ^= 0x55;
         t.write("data.pak", changed);
       }},
      {"shorter", [&] { t.write("data.pak", original.substr(0, 1000)); }},
      // The path now names a file of the scanned size, so only reading the bytes shows the
      // change; the scanned file itself is cut short, which a read through its old mapping would
      // not survive.
      {"replaced, and the scanned file cut short",
       [&] {
         // The descriptor is opened before the rename, so it keeps referring to the scanned file
         // after the path is pointed at the new one; ftruncate then empties that scanned file.
         const core::UniqueFd scanned(::open(file.c_str(), O_RDWR | O_CLOEXEC));
         EXPECT_TRUE(scanned.valid());
         std::string changed = original;
         changed[1000] ^= 0x55;
         // t.write returns the written path; rename puts the changed copy in place of data.pak in
         // one step.
         std::filesystem::rename(t.write("data.pak.new", changed), file);
         EXPECT_EQ(::ftruncate(scanned.get(), 0), 0);
       }},
  };
  for (const auto& change : changes) {
    // Each case starts from the original bytes, because the previous case left data.pak changed.
    t.write("data.pak", original);
    // The file changes while the service is being asked, after the scan has hashed it.
    ScriptedService service([&](const std::vector<std::string>& hashes) {
      change.apply();
      return ScriptedService::all_missing(hashes);
    });
    PublishRun run;
    auto r = run.publish(client_for(service.url(), "tok"), t.path(), "game", "1.0");
    ASSERT_FALSE(r.ok()) << change.name;
    EXPECT_EQ(r.error().text(), "data.pak changed after it was scanned; publish the build again") << change.name;
    // The other file may have gone up; the changed one never did, and no version was made.
    for (const auto& put : service.requests("PUT")) {
      // No PUT to a versions path means no version was created.
      EXPECT_EQ(put.target.find("/versions/"), std::string::npos) << change.name;
      // A chunk PUT target is the chunks prefix followed by a 64-hex hash and then the query;
      // substr keeps just the hash.
      const std::string hash = put.target.substr(std::string("/api/games/game/chunks/").size(), 64);
      // Compared against the hash of the whole 1000-byte other file, so any upload of data.pak
      // content fails this check.
      EXPECT_EQ(hash, core::blake3_hex(random_bytes(1000, 2))) << change.name;
    }
  }
}

TEST(PublishVersion, RefusesServiceAnswersThatDoNotFitTheBuild) {
  TempDir t;
  t.write("a", random_bytes(5000, 3));
  {
    ScriptedService service([](const std::vector<std::string>&) {
      // Asks for an all-'f' hash that no file in the build produced; the publish must fail without
      // uploading anything.
      return nlohmann::json{{"missing", {std::string(64, 'f')}}, {"present", nlohmann::json::object()}};
    });
    PublishRun run;
    auto r = run.publish(client_for(service.url(), "tok"), t.path(), "game", "1.0");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "the service asked for chunk \"" + std::string(64, 'f') + "\", which this build does not hold");
    EXPECT_TRUE(service.requests("PUT").empty());
  }
  {
    // Neither missing nor present: the size cannot be known.
    ScriptedService service([](const std::vector<std::string>&) {
      return nlohmann::json{{"missing", nlohmann::json::array()}, {"present", nlohmann::json::object()}};
    });
    PublishRun run;
    auto r = run.publish(client_for(service.url(), "tok"), t.path(), "game", "1.0");
    ASSERT_FALSE(r.ok());
    // The chunk was neither missing nor reported present with a size, so it cannot be recorded in
    // the manifest, and no upload was attempted.
    EXPECT_EQ(r.error().text(), "chunk size missing after upload");
    EXPECT_TRUE(service.requests("PUT").empty());
  }
}

TEST(PublishVersion, AHashListedTwiceIsUploadedTwice) {
  TempDir t;
  t.write("a", random_bytes(5000, 21));
  t.write("b", random_bytes(5000, 22));
  // Two 5000-byte files give two unique chunks; the answer lists every hash as missing and then
  // repeats the first.
  ScriptedService service([](const std::vector<std::string>& hashes) {
    nlohmann::json missing = hashes;
    missing.push_back(hashes.front());
    return nlohmann::json{{"missing", missing}, {"present", nlohmann::json::object()}};
  });
  PublishRun run;
  auto r = run.publish(client_for(service.url(), "tok"), t.path(), "game", "1.0");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // unique_chunks counts the build's distinct chunks (2), while to_upload counts the service's
  // answer as given (3).
  EXPECT_EQ(run.counted()->unique_chunks, 2u);
  EXPECT_EQ(run.counted()->to_upload, 3u);
  EXPECT_EQ(r->uploaded_chunks, 3u);
  EXPECT_EQ(run.uploads().back().uploaded, 3u);
  // Three chunk PUTs follow the three listed entries, with the duplicate sent again, and one more
  // PUT creates the version.
  EXPECT_EQ(service.requests("PUT").size(), 4u);  // three chunks and the version
}

TEST(PublishVersion, AsksAboutAtMostFiveThousandHashesAtATime) {
  TempDir t;
  // Each content differs by its number, giving 12000 distinct hashes.
  for (int i = 0; i < 12000; ++i) t.write("f/" + std::to_string(i), "file " + std::to_string(i));
  ScriptedService service([](const std::vector<std::string>& hashes) {
    nlohmann::json present = nlohmann::json::object();
    // Every hash is reported present with stored size 9, so nothing needs uploading.
    for (const auto& h : hashes) present[h] = 9;
    return nlohmann::json{{"missing", nlohmann::json::array()}, {"present", present}};
  });
  PublishRun run;
  auto r = run.publish(client_for(service.url(), "tok"), t.path(), "game", "1.0");
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::vector<std::size_t> batch_sizes;
  std::set<std::string> asked;
  for (const auto& q : service.requests("POST")) {
    const auto hashes = nlohmann::json::parse(q.body).at("hashes").get<std::vector<std::string>>();
    batch_sizes.push_back(hashes.size());
    asked.insert(hashes.begin(), hashes.end());
  }
  // 12000 hashes split as 5000 + 5000 + 2000, in that order.
  EXPECT_EQ(batch_sizes, (std::vector<std::size_t>{5000, 5000, 2000}));
  EXPECT_EQ(asked.size(), 12000u);
  ASSERT_EQ(service.requests("PUT").size(), 1u);  // the version only
  const auto manifest = core::parse_manifest(service.requests("PUT")[0].body);
  ASSERT_TRUE(manifest.ok());
  // With nothing uploaded, each chunk's zsize in the manifest comes from the 9 in the answer's
  // present map.
  for (const auto& f : manifest->files) EXPECT_EQ(f.chunks.at(0).zsize, 9u);
}

#ifdef PLAYVANE_HAVE_FAKE_SERVICE

// The fake service's PUTs to this game's chunk paths, in the order logged.
std::vector<playvane::testing::LoggedRequest> chunk_uploads(const FakeService& service, const std::string& slug) {
  std::vector<playvane::testing::LoggedRequest> out;
  for (auto& r : service.requests_to("/api/games/" + slug + "/chunks/"))
    if (r.method == "PUT") out.push_back(r);
  return out;
}

// Every chunk reference of the published manifest carries the length of the frame the service
// stores under its name.
void expect_zsizes_match_stored_frames(const FakeService& service, const std::string& slug, const std::string& version) {
  // The manifest the service stored for this slug and version, as JSON text.
  const auto text = service.manifest_json(slug, version);
  ASSERT_TRUE(text.has_value()) << version;
  const auto manifest = core::parse_manifest(*text);
  ASSERT_TRUE(manifest.ok());
  for (const auto& f : manifest->files) {
    for (const auto& c : f.chunks) {
      // The stored frame under the chunk's hash; the manifest's zsize must equal its length and
      // never be zero.
      const auto frame = service.chunk(c.hash);
      ASSERT_TRUE(frame.has_value()) << f.path;
      EXPECT_EQ(c.zsize, frame->size()) << f.path;
      EXPECT_GT(c.zsize, 0u);
    }
  }
}

TEST(PublishVersion, PublishesAFolderAndThenOnlyTheChunksAChangedCopyAdds) {
  FakeService service;
  const std::string token = service.add_account("dev@example.com", "Dev");
  const PublisherClient client = client_for(service.url(), token);

  TempDir t;
  const std::string big = random_bytes(3 * 1024 * 1024, 11);
  const std::string shared = random_bytes(200 * 1024, 12);  // below the minimum chunk: one chunk
  t.write("v1/bin/game", random_bytes(400 * 1024, 13));
  t.write("v1/data/big.pak", big);
  t.write("v1/data/same-a", shared);
  t.write("v1/data/same-b", shared);
  // An empty file counts toward files but adds no bytes and no chunk reference, as the chunk_refs
  // check below shows.
  t.write("v1/empty", "");

  PublishRun first;
  auto r1 = first.publish(client, t.path() / "v1", "demo", "1.0", "stable", "bin/game");
  ASSERT_TRUE(r1.ok()) << r1.error().text();

  // The events come in their order, with counts that agree with each other and the outcome.
  ASSERT_GE(first.events.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<event::Scanning>(first.events.front()));
  EXPECT_TRUE(std::holds_alternative<event::Committing>(first.events.back()));
  const auto counted = first.counted();
  ASSERT_TRUE(counted.has_value());
  // Counted is the second event, right after Scanning.
  EXPECT_TRUE(std::holds_alternative<event::Counted>(first.events[1]));
  EXPECT_EQ(counted->files, 5u);
  EXPECT_EQ(counted->bytes, 400u * 1024 + big.size() + 2 * shared.size());
  EXPECT_EQ(counted->chunk_refs, counted->unique_chunks + 1);  // same-a and same-b share one chunk
  EXPECT_EQ(counted->to_upload, counted->unique_chunks);
  const auto uploads = first.uploads();
  // One Uploading event at zero before any chunk goes up, then one after each chunk.
  ASSERT_EQ(uploads.size(), counted->to_upload + 1);
  EXPECT_EQ(uploads.front(), (event::Uploading{0, counted->to_upload, 0}));
  for (std::size_t i = 1; i < uploads.size(); ++i) {
    // Each event raises uploaded by exactly one, and uploaded_bytes strictly grows, so every chunk
    // adds a positive byte count.
    EXPECT_EQ(uploads[i].uploaded, i);
    EXPECT_GT(uploads[i].uploaded_bytes, uploads[i - 1].uploaded_bytes);
  }

  const PublishOutcome& o1 = r1.value();
  EXPECT_EQ(o1.pointer.game, "demo");
  EXPECT_EQ(o1.pointer.channel, "stable");
  EXPECT_EQ(o1.pointer.version, "1.0");
  EXPECT_EQ(o1.pointer.total_size, counted->bytes);
  EXPECT_EQ(o1.files, 5u);
  EXPECT_EQ(o1.bytes, counted->bytes);
  EXPECT_EQ(o1.unique_chunks, counted->unique_chunks);
  EXPECT_EQ(o1.uploaded_chunks, counted->to_upload);
  EXPECT_EQ(o1.uploaded_bytes, uploads.back().uploaded_bytes);
  EXPECT_GT(o1.seconds, 0.0);
  EXPECT_EQ(chunk_uploads(service, "demo").size(), counted->unique_chunks);
  expect_zsizes_match_stored_frames(service, "demo", "1.0");
  // Every chunk PUT carries the bearer token and an origin header equal to the service URL.
  for (const auto& put : chunk_uploads(service, "demo")) {
    EXPECT_EQ(put.header("authorization"), "Bearer " + token);
    EXPECT_EQ(put.header("origin"), service.url());
  }

  // A copy with a few bytes changed in the middle of the big file and one new file.
  std::string changed = big;
  // Flips 64 bytes in the middle of the 3 MiB file, leaving its size the same.
  for (std::size_t i = 0; i < 64; ++i) changed[big.size() / 2 + i] ^= 0x5A;
  // Called with the same arguments as for v1's bin/game; the upload bounds below rely on it giving
  // the same bytes.
  t.write("v2/bin/game", random_bytes(400 * 1024, 13));
  t.write("v2/data/big.pak", changed);
  t.write("v2/data/same-a", shared);
  t.write("v2/data/same-b", shared);
  t.write("v2/empty", "");
  t.write("v2/notes.txt", "new in 1.1");
  // Clears the log so chunk_uploads sees only the second publish's PUTs.
  service.clear_log();

  PublishRun second;
  auto r2 = second.publish(client, t.path() / "v2", "demo", "1.1", "stable", "bin/game");
  ASSERT_TRUE(r2.ok()) << r2.error().text();
  const auto counted2 = second.counted();
  ASSERT_TRUE(counted2.has_value());
  // Only the chunks around the change and the new file are new.
  EXPECT_GE(counted2->to_upload, 2u);
  EXPECT_LE(counted2->to_upload, 6u);
  EXPECT_LT(counted2->to_upload, counted2->unique_chunks);
  const auto v1 = core::parse_manifest(*service.manifest_json("demo", "1.0"));
  std::set<std::string> old_hashes;
  for (const auto& f : v1->files)
    for (const auto& c : f.chunks) old_hashes.insert(c.hash);
  const auto puts = chunk_uploads(service, "demo");
  EXPECT_EQ(puts.size(), counted2->to_upload);
  // No uploaded hash already belonged to v1, so nothing the service held was sent again.
  for (const auto& put : puts) {
    // The fake service logs the path without the query, so the rest after the prefix is the whole
    // hash.
    const std::string hash = put.path.substr(std::string("/api/games/demo/chunks/").size());
    EXPECT_FALSE(old_hashes.contains(hash)) << hash;
  }
  expect_zsizes_match_stored_frames(service, "demo", "1.1");
  EXPECT_EQ(r2->pointer.version, "1.1");
}

TEST(PublishVersion, ABuildOfEmptyFilesAsksNothingAndStillCreatesTheVersion) {
  FakeService service;
  const PublisherClient client = client_for(service.url(), service.add_account("dev@example.com", "Dev"));
  TempDir t;
  t.write("a", "");
  t.write("b/c", "");
  PublishRun run;
  // Two empty files, one of them in a subfolder.
  auto r = run.publish(client, t.path(), "empties", "1.0");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Exactly four events: Scanning, Counted, one Uploading at zero, Committing.
  ASSERT_EQ(run.events.size(), 4u);
  // Two files; every other count is zero.
  EXPECT_EQ(std::get<event::Counted>(run.events[1]), (event::Counted{2, 0, 0, 0, 0}));
  EXPECT_EQ(std::get<event::Uploading>(run.events[2]), (event::Uploading{0, 0, 0}));
  EXPECT_TRUE(std::holds_alternative<event::Committing>(run.events[3]));
  // No chunk request of any kind was sent, not even a missing-chunk query.
  EXPECT_TRUE(service.requests_to("/api/games/empties/chunks").empty());
  EXPECT_EQ(r->pointer.total_size, 0u);
}

TEST(PublishVersion, ServiceRefusalsReachTheUserWithTheirDetail) {
  FakeService service;
  const std::string token = service.add_account("dev@example.com", "Dev");
  TempDir t;
  t.write("file", random_bytes(2000, 5));

  PublishRun first;
  ASSERT_TRUE(first.publish(client_for(service.url(), token), t.path(), "game", "1.0").ok());

  PublishRun again;
  // The same version a second time is refused; the text is the service's detail followed by the
  // status in parentheses.
  auto twice = again.publish(client_for(service.url(), token), t.path(), "game", "1.0");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().text(), "version 1.0 already exists (409 Conflict)");

  PublishRun anonymous;
  // With no token no authorization header is sent, and the refusal reads "not signed in".
  auto unsigned_in = anonymous.publish(client_for(service.url(), std::nullopt), t.path(), "game", "1.1");
  ASSERT_FALSE(unsigned_in.ok());
  EXPECT_EQ(unsigned_in.error().text(), "not signed in");

  PublishRun stranger;
  // A new account that does not own "game" gets the service's ownership refusal unchanged.
  auto not_owner =
      stranger.publish(client_for(service.url(), service.add_account("x@example.com", "X")), t.path(), "game", "1.1");
  ASSERT_FALSE(not_owner.ok());
  EXPECT_EQ(not_owner.error().text(), "You can't publish to this game.");
}

#endif  // PLAYVANE_HAVE_FAKE_SERVICE

}  // namespace
}  // namespace playvane::publisher
