#include "playvane/client/download_stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "file_io.h"
#include "playvane/client/build_files.h"
#include "playvane/client/state_files.h"
#include "playvane/core/chunk_codec.h"
#include "playvane/core/hash.h"
#include "playvane/core/text.h"
#include "safe_paths.h"

namespace playvane::client {

namespace fs = std::filesystem;

std::optional<ChunkScope> private_chunk_scope(const ChannelPointer& pointer) {
  if (!pointer.is_private) return std::nullopt;
  return ChunkScope{pointer.game, pointer.version};
}

std::vector<core::ChunkDownload> missing_chunks(const fs::path& chunk_dir,
                                                const std::vector<core::ChunkDownload>& downloads) {
  std::vector<core::ChunkDownload> missing;
  for (const auto& d : downloads) {
    // A link in place of a chunk file counts as missing: storing the chunk replaces the link.
    struct stat st {};
    if (::lstat((chunk_dir / d.hash).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != d.size) {
      missing.push_back(d);
    }
  }
  return missing;
}

Status<ClientError> store_chunk(core::ChunkDecoder& decoder, std::span<const std::uint8_t> frame,
                                std::string_view hash, std::uint32_t size, const fs::path& chunk_path) {
  auto plain = decoder.decode(frame, size, hash);
  if (!plain) {
    core::ContentError e = std::move(plain).error();
    if (e.kind == core::ContentError::Kind::Decompress) e.message = "chunk " + std::string(hash) + ": " + e.message;
    return fail(ClientError::from_content(std::move(e)));
  }
  // No fsync: a chunk is checked against its hash each time it is used, and a damaged one is
  // fetched again (build_files), so a crash costs one download rather than a flush per chunk.
  // The temporary is always a new file: a leftover (or a link planted under its name) goes first.
  fs::path part = chunk_path;
  part.replace_extension("part");
  UniqueFd fd;
  if (const int err = create_new_at(AT_FDCWD, part.c_str(), 0666, fd)) return fail(io_error(err, part));
  // A write that fails (a full disk, most often) takes its partial file with it, so the space
  // it held is free again and the folder holds only whole chunks.
  const auto discard = [&](ClientError error) {
    fd.reset();
    ::unlink(part.c_str());
    return fail(std::move(error));
  };
  if (const int err = write_all(fd.get(), plain->data(), plain->size())) return discard(io_error(err, part));
  if (const int err = fd.close()) return discard(io_error(err, part));
  if (::rename(part.c_str(), chunk_path.c_str()) != 0) return discard(io_error(errno, chunk_path));
  return {};
}

namespace {

Status<ClientError> unsafe_path(std::string_view path) {
  return fail(ClientError::integrity("unsafe path " + core::quoted(path) + " in the update plan"));
}

Status<ClientError> bad_chunk_name(std::string_view hash) {
  return fail(ClientError::integrity("invalid chunk hash " + core::quoted(hash) + " in the update plan"));
}

// Paths must also be distinct within a list: two entries of one path would be built into one
// staging file at once.
Status<ClientError> check_entries(const std::vector<core::FileEntry>& files) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(files.size());
  for (const auto& f : files) {
    if (!core::is_safe_path(f.path)) return unsafe_path(f.path);
    if (!seen.insert(f.path).second) {
      return fail(ClientError::integrity("duplicate path " + core::quoted(f.path) + " in the update plan"));
    }
    for (const auto& c : f.chunks) {
      if (!core::is_hash_text(c.hash)) return bad_chunk_name(c.hash);
    }
  }
  return {};
}

}  // namespace

Status<ClientError> check_plan_paths(const core::UpdatePlan& plan, const core::Manifest& target) {
  // The target's entries name the chunks fetched again between build attempts and the paths
  // that staged.json records.
  for (const auto* list : {&plan.files, &plan.chmod, &target.files}) {
    if (auto checked = check_entries(*list); !checked) return checked;
  }
  for (const auto& p : plan.remove) {
    if (!core::is_safe_path(p)) return unsafe_path(p);
  }
  for (const auto& [hash, src] : plan.reuse) {
    if (!core::is_hash_text(hash)) return bad_chunk_name(hash);
    if (!core::is_safe_path(src.path)) return unsafe_path(src.path);
  }
  for (const auto& d : plan.download) {
    if (!core::is_hash_text(d.hash)) return bad_chunk_name(d.hash);
  }
  return {};
}

std::optional<std::uint64_t> available_bytes(std::uint64_t bavail, std::uint64_t frsize, std::uint64_t bsize) {
  std::uint64_t available = 0;
  if (__builtin_mul_overflow(bavail, frsize != 0 ? frsize : bsize, &available)) return std::nullopt;
  return available;
}

Status<ClientError> check_free_space(std::uint64_t need, std::optional<std::uint64_t> available) {
  if (available && need > *available) return fail(ClientError::disk_space(need, *available));
  return {};
}

namespace {

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

Status<ClientError> check_disk_space(const fs::path& dir, std::uint64_t need) {
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0) return fail(io_error(errno, dir));
  // A file system of no blocks at all does not know its size (fusefat, and every FUSE daemon
  // without a statfs operation, for which libfuse answers zeros); its 0 free is not a full drive.
  // The writes themselves still fail with ENOSPC where the drive is full.
  if (st.f_blocks == 0) return {};
  return check_free_space(need, available_bytes(st.f_bavail, st.f_frsize, st.f_bsize));
}

// The shared counters of the first fetch pass; absent for the refetches between build attempts,
// which report nothing.
struct DownloadCounters {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> chunks{0};
  std::uint64_t total_bytes = 0;
  std::uint64_t total_chunks = 0;
  const ProgressFn* progress = nullptr;
};



// Fetches and stores each chunk, at most kMaxChunkFetches at once, starting them in list order.
// The first failure wins: no new fetch starts, and fetches in flight are told to give up.
// Once `build` has failed hard, no new fetch starts either: its files will not be staged, and
// its error is the job's. The fetches in flight finish, so a failure of theirs is still the
// call's error.
Status<ClientError> fetch_chunks(const RemoteClient& client, const std::vector<core::ChunkDownload>& chunks,
                                 const fs::path& chunk_dir, const std::optional<ChunkScope>& scope,
                                 const CancelFlag& cancel, DownloadCounters* counters,
                                 ReadyBuild* build = nullptr) {
  if (chunks.empty()) return {};
  std::atomic<std::size_t> next{0};
  const CancelFlag stop;  // raised by the first failure; the job's own flag is never touched
  std::mutex mu;
  std::optional<ClientError> first_error;
  const auto record = [&](ClientError e) {
    {
      std::lock_guard lock(mu);
      if (!first_error) first_error = std::move(e);
    }
    stop.cancel();
  };

  const auto worker = [&] {
    core::ChunkDecoder decoder;
    while (!stop.is_cancelled()) {
      if (build != nullptr && build->failed()) return;
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= chunks.size()) return;
      const core::ChunkDownload& chunk = chunks[i];
      if (cancel.is_cancelled()) return record(ClientError::cancelled());
      try {
        auto frame = download_chunk(client, chunk.hash, scope, stop, chunk.zsize);
        if (!frame) return record(std::move(frame).error());
        auto stored = store_chunk(decoder, *frame, chunk.hash, chunk.size, chunk_dir / chunk.hash);
        if (!stored) return record(std::move(stored).error());
        if (build != nullptr) build->chunk_stored(chunk.hash);
        if (counters != nullptr) {
          const std::uint64_t bytes = counters->bytes.fetch_add(frame->size()) + frame->size();
          const std::uint64_t done = counters->chunks.fetch_add(1) + 1;
          report(*counters->progress, Downloading{bytes, counters->total_bytes, done, counters->total_chunks});
        }
      } catch (const std::bad_alloc&) {
        return record(ClientError::from_errno(ENOMEM));
      } catch (...) {
        return record(ClientError::integrity("decompress task panicked"));
      }
    }
  };

  {
    std::vector<std::jthread> threads;
    const std::size_t n = std::min(kMaxChunkFetches, chunks.size());
    try {
      threads.reserve(n);
      for (std::size_t t = 0; t < n; ++t) threads.emplace_back(worker);
    } catch (const std::system_error& e) {
      record(ClientError::from_io(e.code()));  // the workers already started stop at once
    } catch (const std::bad_alloc&) {
      record(ClientError::from_errno(ENOMEM));
    }
  }  // joined here
  if (first_error) return fail(std::move(*first_error));
  return {};
}

// One download per distinct failed hash, with the sizes of its first occurrence.
std::vector<core::ChunkDownload> refetch_list(const std::set<std::string>& failed,
                                              const std::vector<const std::vector<core::FileEntry>*>& lists) {
  std::vector<core::ChunkDownload> out;
  std::unordered_set<std::string> seen;
  for (const auto* files : lists) {
    for (const auto& f : *files) {
      for (const auto& c : f.chunks) {
        if (failed.contains(c.hash) && seen.insert(c.hash).second) out.push_back({c.hash, c.size, c.zsize});
      }
    }
  }
  return out;
}

}  // namespace

Status<ClientError> download_and_stage(const RemoteClient& client, const GameDirs& dirs, const core::Manifest& target,
                                       core::UpdatePlan plan, const std::optional<ChunkScope>& scope,
                                       const ProgressFn& progress, const CancelFlag& cancel) {
  if (auto checked = check_plan_paths(plan, target); !checked) return checked;
  const fs::path chunk_dir = dirs.download_dir / "chunks";
  const fs::path staging_dir = dirs.download_dir / "staging";
  // Every file is rebuilt from the start, so nothing in staging is worth keeping, and an earlier
  // call that failed or was cancelled may have left partial files of another build there: a
  // folder where this build has a file (or the reverse) would fail every later attempt, and a
  // first install renames the whole folder into the game folder, strays included. staged.json
  // goes first, as it describes what staging holds.
  // A folder that an apply renamed aside and did not finish deleting goes too.
  if (auto cleared = remove_path(discarded_download_dir(dirs)); !cleared) return cleared;
  if (auto cleared = remove_path(dirs.download_dir / "staged.json"); !cleared) return cleared;
  if (auto cleared = remove_path(staging_dir); !cleared) return cleared;
  // Chunks are written into chunk_dir by name, so it must be a folder of its own, not a link.
  struct stat st {};
  if (::lstat(chunk_dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(link_in_path(chunk_dir));
  if (const int err = make_dirs(chunk_dir)) return fail(io_error(err, chunk_dir));
  if (const int err = make_dirs(staging_dir)) return fail(io_error(err, staging_dir));

  const std::vector<core::ChunkDownload> missing = missing_chunks(chunk_dir, plan.download);

  std::uint64_t build_total = 0;
  for (const auto& f : plan.files) build_total = add_saturating(build_total, f.size);
  std::uint64_t need = add_saturating(build_total, kDiskSpaceMargin);
  for (const auto& d : missing) need = add_saturating(need, d.size);
  if (auto space = check_disk_space(dirs.download_dir, need); !space) return space;

  DownloadCounters counters;
  counters.progress = &progress;
  std::uint64_t missing_bytes = 0;
  for (const auto& d : plan.download) counters.total_bytes += d.zsize;
  for (const auto& d : missing) missing_bytes += d.zsize;
  counters.total_chunks = plan.download.size();
  counters.bytes = counters.total_bytes - missing_bytes;
  counters.chunks = plan.download.size() - missing.size();
  report(progress, Downloading{counters.bytes.load(), counters.total_bytes, counters.chunks.load(),
                               counters.total_chunks});

  // Build phase: a range that turns out bad sends its chunk to the service, and only the files
  // that use such a chunk are built again. The first attempt overlaps the fetch: a file is built
  // as soon as its chunks are stored, so the disk writes while the network still delivers.
  const BuildFolders folders{dirs.install_dir, staging_dir, chunk_dir};
  std::vector<core::FileEntry> to_build = plan.files;
  ReuseMap reuse = std::move(plan.reuse);  // nothing reads the plan's own map after this
  BuildProgress build_progress(progress, build_total);
  constexpr int kBuildAttempts = 2;
  for (int attempt = 0; attempt < kBuildAttempts && (attempt == 0 || !to_build.empty()); ++attempt) {
    Result<std::set<std::string>, ClientError> failed = std::set<std::string>{};
    if (attempt == 0) {
      build_progress.hold();
      ReadyBuild build(folders, to_build, reuse, build_progress, cancel, missing);
      auto fetched = fetch_chunks(client, missing, chunk_dir, scope, cancel, &counters, &build);
      build_progress.release();
      // A failed fetch is the call's error even when a file failed first: on a disk that fills
      // up, the stored chunks are what the job reports and the next one resumes from.
      if (!fetched) {
        build.abandon();
        (void)build.finish();  // the files under way end; their output is cleared by the next call
        return fetched;
      }
      failed = build.finish();
    } else {
      failed = build_files(folders, to_build, reuse, build_progress, cancel);
    }
    if (!failed) return fail(std::move(failed).error());
    if (failed->empty()) {
      to_build.clear();
      break;
    }
    const auto refetch = refetch_list(*failed, {&target.files, &to_build});
    for (const auto& hash : *failed) reuse.erase(hash);
    if (auto fetched = fetch_chunks(client, refetch, chunk_dir, scope, cancel, nullptr); !fetched) return fetched;
    std::erase_if(to_build, [&](const core::FileEntry& f) {
      for (const auto& c : f.chunks) {
        if (failed->contains(c.hash)) return false;
      }
      return true;
    });
  }
  if (!to_build.empty()) return fail(ClientError::integrity("could not rebuild files from verified chunks"));
  // Files may all be built by the time the build's progress is shown: a cancel from then on still
  // stops the job here, before anything is recorded as staged.
  if (cancel.is_cancelled()) return fail(ClientError::cancelled());

  StagedUpdate staged;
  staged.manifest = target;
  for (const auto& f : plan.files) staged.build.push_back(f.path);
  for (const auto& f : plan.chmod) staged.chmod.push_back(f.path);
  staged.remove = std::move(plan.remove);
  return write_staged(dirs.download_dir, staged);
}

}  // namespace playvane::client
