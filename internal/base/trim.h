// When a buffer that is reused from one use to the next gives storage back. Reuse
// keeps a hot path free of allocations, but a buffer that grew for a burst of large
// uses would otherwise hold that storage for good; and giving it back whenever a
// use is smaller would allocate anew each time uses alternate between two sizes.
// So a buffer keeps what its largest use among the last few needed, and gives the
// rest back only when that is less than half of what it holds.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace vl {

class Trimmer {
 public:
  static constexpr size_t Uses = 16;

  // Records a use of need bytes by a buffer that holds capacity bytes; the number
  // of bytes it should keep when it should give some back, else 0.
  size_t Use(size_t need, size_t capacity) {
    recent_[next_++ % Uses] = need;
    const size_t keep = *std::max_element(recent_.begin(), recent_.end());
    return capacity / 2 > keep ? keep : 0;
  }

 private:
  std::array<size_t, Uses> recent_{};
  size_t next_ = 0;
};

// Shrinks v's storage to n elements' worth, keeping its first n elements (and no
// more; fewer when it holds fewer).
template <typename T>
void ShrinkStorage(std::vector<T>& v, size_t n) {
  if (v.size() > n) v.resize(n);
  std::vector<T>(v.begin(), v.end()).swap(v);
}

// Trimmer::Use for v (sizes in elements) and the shrink it calls for.
template <typename T>
void TrimAfterUse(Trimmer& t, std::vector<T>& v, size_t need) {
  if (size_t keep = t.Use(need, v.capacity())) ShrinkStorage(v, keep);
}

}  // namespace vl
