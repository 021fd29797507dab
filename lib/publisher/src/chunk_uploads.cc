#include "chunk_uploads.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "chunk_read.h"
#include "playvane/core/chunk_codec.h"
#include "playvane/publisher/publishing_requests.h"

namespace playvane::publisher {
namespace {

using core::MessageError;

class Completions {
 public:
  void push(UploadedChunk f) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(f));
    }
    ready_.notify_one();
  }
  void worker_done() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++workers_done_;
    }
    ready_.notify_one();
  }
  // The next successful upload, or none once every worker has ended and the queue is empty.
  std::optional<UploadedChunk> pop(std::size_t workers) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || workers_done_ == workers; });
    if (queue_.empty()) return std::nullopt;
    UploadedChunk f = std::move(queue_.front());
    queue_.pop_front();
    return f;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<UploadedChunk> queue_;
  std::size_t workers_done_ = 0;
};

}  // namespace

Result<std::vector<std::uint8_t>, MessageError> prepare_frame(const UploadPlan& plan, const std::string& hash,
                                                              const ChunkLocation& where) {
  const core::FileEntry& entry = plan.build.manifest.files[where.file];
  auto plain = read_scanned_chunk(plan.root / entry.path, entry, where.offset, where.size, hash);
  if (!plain) return fail(std::move(plain).error());

  auto frame = core::compress_chunk(plain.value(), plan.level);
  if (!frame) return fail(MessageError(std::move(frame).error()).context("cannot compress chunk " + hash));
  return std::move(frame).value();
}

Result<std::vector<UploadedChunk>, MessageError> upload_missing_chunks(
    const UploadPlan& plan, const std::function<void(std::uint64_t, std::uint64_t)>& on_uploaded) {
  std::vector<UploadedChunk> results;
  if (plan.missing.empty()) return results;
  results.reserve(plan.missing.size());

  StopSignal stop;  // raised by the first failure: abandons transfers and retry waits in flight
  std::mutex state_mutex;
  std::size_t next = 0;
  std::optional<MessageError> first_error;  // set once, together with raising `stop`
  Completions done;

  // Only the first failure counts: the ones it causes in abandoned siblings come after it.
  auto record_failure = [&](MessageError e) {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (first_error) return;
    first_error = std::move(e);
    stop.raise();
  };

  auto worker = [&] {
    for (;;) {
      std::size_t i = 0;
      {
        std::lock_guard<std::mutex> lock(state_mutex);
        if (first_error || next == plan.missing.size()) break;
        i = next++;
      }
      const std::string& hash = plan.missing[i];
      const ChunkLocation& where = plan.locations.at(hash);
      if (plan.cancel.is_cancelled()) {
        record_failure(MessageError("Publishing was cancelled."));
        break;
      }
      auto frame = prepare_frame(plan, hash, where);
      if (!frame) {
        record_failure(std::move(frame).error());
        break;
      }
      auto up = upload_chunk(plan.client, plan.slug, hash, plan.channel, where.size, frame.value(), &stop);
      if (!up) {
        record_failure(std::move(up).error());
        break;
      }
      done.push(UploadedChunk{hash, static_cast<std::uint32_t>(frame->size())});
    }
    done.worker_done();
  };

  // Each worker holds at most one frame, so this also bounds the memory of the stage.
  const std::size_t wanted = std::min<std::size_t>(std::max(plan.concurrency, 1u), plan.missing.size());
  std::vector<std::jthread> threads;
  threads.reserve(wanted);
  for (std::size_t w = 0; w < wanted; ++w) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer workers only means fewer uploads at once
    }
  }
  const std::size_t workers = threads.size();
  if (workers == 0) return fail(MessageError("cannot start a worker to upload chunks"));

  std::uint64_t uploaded = 0, uploaded_bytes = 0;
  while (auto chunk = done.pop(workers)) {
    {
      std::lock_guard<std::mutex> lock(state_mutex);
      if (first_error) continue;  // the publish has failed; later outcomes mean nothing
    }
    ++uploaded;
    uploaded_bytes += chunk->zsize;
    results.push_back(std::move(*chunk));
    on_uploaded(uploaded, uploaded_bytes);
  }
  threads.clear();  // joins

  if (first_error) return fail(std::move(*first_error));
  return results;
}

}  // namespace playvane::publisher
