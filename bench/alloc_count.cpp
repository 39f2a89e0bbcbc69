/*
 * Tallies each request to the replaced operator new in shared atomic counters, then serves it from
 * malloc; the matching deletes call free.
 */
#include "alloc_count.h"

#include <cstdlib>
#include <new>

namespace vl::bench {
AllocCounts allocs;
thread_local bool tagAllocs = false;
}  // namespace vl::bench

void* operator new(size_t n) {
  using vl::bench::allocs;
  // Counted before malloc runs, so a request that then throws is counted too.
  allocs.all.fetch_add(1, std::memory_order_relaxed);
  allocs.bytes.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  if (n >= (1u << 20)) allocs.big.fetch_add(1, std::memory_order_relaxed);
  if (vl::bench::tagAllocs) allocs.tagged.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would throw here, so zero bytes becomes one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// GCC cannot see that these deletes pair with the new above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
