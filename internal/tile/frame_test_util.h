// Pixel helpers shared by the tile tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tile/tile.h"

namespace vl::tile {

inline void setPixel(Frame& f, int x, int y, uint32_t bgra) {
  uint8_t* p = f.Pix.data() + (static_cast<size_t>(y) * f.W + x) * 4;
  p[0] = static_cast<uint8_t>(bgra);
  p[1] = static_cast<uint8_t>(bgra >> 8);
  p[2] = static_cast<uint8_t>(bgra >> 16);
  p[3] = static_cast<uint8_t>(bgra >> 24);
}

// The tile's pixel bytes, rows top to bottom.
inline std::vector<uint8_t> tileBytes(const Frame& f, int i) {
  const Rect r = f.TileRect(i);
  std::vector<uint8_t> out;
  for (int y = r.Y; y < r.Y + r.H; y++) {
    const uint8_t* p = f.Pix.data() + (static_cast<size_t>(y) * f.W + r.X) * 4;
    out.insert(out.end(), p, p + static_cast<size_t>(r.W) * 4);
  }
  return out;
}

// One tile record as the wire carries it: header (column, row, kind, length) and
// payload.
inline std::vector<uint8_t> record(int tx, int ty, uint8_t kind, const std::vector<uint8_t>& payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> r = {static_cast<uint8_t>(tx), static_cast<uint8_t>(tx >> 8), static_cast<uint8_t>(ty),
                            static_cast<uint8_t>(ty >> 8), kind, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                            static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

}  // namespace vl::tile
