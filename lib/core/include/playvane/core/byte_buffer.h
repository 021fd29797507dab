// A reusable area for bytes that are always written before they are read.
//
// Threading: one object per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace playvane::core {

// Grows to the largest size asked for and keeps it. Unlike a std::vector's resize it never clears
// what it hands out: a chunk's bytes land there whole (read or decompressed) before any is used,
// and clearing them first, in fresh pages that then fault in, cost an install more than copying.
class ByteBuffer {
 public:
  // The first n bytes, their content whatever was there; valid until the next call that grows it.
  std::span<std::uint8_t> first(std::size_t n) {
    if (n > capacity_) {
      data_.reset();  // the old area goes before the new one is taken
      capacity_ = 0;
      data_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
      capacity_ = n;
    }
    return {data_.get(), n};
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

}  // namespace playvane::core
