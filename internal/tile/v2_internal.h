// Pixel transforms the version-2 encoder and decoder share: packed palette indices
// and predicted colour planes. Each pair is exact inverses; the tests hold them so.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tile/tile.h"

namespace vl::tile {

inline uint32_t loadPixel(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline void storePixel(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Copies the pixels of r (inside f) to out, rows without gaps.
inline void extractPixels(const Frame& f, const Rect& r, uint8_t* out) {
  const size_t row = static_cast<size_t>(r.W) * 4;
  const uint8_t* src = f.Pix.data() + static_cast<size_t>(r.Y) * f.Stride() + static_cast<size_t>(r.X) * 4;
  for (int y = 0; y < r.H; y++) std::memcpy(out + y * row, src + y * f.Stride(), row);
}

inline bool constantAlpha(const uint8_t* pix, size_t n) {
  for (size_t i = 1; i < n; i++) {
    if (pix[4 * i + 3] != pix[3]) return false;
  }
  return true;
}

// Bits per index for a palette of colours entries: 1, 2, 4 or 8.
inline int indexBits(int colours) {
  if (colours <= 2) return 1;
  if (colours <= 4) return 2;
  if (colours <= 16) return 4;
  return 8;
}

inline size_t packedRowBytes(int w, int bits) { return (static_cast<size_t>(w) * bits + 7) / 8; }

// Packs w by h indices, each row from a byte boundary, the first index in the
// highest bits of its byte. Returns the bytes written to out.
inline size_t packIndices(const uint8_t* idx, int w, int h, int colours, uint8_t* out) {
  const int bits = indexBits(colours);
  const size_t rowBytes = packedRowBytes(w, bits);
  std::memset(out, 0, rowBytes * h);
  for (int y = 0; y < h; y++) {
    uint8_t* o = out + y * rowBytes;
    const uint8_t* in = idx + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; x++) {
      const int bit = x * bits;
      o[bit >> 3] |= static_cast<uint8_t>(in[x] << (8 - bits - (bit & 7)));
    }
  }
  return rowBytes * h;
}

// The inverse of packIndices into pixels through pal; false when an index is not
// below colours.
inline bool unpackIndices(const uint8_t* packed, int w, int h, int colours, const uint32_t* pal, uint8_t* pix) {
  const int bits = indexBits(colours);
  const size_t rowBytes = packedRowBytes(w, bits);
  const unsigned mask = (1u << bits) - 1;
  for (int y = 0; y < h; y++) {
    const uint8_t* in = packed + y * rowBytes;
    uint8_t* o = pix + static_cast<size_t>(y) * w * 4;
    for (int x = 0; x < w; x++) {
      const int bit = x * bits;
      const unsigned i = (in[bit >> 3] >> (8 - bits - (bit & 7))) & mask;
      if (i >= static_cast<unsigned>(colours)) return false;
      storePixel(o + 4 * x, pal[i]);
    }
  }
  return true;
}

// The median edge detector: the left or upper neighbour at an edge, their
// gradient elsewhere.
inline uint8_t medPredict(int a, int b, int c) {
  const int lo = std::min(a, b), hi = std::max(a, b);
  if (c >= hi) return static_cast<uint8_t>(lo);
  if (c <= lo) return static_cast<uint8_t>(hi);
  return static_cast<uint8_t>(a + b - c);
}

// Turns w by h BGRA pixels into planes of prediction residuals: green, blue minus
// green, red minus green (and alpha when withAlpha), each predicted from its own
// left, upper and upper-left neighbours. Returns the bytes written.
inline size_t predictPlanes(const uint8_t* pix, int w, int h, bool withAlpha, uint8_t* out) {
  const size_t n = static_cast<size_t>(w) * h;
  const int planes = withAlpha ? 4 : 3;
  for (size_t i = 0; i < n; i++) {
    const uint8_t* q = pix + 4 * i;
    out[i] = q[1];
    out[n + i] = static_cast<uint8_t>(q[0] - q[1]);
    out[2 * n + i] = static_cast<uint8_t>(q[2] - q[1]);
    if (withAlpha) out[3 * n + i] = q[3];
  }
  // In place from the last value back, so every prediction still reads values,
  // not residuals.
  for (int p = 0; p < planes; p++) {
    uint8_t* v = out + p * n;
    for (int y = h - 1; y >= 1; y--) {
      uint8_t* row = v + static_cast<size_t>(y) * w;
      const uint8_t* up = row - w;
      for (int x = w - 1; x >= 1; x--) row[x] = static_cast<uint8_t>(row[x] - medPredict(row[x - 1], up[x], up[x - 1]));
      row[0] = static_cast<uint8_t>(row[0] - up[0]);
    }
    for (int x = w - 1; x >= 1; x--) v[x] = static_cast<uint8_t>(v[x] - v[x - 1]);
  }
  return n * planes;
}

// The inverse of predictPlanes; alpha is the constant alpha when !withAlpha.
inline void unpredictPlanes(const uint8_t* in, int w, int h, bool withAlpha, uint8_t alpha, uint8_t* pix,
                            uint8_t* work) {
  const size_t n = static_cast<size_t>(w) * h;
  const int planes = withAlpha ? 4 : 3;
  for (int p = 0; p < planes; p++) {
    const uint8_t* r = in + p * n;
    uint8_t* v = work + p * n;
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
        const size_t i = static_cast<size_t>(y) * w + x;
        int pred;
        if (y == 0) pred = x ? v[i - 1] : 0;
        else if (x == 0) pred = v[i - w];
        else pred = medPredict(v[i - 1], v[i - w], v[i - w - 1]);
        v[i] = static_cast<uint8_t>(r[i] + pred);
      }
    }
  }
  for (size_t i = 0; i < n; i++) {
    const uint8_t g = work[i];
    pix[4 * i + 0] = static_cast<uint8_t>(work[n + i] + g);
    pix[4 * i + 1] = g;
    pix[4 * i + 2] = static_cast<uint8_t>(work[2 * n + i] + g);
    pix[4 * i + 3] = withAlpha ? work[3 * n + i] : alpha;
  }
}

}  // namespace vl::tile
