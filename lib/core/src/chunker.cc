#include "playvane/core/chunker.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fastcdc_tables.h"
#include "playvane/core/hash.h"
#include "playvane/core/parallel.h"
#include "playvane/core/unique_fd.h"

namespace playvane::core {
namespace {

// ---- Cutting (pure) ----

// The bounds FastCDC 2020 allows; the publisher always passes 256 KiB / 1 MiB / 4 MiB. Values
// outside are clamped so that a caller mistake can neither index past the mask table nor cut
// empty chunks forever.
constexpr std::uint32_t kMinMin = 64, kMinMax = 1048576;
constexpr std::uint32_t kAvgMin = 256, kAvgMax = 4194304;
constexpr std::uint32_t kMaxMin = 1024, kMaxMax = 16777216;

struct Cutter {
  std::size_t min_size;
  std::size_t avg_size;
  std::size_t max_size;
  std::uint64_t mask_strict;          // mask of b + 1 bits
  std::uint64_t mask_loose;           // mask of b - 1 bits
  std::uint64_t mask_strict_shifted;  // the same, one bit to the left (see scan_pairs)
  std::uint64_t mask_loose_shifted;

  explicit Cutter(const ChunkSizes& s)
      : min_size(std::clamp(s.min_size, kMinMin, kMinMax)),
        avg_size(std::clamp(s.avg_size, kAvgMin, kAvgMax)),
        max_size(std::clamp(s.max_size, kMaxMin, kMaxMax)) {
    const int bits = static_cast<int>(std::lround(std::log2(static_cast<double>(avg_size))));
    mask_strict = fastcdc::kMasks[bits + 1];
    mask_loose = fastcdc::kMasks[bits - 1];
    mask_strict_shifted = mask_strict << 1;
    mask_loose_shifted = mask_loose << 1;
  }

  // Length of the chunk that starts at `data`, with r bytes not yet cut.
  std::size_t next(const std::uint8_t* data, std::size_t r) const {
    if (r <= min_size) return r;
    const std::size_t limit = std::min(r, max_size);
    const std::size_t center = (r < avg_size && r <= max_size) ? r : avg_size;
    const std::size_t start = min_size & ~std::size_t{1};
    const std::size_t center_even = center & ~std::size_t{1};
    const std::size_t limit_even = limit & ~std::size_t{1};

    std::uint64_t h = 0;
    std::size_t pos = start;
    const std::size_t strict_end = std::min(center_even, limit_even);
    if (pos < strict_end) {
      if (auto cut = scan_pairs(data, pos, strict_end, h, mask_strict, mask_strict_shifted)) return *cut;
      pos = strict_end;
    }
    if (pos < limit_even) {
      if (auto cut = scan_pairs(data, pos, limit_even, h, mask_loose, mask_loose_shifted)) return *cut;
    }
    return limit;
  }

  // The hot loop. Positions come in pairs (even, odd); per pair the rolling hash advances by
  // h = (h << 2) + (gear[x0] << 1) + gear[x1] with the shifted gear value read from its own
  // table, so no per-byte shift is left. The even position's hash, H0 = (h << 1) + gear[x0], is
  // tested as 2*H0 against the shifted mask, which is the same test since every mask is below
  // 2^63. Both tests are almost never true, so the branches cost next to nothing; which of the
  // two positions matched is only worked out after a hit.
  static std::optional<std::size_t> scan_pairs(const std::uint8_t* data, std::size_t pos, std::size_t end,
                                               std::uint64_t& h, std::uint64_t mask,
                                               std::uint64_t mask_shifted) {
    const std::uint64_t* gear = fastcdc::kGear;
    const std::uint64_t* gear_shifted = fastcdc::kGearShifted;
    std::uint64_t hash = h;
    for (; pos < end; pos += 2) {
      const std::uint64_t g0 = gear_shifted[data[pos]];
      const std::uint64_t g1 = gear[data[pos + 1]];
      const std::uint64_t even = (hash << 2) + g0;  // 2 * H0
      hash = (hash << 2) + (g0 + g1);               // H1
      const bool hit = ((even & mask_shifted) == 0) | ((hash & mask) == 0);
      if (__builtin_expect(hit, 0)) {
        return (even & mask_shifted) == 0 ? pos : pos + 1;
      }
    }
    h = hash;
    return std::nullopt;
  }
};

// ---- Files ----

MessageError system_error(int err) { return MessageError(std::system_category().message(err)); }

struct OpenedFile {
  UniqueFd fd;
  struct stat st {};
};

Result<OpenedFile, MessageError> open_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a path that has become a FIFO since the folder was scanned must fail below,
  // not block the opening thread forever. It changes nothing for regular files.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(system_error(errno).context("open " + path.string()));
  OpenedFile file{UniqueFd(fd), {}};
  if (::fstat(fd, &file.st) != 0) return fail(system_error(errno));
  // A device or FIFO reports no meaningful length and cannot be mapped as a whole.
  if (!S_ISREG(file.st.st_mode)) return fail(MessageError("not a regular file").context("open " + path.string()));
  return file;
}

// Maps the whole open file read-only and shared; the mapping outlives the descriptor.
Result<std::shared_ptr<const FileMapping>, MessageError> map_open_file(const OpenedFile& file,
                                                                       const std::filesystem::path& path) {
  const auto length = static_cast<std::size_t>(file.st.st_size);
  if (length == 0) return std::shared_ptr<const FileMapping>();
  void* data = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file.fd.get(), 0);
  if (data == MAP_FAILED) return fail(system_error(errno).context("mmap " + path.string()));
  return std::shared_ptr<const FileMapping>(
      std::make_shared<FileMapping>(static_cast<const std::uint8_t*>(data), length));
}

Result<ChunkedFile, MessageError> chunk_one(const ChunkInput& item, const Cutter& cutter) {
  auto opened = open_file(item.disk_path);
  if (!opened) return fail(std::move(opened).error());
  auto mapped = map_open_file(*opened, item.disk_path);
  if (!mapped) return fail(std::move(mapped).error());

  ChunkedFile out;
  out.mapping = std::move(*mapped);
  const std::span<const std::uint8_t> bytes = out.mapping ? out.mapping->bytes() : std::span<const std::uint8_t>();
  out.entry.path = item.path;
  out.entry.size = static_cast<std::uint64_t>(opened->st.st_size);
  out.entry.executable = (opened->st.st_mode & 0111) != 0;
  out.entry.hash = blake3_hex(bytes);

  // Each chunk is hashed right after it is cut, while its bytes are still in cache.
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::size_t length = cutter.next(bytes.data() + offset, bytes.size() - offset);
    ChunkRef chunk;
    chunk.hash = blake3_hex(bytes.subspan(offset, length));
    chunk.offset = offset;
    chunk.size = static_cast<std::uint32_t>(length);
    out.entry.chunks.push_back(std::move(chunk));
    offset += length;
  }
  return out;
}

}  // namespace

FileMapping::~FileMapping() {
  if (data_ != nullptr && size_ > 0) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

Result<std::shared_ptr<const FileMapping>, MessageError> map_file(const std::filesystem::path& path) {
  auto opened = open_file(path);
  if (!opened) return fail(std::move(opened).error());
  return map_open_file(*opened, path);
}

std::vector<std::uint32_t> cut_chunks(std::span<const std::uint8_t> data, const ChunkSizes& sizes) {
  const Cutter cutter(sizes);
  std::vector<std::uint32_t> lengths;
  std::size_t offset = 0;
  while (offset < data.size()) {
    const std::size_t length = cutter.next(data.data() + offset, data.size() - offset);
    lengths.push_back(static_cast<std::uint32_t>(length));
    offset += length;
  }
  return lengths;
}

Result<std::vector<ChunkedFile>, MessageError> chunk_files(const std::vector<ChunkInput>& items,
                                                           const ChunkSizes& sizes) {
  const Cutter cutter(sizes);
  std::vector<ChunkedFile> results(items.size());
  std::atomic<bool> stop{false};
  std::mutex first_error_lock;
  std::optional<MessageError> first_error;

  // One file per task on the pool, which runs one worker per core: at most that many files are
  // open and being read at once, whatever the length of the list.
  parallel_each(items.size(), [&](std::size_t i) {
    if (stop.load(std::memory_order_relaxed)) return;
    auto done = chunk_one(items[i], cutter);
    if (!done) {
      std::lock_guard lock(first_error_lock);
      if (!first_error) first_error = std::move(done).error();
      stop.store(true, std::memory_order_relaxed);
      return;
    }
    results[i] = std::move(*done);
  });

  if (first_error) return fail(std::move(*first_error));
  return results;
}

}  // namespace playvane::core
