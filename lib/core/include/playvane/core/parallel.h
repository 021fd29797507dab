// The data-parallel pool (oneTBB, one worker per core) as the libraries use it: one item per task.
#pragma once

#include <cstddef>
#include <functional>

namespace playvane::core {

// Calls fn(i) for every i in [0, count) on the pool and returns when all calls are done. Each
// item is a task of its own: the pool's default partitioning hands a worker a run of neighbours,
// and a build's few large files, which often sit side by side, were then handled one after
// another on a single core. An exception from fn ends the call and is thrown again to the caller.
void parallel_each(std::size_t count, const std::function<void(std::size_t)>& fn);

}  // namespace playvane::core
