// Reproducible bytes that do not compress, so that a payload arriving damaged,
// short or out of order shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vl::testsupport {

// n bytes from an xorshift sequence; the same seed gives the same bytes.
inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

}  // namespace vl::testsupport
