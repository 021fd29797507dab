/*
 * Tests begin_publish and the publish record it keeps in engine state. A signed-in engine scans a
 * build folder, uploads its chunks to the test service and commits. The outcome lands in the
 * record's phase and counters and in the engine message. A success forces a refresh; a failure or
 * a cancel, raised through publish_cancel under publish_cancel_lock, skips it. A second publish is
 * refused while one runs, and on_publish_event is driven directly to show how each event changes
 * the record.
 */
#include "playvane/engine/publish_job.h"

#include <gtest/gtest.h>

#include "playvane/core/manifest.h"
#include "playvane/testing/temp_dir.h"
#include "refresh_fixture.h"

namespace playvane::engine {
namespace {

using playvane::testing::random_bytes;
using test::ServiceEngineTest;
using namespace std::chrono_literals;

class PublishJobTest : public ServiceEngineTest {
 protected:
  // Builds an engine against the test service and gives it a session for a fresh account there; it
  // may return null, so callers assert on it.
  std::shared_ptr<Engine> signed_in_engine() {
    auto e = make_engine(service_options());
    if (e) use_session(*e, service.url(), service.add_account("dev@example.com", "Dev"));
    return e;
  }

  // A build folder of `files` files of 3000 bytes each (one chunk apiece).
  std::filesystem::path build_folder(int files) {
    // Seeds i+1 make every data file different, and bin/game uses seed 99; build_folder(3) gives 4
    // files and 3*3000+5000 = 14000 bytes, which are the counts checked in the first test.
    const auto dir = tmp.path() / "build";
    for (int i = 0; i < files; ++i) tmp.write("build/data/f" + std::to_string(i) + ".bin", random_bytes(3000, i + 1));
    tmp.write("build/bin/game", random_bytes(5000, 99));
    return dir;
  }

  // Copies the publish record out under read_state; it is empty until a publish begins.
  static std::optional<PublishState> record(const Engine& e) {
    return e.read_state([](const EngineState& s) { return s.publish; });
  }

  // A publish is over at either "done" or "failed"; waiting on only one of them would hang on the
  // other outcome.
  static bool finished(const EngineState& s) {
    return s.publish && (s.publish->phase == "done" || s.publish->phase == "failed");
  }

  // Uploads that take a while, so a test can act while the publish is in its upload phase.
  void slow_uploads() {
    // Each chunk PUT is held 300 ms, so a 40-file build stays in its upload phase long enough to
    // act on it.
    service.add_fault(delayed("/api/games/demo/chunks/", 300ms, -1, "PUT"));
  }

  // The lock is needed because each begin_publish replaces publish_cancel; the ASSERT only leaves
  // this helper, not the test.
  static void raise_cancel(Engine& e) {
    std::lock_guard lock(e.publish_cancel_lock);
    ASSERT_TRUE(e.publish_cancel);
    e.publish_cancel->cancel();
  }
};

TEST_F(PublishJobTest, PublishesAFolderAndRefreshes) {
  auto e = signed_in_engine();
  ASSERT_TRUE(e);
  const auto dir = build_folder(3);

  // Version and channel come trimmed of tabs, spaces and the no-break space, and a launch of only
  // spaces counts as none (checked at the manifest below).
  ASSERT_TRUE(begin_publish(e, "demo", dir, " 1.0\t", "\u00a0stable ", std::string("   ")).ok());
  auto first = record(*e);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->version, "1.0");
  EXPECT_EQ(first->channel, "stable");
  ASSERT_TRUE(wait_state(*e, [](const EngineState& s) { return s.publish && s.publish->phase == "done"; }));
  // The refresh after success is what sets last_checked_ms.
  ASSERT_TRUE(wait_state(*e, [](const EngineState& s) { return s.last_checked_ms.has_value(); }))
      << "a forced refresh follows a success";

  const auto s = e->read_state([](const EngineState& st) { return st; });
  const PublishState& p = *s.publish;
  EXPECT_EQ(p.game, "demo");
  EXPECT_EQ(p.files, 4u);
  EXPECT_EQ(p.bytes, 3u * 3000 + 5000);
  EXPECT_EQ(p.unique_chunks, 4u);
  EXPECT_EQ(p.to_upload, 4u);
  EXPECT_EQ(p.uploaded, 4u);
  std::uint64_t stored = 0;
  for (const auto& r : service.requests_to("/api/games/demo/chunks/"))
    if (r.method == "PUT") stored += r.body_size;
  // uploaded_bytes must match the body sizes the service actually received on its chunk PUTs.
  EXPECT_EQ(p.uploaded_bytes, stored);
  EXPECT_GT(p.seconds, 0.0);
  EXPECT_FALSE(p.error);
  ASSERT_TRUE(s.message);
  EXPECT_EQ(s.message->text, "Published demo 1.0 to stable.");

  // The trimmed version went to the service, and a launch of only spaces was left out.
  const auto manifest = core::parse_manifest(service.manifest_json("demo", "1.0").value_or(""));
  ASSERT_TRUE(manifest.ok());
  EXPECT_FALSE(manifest->launch);
  // The refresh shows the new game with its pointer.
  const GameEntry* game = find_game(s, "demo");
  ASSERT_NE(game, nullptr);
  ASSERT_TRUE(game->latest);
  EXPECT_EQ(game->latest->version, "1.0");
}

TEST_F(PublishJobTest, CancelDuringUploadsFails) {
  auto e = signed_in_engine();
  ASSERT_TRUE(e);
  slow_uploads();
  ASSERT_TRUE(begin_publish(e, "demo", build_folder(40), "1", "stable", std::nullopt).ok());
  ASSERT_TRUE(wait_state(*e, [](const EngineState& s) { return s.publish->phase == "uploading"; }));
  raise_cancel(*e);
  ASSERT_TRUE(wait_state(*e, finished));

  const auto s = e->read_state([](const EngineState& st) { return st; });
  EXPECT_EQ(s.publish->phase, "failed");
  ASSERT_TRUE(s.publish->error);
  EXPECT_NE(s.publish->error->find("Publishing was cancelled."), std::string::npos) << *s.publish->error;
  // The cancel lands while uploads remain, and no commit follows, so the service has no stable
  // pointer for the game.
  EXPECT_LT(s.publish->uploaded, s.publish->to_upload);
  ASSERT_TRUE(s.message);
  EXPECT_EQ(s.message->text, "Publishing failed.");
  EXPECT_FALSE(s.last_checked_ms) << "no refresh after a failure";
  EXPECT_FALSE(service.pointer_json("demo", "stable"));
}

TEST_F(PublishJobTest, SecondPublishIsRefusedWhileOneRuns) {
  auto e = signed_in_engine();
  ASSERT_TRUE(e);
  slow_uploads();
  const auto dir = build_folder(40);
  ASSERT_TRUE(begin_publish(e, "demo", dir, "1", "stable", std::nullopt).ok());
  ASSERT_TRUE(wait_state(*e, [](const EngineState& s) { return s.publish->phase == "uploading"; }));

  // The refused call leaves the running publish's record, still version "1", in place.
  auto second = begin_publish(e, "demo", dir, "2", "beta", std::nullopt);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "A build is already being published.");
  EXPECT_EQ(record(*e)->version, "1");

  raise_cancel(*e);
  ASSERT_TRUE(wait_state(*e, finished));
  // The finished publish's flag is copied under the lock so the next publish can be shown to
  // install a different one.
  client::CancelFlag old_flag;
  {
    std::lock_guard lock(e->publish_cancel_lock);
    old_flag = *e->publish_cancel;
  }

  // A finished record blocks nothing: the next publish replaces it and its flag.
  service.clear_faults();
  ASSERT_TRUE(begin_publish(e, "demo", dir, "2", "beta", std::nullopt).ok());
  {
    std::lock_guard lock(e->publish_cancel_lock);
    EXPECT_FALSE(*e->publish_cancel == old_flag);
  }
  EXPECT_EQ(record(*e)->version, "2");
  ASSERT_TRUE(wait_state(*e, finished));
  EXPECT_EQ(record(*e)->phase, "done");
}

TEST_F(PublishJobTest, SignedOutIsRefusedWithoutARecord) {
  auto e = make_engine(service_options());
  ASSERT_TRUE(e);
  // Being signed out is refused before any record exists, and no publisher client can be made
  // either.
  auto begun = begin_publish(e, "demo", build_folder(1), "1", "stable", std::nullopt);
  ASSERT_FALSE(begun.ok());
  EXPECT_EQ(begun.error(), "Sign in first.");
  EXPECT_FALSE(record(*e));
  EXPECT_FALSE(new_publisher_client(*e).ok());
}

TEST_F(PublishJobTest, PublisherErrorIsRecordedWithItsCauses) {
  auto e = signed_in_engine();
  ASSERT_TRUE(e);
  // A missing folder is accepted at the start; the failure comes later from the publisher, and its
  // error names the path.
  ASSERT_TRUE(begin_publish(e, "demo", tmp.path() / "missing", "1", "stable", std::nullopt).ok());
  ASSERT_TRUE(wait_state(*e, finished));
  const auto p = record(*e);
  EXPECT_EQ(p->phase, "failed");
  ASSERT_TRUE(p->error);
  EXPECT_NE(p->error->find("missing"), std::string::npos) << *p->error;
  EXPECT_EQ(e->read_state([](const EngineState& s) { return s.message->text; }), "Publishing failed.");
}

TEST_F(PublishJobTest, EventsMoveThePhaseAndCounters) {
  auto e = make_engine(service_options());
  ASSERT_TRUE(e);
  // With no record, an event changes nothing.
  on_publish_event(*e, publisher::event::Counted{1, 2, 3, 4, 5});
  EXPECT_FALSE(record(*e)) << "no record, no change";

  e->update_state([](EngineState& s) {
    s.publish = PublishState{};
    s.publish->phase = "scanning";
  });
  // Counted fills the counters but keeps whatever phase the record has.
  on_publish_event(*e, publisher::event::Counted{.files = 7, .bytes = 70, .chunk_refs = 9, .unique_chunks = 8,
                                                 .to_upload = 6});
  auto p = record(*e);
  EXPECT_EQ(p->phase, "scanning") << "Counted keeps the phase";
  EXPECT_EQ(p->files, 7u);
  EXPECT_EQ(p->bytes, 70u);
  EXPECT_EQ(p->unique_chunks, 8u);
  EXPECT_EQ(p->to_upload, 6u);

  // Uploading sets the phase and the upload counts; to_upload keeps the 6 from Counted instead of
  // taking this 99.
  on_publish_event(*e, publisher::event::Uploading{.uploaded = 2, .to_upload = 99, .uploaded_bytes = 500});
  p = record(*e);
  EXPECT_EQ(p->phase, "uploading");
  EXPECT_EQ(p->uploaded, 2u);
  EXPECT_EQ(p->uploaded_bytes, 500u);
  EXPECT_EQ(p->to_upload, 6u) << "Uploading does not rewrite to_upload";

  on_publish_event(*e, publisher::event::Committing{});
  EXPECT_EQ(record(*e)->phase, "committing");
  // Each event sets its phase whatever came before, so the phase can move back to "scanning".
  on_publish_event(*e, publisher::event::Scanning{});
  EXPECT_EQ(record(*e)->phase, "scanning");
}

}  // namespace
}  // namespace playvane::engine
