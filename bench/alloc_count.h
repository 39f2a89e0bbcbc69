// Counts every allocation of a benchmark program that links alloc_count.cpp, which
// replaces the global operator new for the whole program.
#pragma once

#include <atomic>
#include <cstdint>

namespace vl::bench {

struct AllocCounts {
  std::atomic<int64_t> all{0};     // allocations
  std::atomic<int64_t> bytes{0};   // bytes asked for
  std::atomic<int64_t> big{0};     // allocations of 1 MiB or more
  std::atomic<int64_t> tagged{0};  // allocations on threads that set tagAllocs
};
extern AllocCounts allocs;
// Set on a thread whose allocations a benchmark counts apart (the pump's, say).
extern thread_local bool tagAllocs;

}  // namespace vl::bench
