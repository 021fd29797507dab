// ReadyBuild when memory runs out while it starts: whatever allocation fails, the constructor
// ends every builder it started and throws, and never leaves the job waiting for good.
#include <chrono>
#include <future>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "../installer/installer_fixture.h"
#include "failing_allocator.h"
#include "playvane/client/build_files.h"

namespace playvane::client {
namespace {

using namespace std::chrono_literals;

enum class Construction {
  BuiltWithoutFailure,  // the constructor made fewer allocations than the one armed to fail
  BuiltDespiteFailure,  // the failure was met and handled inside
  OutOfMemory,
  OtherError,
};

// Each allocation of the constructor fails in turn, from the first until one construction makes
// fewer allocations than that. A hang would keep the job's game lock for good: it is waited for
// with a generous bound and fails the test instead.
TEST(ReadyBuildOutOfMemory, EveryFailedAllocationWhileStartingIsThrownWithNoBuilderLeftWaiting) {
  fixture::TempDir tmp;
  const BuildFolders folders{tmp / "games/foo", tmp / "downloading/foo/staging", tmp / "downloading/foo/chunks"};
  fs::create_directories(folders.chunk_dir);
  const std::vector<core::FileEntry> files = {fixture::entry_for({"a.bin", fixture::random_bytes(3000, 1)}, 1000),
                                              fixture::entry_for({"b.bin", fixture::random_bytes(2000, 2)}, 1000)};
  std::vector<core::ChunkDownload> awaited;
  for (const auto& f : files) {
    for (const auto& c : f.chunks) awaited.push_back({c.hash, c.size, c.zsize});
  }
  BuildProgress progress(nullptr, 5000);
  const CancelFlag cancel;

  long failures = 0;
  for (long n = 1;; ++n) {
    std::promise<Construction> done;
    std::future<Construction> outcome = done.get_future();
    std::thread attempt([&, n, done = std::move(done)]() mutable {
      Construction result = Construction::BuiltWithoutFailure;
      fixture::fail_nth_allocation(n);
      try {
        const ReadyBuild build(folders, files, {}, progress, cancel, awaited);
        if (!fixture::allocation_failure_pending()) result = Construction::BuiltDespiteFailure;
        fixture::fail_nth_allocation(0);
      } catch (const std::bad_alloc&) {
        result = Construction::OutOfMemory;
      } catch (...) {
        result = Construction::OtherError;
      }
      fixture::fail_nth_allocation(0);
      done.set_value(result);
    });
    if (outcome.wait_for(120s) != std::future_status::ready) {
      attempt.detach();  // stuck joining its builders; the process ends with it
      FAIL() << "constructing a ReadyBuild whose allocation " << n << " failed did not return";
    }
    attempt.join();
    const Construction result = outcome.get();
    ASSERT_NE(result, Construction::OtherError) << "allocation " << n;
    if (result == Construction::BuiltWithoutFailure) break;
    ++failures;
  }
  // A builder thread takes at least one allocation of its own to start.
  EXPECT_GT(failures, static_cast<long>(std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace playvane::client
