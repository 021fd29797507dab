// Turning an update plan into a staged update: fetch the chunks the game's chunk folder lacks,
// store them checked, rebuild the plan's files in staging, record staged.json.
//
// Threading: download_and_stage blocks its caller. Chunk fetches run on up to 16 threads of the
// call's own (each stores what it fetched); the rebuild fans out over the oneTBB pool. The
// ProgressFn is called from all of them. The caller holds the game's GameLock for the whole call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "playvane/client/client_error.h"
#include "playvane/client/game_dirs.h"
#include "playvane/client/progress.h"
#include "playvane/client/records.h"
#include "playvane/client/remote_client.h"
#include "playvane/core/chunk_codec.h"
#include "playvane/core/manifest.h"
#include "playvane/core/plan.h"
#include "playvane/core/result.h"

namespace playvane::client {

// At most this many chunk requests of one job are in flight: enough to keep a fast link busy
// with chunks of a few hundred KiB, few enough to stay polite to the service and to bound the
// job's memory to 16 chunk bodies.
inline constexpr std::size_t kMaxChunkFetches = 16;

// Room kept free beyond the new files and chunks, so an install never fills the disk to the brim.
inline constexpr std::uint64_t kDiskSpaceMargin = 64u * 1024 * 1024;

// The private chunk address's (game, version) when the pointer is private; none otherwise.
std::optional<ChunkScope> private_chunk_scope(const ChannelPointer& pointer);

// The downloads whose chunk file is absent or has another length, in list order. Stored chunks
// are not hashed here (build_files checks every chunk it uses).
std::vector<core::ChunkDownload> missing_chunks(const std::filesystem::path& chunk_dir,
                                                const std::vector<core::ChunkDownload>& downloads);

// Decompresses one fetched frame into exactly `size` bytes with the caller's decoder, checks its
// hash (Content on failure, nothing stored), writes "<path>.part" and renames it to path.
Status<ClientError> store_chunk(core::ChunkDecoder& decoder, std::span<const std::uint8_t> frame,
                                std::string_view hash, std::uint32_t size, const std::filesystem::path& chunk_path);

// Free bytes from statfs figures: bavail x frsize (bsize when frsize is 0); none when the product
// does not fit in 64 bits (the space check is then skipped).
std::optional<std::uint64_t> available_bytes(std::uint64_t bavail, std::uint64_t frsize, std::uint64_t bsize);
// DiskSpace {need, available} when need exceeds what is available; equal is enough.
Status<ClientError> check_free_space(std::uint64_t need, std::optional<std::uint64_t> available);

// Refuses a plan (or its target manifest) whose paths or chunk names could leave the game's
// folders (Integrity). Plans made from manifest.json (a repair of an older build) come from a
// file on disk, not from a validated manifest, so the check is made here before anything is
// created from them.
Status<ClientError> check_plan_paths(const core::UpdatePlan& plan, const core::Manifest& target);

// Clears download_dir/staging and staged.json (an unfinished earlier call may have left partial
// files of another build there; chunks stay), fetches and stores the missing chunks, rebuilds the
// plan's files in download_dir/staging (two attempts: chunks whose reuse range or stored copy
// turned out bad are fetched in between) and writes download_dir/staged.json. install_dir is
// never changed. Errors: Io, DiskSpace, Cancelled,
// Content (a fetched chunk that does not decompress to its hash), the fetch's own errors,
// Integrity "could not rebuild files from verified chunks", and the hard failures of build_files.
Status<ClientError> download_and_stage(const RemoteClient& client, const GameDirs& dirs,
                                       const core::Manifest& target, core::UpdatePlan plan,
                                       const std::optional<ChunkScope>& scope, const ProgressFn& progress,
                                       const CancelFlag& cancel);

}  // namespace playvane::client
