// Allocation failures on demand, for the tests of this executable only: it replaces the global
// operator new and delete (scalar and array, plain and nothrow) with ones that can be told to
// fail once. The aligned forms are left to the runtime.
//
// Threading: the countdown belongs to the calling thread; allocations on every other thread go
// through untouched.
#pragma once

namespace playvane::client::fixture {

// The nth allocation this thread makes from now on (1: the next one) throws std::bad_alloc (or
// returns null, for a nothrow new); every other one succeeds. 0 disarms.
void fail_nth_allocation(long n);
// Whether the armed failure has not happened yet.
bool allocation_failure_pending();

}  // namespace playvane::client::fixture
