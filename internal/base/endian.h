// Little-endian integers in byte buffers, the order of every integer on the wire.
#pragma once

#include <cstdint>

namespace vl {

inline uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t LoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t LoadLE64(const uint8_t* p) {
  return LoadLE32(p) | static_cast<uint64_t>(LoadLE32(p + 4)) << 32;
}

// Writes the low n bytes of v (n up to 8), least significant first.
inline void StoreLE(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLE16(uint8_t* p, uint16_t v) { StoreLE(p, v, 2); }
inline void StoreLE32(uint8_t* p, uint32_t v) { StoreLE(p, v, 4); }
inline void StoreLE64(uint8_t* p, uint64_t v) { StoreLE(p, v, 8); }

}  // namespace vl
