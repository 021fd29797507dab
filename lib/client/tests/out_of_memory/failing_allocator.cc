#include "failing_allocator.h"

#include <cstdlib>
#include <new>

namespace playvane::client::fixture {
namespace {

thread_local long countdown = 0;  // 0: nothing armed

// Whether this allocation is the one to fail.
bool fails_now() {
  if (countdown == 0) return false;
  return --countdown == 0;
}

void* allocate(std::size_t n) {
  if (fails_now()) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* allocate_nothrow(std::size_t n) noexcept {
  if (fails_now()) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

void fail_nth_allocation(long n) { countdown = n; }

bool allocation_failure_pending() { return countdown != 0; }

}  // namespace playvane::client::fixture

// Every form that can take memory from these must give it back to free(): the sanitizer's own
// delete would report a mismatch.
void* operator new(std::size_t n) { return playvane::client::fixture::allocate(n); }
void* operator new[](std::size_t n) { return playvane::client::fixture::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return playvane::client::fixture::allocate_nothrow(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return playvane::client::fixture::allocate_nothrow(n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
